/*
 * Fills in the primary volume descriptor: the identifiers are constants of the layout class, while
 * the recording time comes from the layout object and the sequence number from the constructor.
 */
#include "engine/udf/build/VDS_PVDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

VDS_PVDDescriptorData::VDS_PVDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                             std::uint16_t reference, std::uint32_t sequenceNumber)
    : DescriptorData(layout, location, length, reference), m_ulVolDescSeqNum(sequenceNumber) {}

bool VDS_PVDDescriptorData::make(std::uint8_t* buffer) {
    UdfPVDFields fields;
    fields.sequenceNumber = m_ulVolDescSeqNum;
    // This field has its own constant; the implementation use and logical volume descriptors take
    // FI_VOLUME_ID instead.
    fields.volumeIdentifier = FormatData::FI_PVD_VOLUME_ID;
    fields.volumeSetName = FormatData::FI_VOLUME_SET_ID;
    fields.applicationId = FormatData::FI_APPLICATION_ID;
    fields.recordingTime = m_pFormatData->getRecordingTime();
    fields.implementationId = FormatData::FI_IMPLEMENTATION_ID;
    const bool encoded = encodePVD(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    return true;
}

} // namespace kivutill

/*
 * Fills in the implementation use volume descriptor from the layout's constants and the sequence
 * number given at construction, and leaves the tag to makeData.
 */
#include "engine/udf/build/VDS_IUVDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

VDS_IUVDDescriptorData::VDS_IUVDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                               std::uint16_t reference, std::uint32_t sequenceNumber)
    : DescriptorData(layout, location, length, reference), m_ulVolDescSeqNum(sequenceNumber) {}

bool VDS_IUVDDescriptorData::make(std::uint8_t* buffer) {
    UdfIUVDFields fields;
    fields.sequenceNumber = m_ulVolDescSeqNum;
    // Two different identifiers go in, this one for the descriptor itself and implementationId
    // below for the implementation; they must not be swapped.
    fields.lvInfoId = FormatData::FI_IUVD_IMPL_ID;
    fields.volumeIdentifier = FormatData::FI_VOLUME_ID;
    fields.implementationId = FormatData::FI_IMPLEMENTATION_ID;
    const bool encoded = encodeIUVD(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    return true;
}

} // namespace kivutill

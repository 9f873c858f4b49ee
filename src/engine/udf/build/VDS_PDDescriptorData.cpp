/*
 * Builds the partition descriptor from the layout's partition position and the builder of the
 * physical partition's bitmap, which must be in the layout by the time make runs.
 */
#include "engine/udf/build/VDS_PDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

VDS_PDDescriptorData::VDS_PDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                           std::uint16_t reference, std::uint32_t sequenceNumber)
    : DescriptorData(layout, location, length, reference), m_ulVolDescSeqNum(sequenceNumber) {}

bool VDS_PDDescriptorData::make(std::uint8_t* buffer) {
    const DescriptorDataBase& bitmap = requireDescriptorData(*m_pFormatData, DescriptorEnum::USB);
    const FormatData::PartitionPos& partition = m_pFormatData->getPartitionPos();
    UdfPDFields fields;
    fields.sequenceNumber = m_ulVolDescSeqNum;
    fields.partitionContents = FormatData::FI_PARTITION_CONTENTS;
    // The length of the whole area, header included, not just of the bitmap bytes.
    fields.bitmapBytes = bitmap.getLength();
    fields.bitmapBlock = bitmap.getLocation();
    fields.sectorSize = m_pFormatData->getPageSize();
    fields.partitionStart = partition.ulStart;
    // The same value sets the number of bits in USBDescriptorData, so the bitmap has one bit for
    // each block recorded here.
    fields.partitionLength = partition.ulSectors;
    fields.implementationId = FormatData::FI_IMPLEMENTATION_ID;
    const bool encoded = encodePD(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    return true;
}

} // namespace kivutill

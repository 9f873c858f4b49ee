/*
 * Builds the unallocated space descriptor from the layout's extent list, whose length decides the
 * descriptor's size.
 */
#include "engine/udf/build/VDS_USDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

VDS_USDDescriptorData::VDS_USDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                             std::uint16_t reference, std::uint32_t sequenceNumber)
    : DescriptorData(layout, location, length, reference), m_ulVolDescSeqNum(sequenceNumber) {}

bool VDS_USDDescriptorData::make(std::uint8_t* buffer) {
    UdfUSDFields fields;
    fields.sequenceNumber = m_ulVolDescSeqNum;
    fields.extents = m_pFormatData->getVecAD();
    // Every extent fits the one sector of the descriptor (at most 253 with 2048-byte sectors).
    const std::uint64_t bytes = sizeof(UdfUSDHeader) + std::uint64_t{sizeof(UDF_EXTENT_ADR)} * fields.extents.size();
    // With a 24-byte header and 8-byte extents, 253 entries give exactly 2048 bytes and 254 give
    // 2056, which is refused. The area length is checked as well because the encoder is given
    // m_ulLength bytes to write in.
    KIV_ASSERT(bytes <= m_pFormatData->getPageSize() && bytes <= m_ulLength);
    const bool encoded = encodeUSD(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    return true;
}

} // namespace kivutill

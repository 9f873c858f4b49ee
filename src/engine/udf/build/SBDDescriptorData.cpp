#include "engine/udf/build/SBDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

SBDDescriptorData::SBDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                     std::uint16_t reference, std::uint16_t selector)
    : DescriptorData(layout, location, length, reference), m_usSelector(selector) {}

bool SBDDescriptorData::make(std::uint8_t* buffer) {
    KIV_ASSERT(m_ulBytes >= (std::uint64_t{m_ulBits} + 7) / 8);
    KIV_ASSERT(sizeof(UdfSBDHeader) + std::uint64_t{m_ulBytes} <= m_ulLength);
    const bool encoded = encodeSBD(m_ulBits, m_ulBytes, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    MakeBitMap(buffer + sizeof(UdfSBDHeader));
    return true;
}

void SBDDescriptorData::MakeBitMap(std::uint8_t* bitmap) {
    KIV_ASSERT(m_usSelector == kPhysicalPartition || m_usSelector == kMetadataPartition);
    const std::uint32_t used = m_pFormatData->makeBitmap(bitmap, m_ulBits, m_usSelector);
    KIV_ASSERT(used <= m_ulBits);
    m_pFormatData->setFreeSpace(m_usSelector, m_ulBits - used);
}

} // namespace kivutill

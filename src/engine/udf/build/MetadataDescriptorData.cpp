/*
 * Supplies the properties shared by the metadata files' entries. Derived classes set the file
 * type, body length and body block before the entry is built; the sizes and the short_ad here work
 * from those.
 */
#include "engine/udf/build/MetadataDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

std::uint16_t MetadataDescriptorData::getFlags() const { return kUdfAdShort; }

std::uint32_t MetadataDescriptorData::getPermissions() const { return 0x7FFF; }

std::uint64_t MetadataDescriptorData::getLogicalBlocksRecorded() const {
    const std::uint32_t sector = m_pFormatData->getPageSize();
    // Rounds up, so a body of 6145 bytes in 2048-byte sectors counts 4.
    return (std::uint64_t{m_ulBodyLength} + sector - 1) / sector;
}

std::uint32_t MetadataDescriptorData::addAllocDesc(std::uint8_t* data) {
    KIV_ASSERT(m_ulLength >= kUdfEfeDataOffset + sizeof(UdfShortAd));
    const std::uint32_t written =
        writeShortAd(std::span<std::uint8_t>(data, sizeof(UdfShortAd)), m_ulBodyLength, m_ulBodyBlock);
    KIV_ASSERT(written == sizeof(UdfShortAd));
    return written;
}

} // namespace kivutill

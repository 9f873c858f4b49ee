/*
 * Describes a file whose data is one contiguous extent. The length given to the constructor feeds
 * the size properties, the block count and the single long_ad, so they agree.
 */
#include "engine/udf/build/FileDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

FileDescriptorData::FileDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                       std::uint16_t reference, std::uint64_t uniqueId, std::uint32_t block,
                                       std::uint32_t fileLength)
    : MFFE_EFEDescriptorData(layout, location, length, reference),
      m_ulFileLength(fileLength),
      m_ulBlock(block),
      m_ullUniqueID(uniqueId) {}

std::uint16_t FileDescriptorData::getFlags() const { return kUdfAdLong; }

std::uint64_t FileDescriptorData::getLogicalBlocksRecorded() const {
    const std::uint32_t sector = m_pFormatData->getPageSize();
    // Rounds up: with 2048-byte sectors, 2049 bytes take 2 blocks and 0 bytes take none. The
    // 64-bit sum keeps a length near 4 GiB from wrapping.
    return (std::uint64_t{m_ulFileLength} + sector - 1) / sector;
}

std::uint32_t FileDescriptorData::addAllocDesc(std::uint8_t* data) {
    KIV_ASSERT(m_ulLength >= kUdfEfeDataOffset + sizeof(UdfLongAd));
    // The extent length field holds 30 bits (ECMA-167 4/14.14.1.1).
    KIV_ASSERT(m_ulFileLength <= kUdfExtentLengthMask);
    // The entry sits in the metadata partition but its data does not, so the descriptor names the
    // physical partition.
    const std::uint32_t written = writeLongAd(std::span<std::uint8_t>(data, sizeof(UdfLongAd)), m_ulFileLength,
                                              m_ulBlock, DescriptorDataBase::kPhysicalPartition);
    KIV_ASSERT(written == sizeof(UdfLongAd));
    return written;
}

} // namespace kivutill

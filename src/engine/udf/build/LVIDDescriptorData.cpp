/*
 * Writes the integrity descriptor and, one sector later, its terminator. The four-argument
 * makeData stores the unique ID and flags in members, because make receives only the buffer and
 * reads them from there. The rest comes from the layout as it stands at that moment, so files or
 * directories counted afterwards are not recorded.
 */
#include "engine/udf/build/LVIDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/build/LVID_TDDescriptorData.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

bool LVIDDescriptorData::makeData(std::uint8_t* buffer, std::uint64_t uniqueId, bool open, bool format) {
    const std::uint32_t sector = m_pFormatData->getPageSize();
    KIV_ASSERT(getSectorLength() >= 2);
    m_ullUniqueID = uniqueId;
    m_ucOpen = open ? 1 : 0;
    m_ucFormat = format ? 1 : 0;
    if (!DescriptorData::makeData(buffer))
        return false;
    // Block number and buffer offset both advance by one sector, which is why the area needs two.
    LVID_TDDescriptorData terminator(m_pFormatData, m_ulLocation + 1, sector, m_usPartitionRef);
    return terminator.makeData(buffer + sector);
}

bool LVIDDescriptorData::makeData(std::uint8_t*) {
    // The integrity sequence is built only with its unique ID and flags.
    assertionFailed("makeData(buffer, uniqueId, open, format) is the only form", __FILE__, __LINE__,
                    __PRETTY_FUNCTION__);
}

bool LVIDDescriptorData::make(std::uint8_t* buffer) {
    const FormatData& layout = *m_pFormatData;
    // The metadata partition's length is recorded rounded up to whole alignment units.
    const std::uint32_t unit = layout.getMetadataAlignmentUnit();
    KIV_ASSERT(unit != 0);
    const std::uint32_t metadataBlocks = layout.getMetadataPartitionPos().ulSectors;
    // With a unit of 32, 100 blocks become (100 + 31) / 32 * 32 = 128. The 64-bit sum cannot wrap,
    // and the assert below keeps the later cast from losing bits.
    const std::uint64_t metadataSize = (std::uint64_t{metadataBlocks} + unit - 1) / unit * unit;
    KIV_ASSERT(metadataSize <= 0xFFFFFFFFu);

    UdfLVIDFields fields;
    fields.recordingTime = layout.getRecordingTime();
    fields.open = m_ucOpen != 0;
    fields.writtenByFormat = m_ucFormat != 0;
    fields.uniqueId = m_ullUniqueID;
    // This table and the size table both list the physical partition first and the metadata
    // partition second; the order must stay the same in the two.
    fields.freeSpace = {layout.getFreeSpace(DescriptorDataBase::kPhysicalPartition),
                        layout.getFreeSpace(DescriptorDataBase::kMetadataPartition)};
    fields.size = {layout.getPartitionPos().ulSectors, static_cast<std::uint32_t>(metadataSize)};
    fields.implementationId = FormatData::FI_IMPLEMENTATION_ID;
    fields.numberOfFiles = layout.getNumberOfFiles();
    fields.numberOfDirectories = layout.getNumberOfDirectories();
    const bool encoded = encodeLVID(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    return true;
}

} // namespace kivutill

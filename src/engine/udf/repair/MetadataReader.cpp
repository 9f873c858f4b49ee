/*
 * Maps a run of metadata partition blocks onto the extents of the secondary metadata file and
 * reads them from the drive. The image form checks the range, then hands the matching address in
 * the image to the raw form, which does the reading. Calling the raw form sets the used flag, even
 * when the read then fails.
 */
#include "engine/udf/repair/MetadataReader.h"

#include "engine/base/UtilityLog.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/repair/RepairBytes.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace kivutill {

MetadataReader::MetadataReader(DriveCtrl* drive, FormatData* layout, ResultMFE secondary)
    : m_pDriveCtrl(drive), m_pFormatData(layout), m_secondary(std::move(secondary)) {}

bool MetadataReader::copyDataImpl(std::uint8_t* dest, std::uint32_t block, std::uint32_t length) {
    m_used = true;
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    // The physical partition starts one erase block into the volume.
    const std::uint64_t partitionStart = m_pFormatData->getEBSize();
    const std::uint64_t count = repairbytes::blocksOf(length, blockSize);
    std::uint64_t wanted = block;     // the next metadata block to read
    std::uint64_t done = 0;           // blocks read so far
    std::uint64_t extentStart = 0;    // first metadata block of the extent
    std::vector<std::uint8_t> run;
    for (const UDF_EXTENT_ADR& extent : m_secondary) {
        if (done == count) break;
        const std::uint64_t blocks = repairbytes::blocksOf(udfExtentBytes(extent.length), blockSize);
        const std::uint64_t extentEnd = extentStart + blocks;
        // Block numbers run on through the whole file, so wanted is compared with running extent
        // bounds. With extents of 10 and 20 blocks, 5 blocks from block 8 become 2 at offset 8 of
        // the first extent, then 3 at the start of the second.
        if (wanted >= extentStart && wanted < extentEnd) {
            const std::uint64_t n = std::min(extentEnd - wanted, count - done);
            run.assign(static_cast<std::size_t>(n * blockSize), 0);
            std::uint32_t bytesRead = 0;
            const std::uint64_t sector = partitionStart + extent.location + (wanted - extentStart);
            // When a later extent fails, the runs of the earlier ones are already in dest.
            if (!m_pDriveCtrl->readSector(blockSize, m_pFormatData->getPGSize(), sector, static_cast<std::uint32_t>(n),
                                          run.data(), bytesRead, true) ||
                bytesRead != run.size())
                return false;
            const std::uint64_t offset = done * blockSize;
            // Whole blocks are read but only length bytes are copied: 3000 bytes with 2048-byte
            // blocks read 4096 and copy 3000.
            const std::uint64_t copy = std::min<std::uint64_t>(run.size(), length - offset);
            std::memcpy(dest + offset, run.data(), static_cast<std::size_t>(copy));
            done += n;
            wanted = extentEnd;
        }
        extentStart = extentEnd;
    }
    return done == count;
}

bool MetadataReader::copyData(std::uint8_t* image, std::uint32_t imageBlocks, std::uint32_t block,
                              std::uint32_t length) {
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    // The sum is 64-bit, so a block number near the 32-bit limit cannot wrap past the check. A
    // refusal here leaves used() as it was.
    if (std::uint64_t{block} + repairbytes::blocksOf(length, blockSize) > imageBlocks) return false;
    logOut().information(1, "copy to OnMemory form Secondary LBN=0x%X length=0x%X", block, length);
    return copyDataImpl(image + std::uint64_t{block} * blockSize, block, length);
}

} // namespace kivutill

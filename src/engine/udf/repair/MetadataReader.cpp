#include "engine/udf/repair/MetadataReader.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/base/UtilityLog.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kivutill {

MetadataReader::MetadataReader(DriveCtrl* drive, FormatData* layout, ResultMFE secondary)
    : m_pDriveCtrl(drive), m_pFormatData(layout), m_secondary(std::move(secondary)) {}

bool MetadataReader::copyDataImpl(std::uint8_t* dest, std::uint32_t block, std::uint32_t length) {
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    const std::uint64_t count = (std::uint64_t{length} + blockSize - 1) / blockSize;
    const std::uint64_t partitionStart = m_pFormatData->getPartitionPos().ulStart;
    std::uint64_t wanted = block;  // the next block of the metadata partition to read
    std::uint64_t done = 0;        // blocks read
    std::uint64_t extentStart = 0;
    std::vector<std::uint8_t> buffer;
    for (const UDF_EXTENT_ADR& extent : m_secondary) {
        if (done == count)
            break;
        const std::uint64_t extentBlocks = (std::uint64_t{udfExtentBytes(extent.length)} + blockSize - 1) / blockSize;
        if (wanted >= extentStart + extentBlocks) {
            extentStart += extentBlocks;
            continue;
        }
        const std::uint64_t n = std::min(extentStart + extentBlocks - wanted, count - done);
        buffer.resize(n * blockSize);
        std::uint32_t bytesRead = 0;
        if (!m_pDriveCtrl->readSector(blockSize, m_pFormatData->getPGSize(),
                                      partitionStart + extent.location + (wanted - extentStart),
                                      static_cast<std::uint32_t>(n), buffer.data(), bytesRead, true) ||
            bytesRead != n * blockSize)
            return false;
        const std::uint64_t at = done * blockSize;
        std::memcpy(dest + at, buffer.data(), std::min<std::uint64_t>(bytesRead, length - at));
        done += n;
        wanted += n;
        extentStart += extentBlocks;
    }
    return done == count;
}

bool MetadataReader::copyData(std::uint8_t* image, std::uint32_t imageBlocks, std::uint32_t block,
                              std::uint32_t length) {
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    if (block + (std::uint64_t{length} + blockSize - 1) / blockSize > imageBlocks)
        return false;
    logOut().information(1, "copy to OnMemory form Secondary LBN=0x%X length=0x%X", block, length);
    return copyDataImpl(image + std::uint64_t{block} * blockSize, block, length);
}

} // namespace kivutill

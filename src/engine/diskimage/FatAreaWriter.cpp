#include "engine/diskimage/FatAreaWriter.h"

#include <algorithm>
#include <utility>

namespace kivutill {

namespace {

// The most one device write of data carries (measured in bench/ when zeros were written from a
// block of this size too: 128 KiB was as fast, 1 MiB slower).
constexpr std::uint64_t kWriteBlockBytes = 256 * 1024;

} // namespace

FatAreaWriter::FatAreaWriter(DriveCtrl& drive, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer)
    : FatAreaWriter(AreaSink{}, sectorSize, sectorsPerTransfer) {
    const std::uint32_t s = m_sectorSize;
    const std::uint32_t block = m_blockSectors;
    m_sink.data = [&drive, s, block](std::uint64_t start, std::uint32_t count, const std::uint8_t* buffer) {
        drive.writeSector(s, block, start, count, buffer);
    };
    m_sink.zeros = [&drive, s](std::uint64_t start, std::uint32_t count) { drive.zeroSectors(s, start, count); };
}

FatAreaWriter::FatAreaWriter(AreaSink sink, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer)
    : m_sink(std::move(sink)), m_sectorSize(sectorSize == 0 ? 512 : sectorSize),
      m_transfer(sectorsPerTransfer == 0 ? 1 : sectorsPerTransfer) {
    const std::uint64_t unitBytes = std::uint64_t{m_transfer} * m_sectorSize;
    const std::uint64_t units = unitBytes >= kWriteBlockBytes ? 1 : kWriteBlockBytes / unitBytes;
    m_blockSectors = static_cast<std::uint32_t>(units * m_transfer);
}

void FatAreaWriter::write(std::uint64_t start, std::uint32_t count, const std::uint8_t* buffer,
                          const std::vector<FatDataRun>& dataRuns) {
    const std::uint64_t end = start + count;
    const std::uint64_t t = m_transfer;
    auto down = [&](std::uint64_t sector) { return std::max(start, sector / t * t); };
    auto up = [&](std::uint64_t sector) { return std::min(end, (sector + t - 1) / t * t); };
    std::uint64_t at = start;
    for (std::size_t i = 0; i < dataRuns.size();) {
        // The run widened to whole transfer units; the runs that then touch it join it.
        const std::uint64_t first = std::max(at, down(start + dataRuns[i].first));
        std::uint64_t last = up(start + dataRuns[i].first + dataRuns[i].count);
        for (++i; i < dataRuns.size() && down(start + dataRuns[i].first) <= last; ++i)
            last = std::max(last, up(start + dataRuns[i].first + dataRuns[i].count));
        if (first >= last)
            continue;
        writeZeros(at, first);
        m_sink.data(first, static_cast<std::uint32_t>(last - first), buffer + (first - start) * m_sectorSize);
        at = last;
    }
    writeZeros(at, end);
}

void FatAreaWriter::writeZeros(std::uint64_t first, std::uint64_t end) {
    // Inside one area, whose sector count is 32-bit.
    if (first < end)
        m_sink.zeros(first, static_cast<std::uint32_t>(end - first));
}

} // namespace kivutill

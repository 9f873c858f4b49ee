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
        const std::size_t from = i;
        const std::uint64_t first = std::max(at, down(start + dataRuns[i].first));
        std::uint64_t last = up(start + dataRuns[i].first + dataRuns[i].count);
        for (++i; i < dataRuns.size() && down(start + dataRuns[i].first) <= last; ++i)
            last = std::max(last, up(start + dataRuns[i].first + dataRuns[i].count));
        if (first >= last)
            continue;
        writeZeros(at, first);
        m_sink.data(first, static_cast<std::uint32_t>(last - first),
                    widened(start, first, last, buffer, dataRuns, from, i));
        at = last;
    }
    writeZeros(at, end);
}

const std::uint8_t* FatAreaWriter::widened(std::uint64_t start, std::uint64_t first, std::uint64_t last,
                                           const std::uint8_t* buffer, const std::vector<FatDataRun>& dataRuns,
                                           std::size_t from, std::size_t to) {
    // Sectors of [first, last) that are in no run, counted over the runs' parts inside it.
    std::uint64_t covered = 0;
    std::uint64_t end = first;
    for (std::size_t r = from; r < to; ++r) {
        const std::uint64_t a = std::max(end, start + dataRuns[r].first);
        const std::uint64_t b = std::min(last, start + dataRuns[r].first + dataRuns[r].count);
        if (a < b) {
            covered += b - a;
            end = b;
        }
    }
    if (covered == last - first) return buffer + (first - start) * m_sectorSize;
    // The zeros come from the staging buffer, not from the area buffer: its pages around the
    // data were never touched, and reading them would map each one (a page fault a page).
    const std::size_t bytes = static_cast<std::size_t>(last - first) * m_sectorSize;
    if (m_staging.size() < bytes) m_staging.resize(bytes);
    std::fill(m_staging.begin(), m_staging.begin() + static_cast<std::ptrdiff_t>(bytes), std::uint8_t{0});
    for (std::size_t r = from; r < to; ++r) {
        const std::uint64_t a = std::max(first, start + dataRuns[r].first);
        const std::uint64_t b = std::min(last, start + dataRuns[r].first + dataRuns[r].count);
        if (a < b)
            std::copy(buffer + (a - start) * m_sectorSize, buffer + (b - start) * m_sectorSize,
                      m_staging.begin() + static_cast<std::ptrdiff_t>((a - first) * m_sectorSize));
    }
    return m_staging.data();
}

void FatAreaWriter::writeZeros(std::uint64_t first, std::uint64_t end) {
    // Inside one area, whose sector count is 32-bit.
    if (first < end)
        m_sink.zeros(first, static_cast<std::uint32_t>(end - first));
}

} // namespace kivutill

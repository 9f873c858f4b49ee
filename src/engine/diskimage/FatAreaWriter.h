#pragma once
// How the FAT32 and exFAT images put an area on the device (see AreaImage).
#include "engine/drive/DriveCtrl.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kivutill {

// Sectors of a written area that may hold non-zero bytes, relative to the area's first sector;
// every other sector of the area is zero.
struct FatDataRun {
    std::uint64_t first = 0;
    std::uint32_t count = 0;
};

// Where an area's sectors go when not through a drive controller: data writes count sectors
// from buffer at sector start, zeros zeroes count sectors from start; either raises on failure.
struct AreaSink {
    std::function<void(std::uint64_t start, std::uint32_t count, const std::uint8_t* buffer)> data;
    std::function<void(std::uint64_t start, std::uint32_t count)> zeros;
};

// Puts an area on the device: the same bytes as one DriveCtrl::writeSector of the whole area,
// in few calls. The sectors of dataRuns (in order, not overlapping), widened to whole transfer
// units, are written; every run of sectors between them is zeroed by one DriveCtrl::zeroSectors
// (a zero range of the device, or writes of a shared zero block where it has none). Of the
// large, mostly zero area buffers (a FAT of 256 MiB at 2 TiB) only the data sectors are ever
// read: the zeros a run is widened with come from a buffer of the writer's own (a page of an
// area buffer never written is mapped, a page fault each, when read). Every call starts on a
// multiple of sectorsPerTransfer or at the area's first sector and stays inside the area; a
// write also stays inside one aligned window of blockSectors() sectors. The first call starts at
// the area's first sector. A failure raises at once (nothing after it is written).
class FatAreaWriter {
public:
    FatAreaWriter(DriveCtrl& drive, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer);
    // The same calls through sink (a data call carries one widened run of any length).
    FatAreaWriter(AreaSink sink, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer);
    void write(std::uint64_t start, std::uint32_t count, const std::uint8_t* buffer,
               const std::vector<FatDataRun>& dataRuns);
    // Sectors of one write at most: 256 KiB rounded down to whole transfer units, at least one.
    std::uint32_t blockSectors() const { return m_blockSectors; }

private:
    void writeZeros(std::uint64_t first, std::uint64_t end);
    // The bytes of the widened run [first, last) of the area at start: buffer's own where the
    // runs from..to cover it, else a copy of the runs' sectors with zeros around them.
    const std::uint8_t* widened(std::uint64_t start, std::uint64_t first, std::uint64_t last,
                                const std::uint8_t* buffer, const std::vector<FatDataRun>& dataRuns, std::size_t from,
                                std::size_t to);

    AreaSink m_sink;
    std::uint32_t m_sectorSize;
    std::uint32_t m_transfer;
    std::uint32_t m_blockSectors;
    std::vector<std::uint8_t> m_staging;  // a widened run with zeros around its data
};

} // namespace kivutill

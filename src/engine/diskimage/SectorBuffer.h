#pragma once
// The zeroed sector buffers the FAT32 and exFAT images are built in. They come from calloc, so
// a large, mostly zero area (a FAT of 256 MiB at 2 TiB) costs address space, not zeroing time:
// only the pages that are written to or read are ever touched.
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kivutill {

struct SectorBufferDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

using SectorBuffer = std::unique_ptr<std::uint8_t[], SectorBufferDeleter>;

// count sectors of sectorSize bytes, all zero; null when they cannot be obtained.
inline SectorBuffer allocateSectors(std::uint64_t count, std::uint32_t sectorSize) {
    return SectorBuffer(static_cast<std::uint8_t*>(std::calloc(count, sectorSize)));
}

} // namespace kivutill

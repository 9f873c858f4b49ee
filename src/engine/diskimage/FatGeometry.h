#pragma once
// Geometry rules the FAT32 and exFAT images share.
#include <cstdint>

namespace kivutill {

// The sector sizes both images can be laid out on: 512, 1024, 2048 or 4096 bytes.
constexpr bool isFatSectorSize(std::uint32_t sectorSize) {
    return sectorSize == 512 || sectorSize == 1024 || sectorSize == 2048 || sectorSize == 4096;
}

// Cluster bytes of a FAT32 file system on sectorCount sectors of sectorSize bytes: 32 KiB from
// 33 GiB, 16 KiB from 17 GiB, 8 KiB from 9 GiB, then 4096 / 2048 / 1024 / 512 bytes from
// 257 MiB / 129 MiB / 65 MiB / below. The exFAT image writes in transfers of this size too.
std::uint32_t getClusterSize(std::uint64_t sectorCount, std::uint32_t sectorSize);

} // namespace kivutill

#pragma once
// The backup copy of a GUID partition table (UEFI, "GUID Partition Table (GPT) Disk Layout"):
// its header in the disk's last sector and its entry array (128 entries of 128 bytes) in the
// sectors just before. A disk that was GPT-partitioned keeps it after a new master boot record
// replaces the primary table, and readers that find it would see two partitionings; the FAT32
// and exFAT disk images zero it just before they write their master boot record (which, with
// the zeroed sectors up to the partition, covers the primary table).
#include <algorithm>
#include <cstdint>

namespace kivutill {

struct BackupGpt {
    static constexpr std::uint32_t kEntryArrayBytes = 16384;

    // Sectors of the entry array and the header at sectorSize bytes a sector.
    static constexpr std::uint32_t sectors(std::uint32_t sectorSize) { return kEntryArrayBytes / sectorSize + 1; }

    // Where it lies on a disk of diskSectors sectors, less any part before sector notBefore
    // (what the image itself writes there); sectorCount 0 when nothing of it is left.
    static constexpr BackupGpt on(std::uint64_t diskSectors, std::uint32_t sectorSize, std::uint64_t notBefore = 0) {
        const std::uint64_t length = sectors(sectorSize);
        const std::uint64_t first = std::max(diskSectors > length ? diskSectors - length : 0, notBefore);
        if (first >= diskSectors)
            return {first, 0};
        return {first, static_cast<std::uint32_t>(diskSectors - first)};
    }

    std::uint64_t firstSector = 0;
    std::uint32_t sectorCount = 0;
};

} // namespace kivutill

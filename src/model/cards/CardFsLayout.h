#pragma once
// The layouts and the fixed sectors of the card object's own FAT32 and exFAT file systems
// (WqMedia's writers), computed from the card's geometry record without touching a device.
// Every sector number is absolute on the card; every byte buffer is whole sectors long.
//
// FAT32 (MediaType 0): partition start P = ClusterSize, less the reserved area R when
// ClusterSize > R; R = 32, or EraseBlockSize - ClusterSize on cards of 80 GiB and more, so
// that the first FAT starts on an erase block; both FATs together end on an erase-block
// boundary. Cards of 80 GiB and more leave their last 256 MiB (and the rest of a partial
// erase block) outside the file system.
//
// exFAT: the partition starts at the second erase block; FAT at partition sector 2 E, a
// zeroed area as long as the FAT after it, then the cluster heap (512 KiB clusters) whose
// clusters 2, 3 and 4 hold the allocation bitmap, the up-case table and the root directory.
#include "model/cards/DeviceAbstract.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cardfs {

// Card size from which the FAT32 layout takes the erase-block-aligned reserved area.
inline constexpr std::uint64_t kLargeCardBytes = 80ULL << 30;
// What a card of that size leaves unused at its end.
inline constexpr std::uint64_t kLargeCardUnusedBytes = 268435456;
// Bytes the FAT32 writer zeroes per write.
inline constexpr std::uint32_t kZeroPieceBytes = 65536;
// The exFAT cluster.
inline constexpr std::uint32_t kExFatClusterBytes = 524288;
// Clusters 2, 3 and 4 of the exFAT heap: what its first write must cover at least.
inline constexpr std::uint32_t kExFatHeapHeadMinBytes = 3 * kExFatClusterBytes;
inline constexpr std::uint32_t kExFatRootCluster = 4;
inline constexpr std::uint32_t kExFatBootRegionSectors = 12;

// First FAT sector and FAT size in sectors of info's FAT32 layout (MediaType 0; MediaType 1:
// the first FAT at reservedSector, size 0). 0 for a geometry with a zero sector, cluster or
// erase-block size.
std::uint32_t fat1Pos(const MEDIA_SYSTEM_INFO& info);
std::uint32_t fatSize(const MEDIA_SYSTEM_INFO& info);

// The three CHS bytes of the FAT32 partition's last sector: 255 heads, 63 sectors a track;
// FE FF FF when lastSector is past cylinder 1023 (above 16450559).
std::array<std::uint8_t, 3> fat32ChsEnd(std::uint64_t lastSector);
// The three CHS bytes of an exFAT partition's sector: past cylinder 1023 the cylinder stays
// 1023 and the head and sector are clamped to 255 and 63.
std::array<std::uint8_t, 3> exFatChs(std::uint64_t sector);

struct Fat32Layout {
    std::uint32_t sectorSize = 0;      // S, bytes
    std::uint32_t clusterSize = 0;     // sectors per cluster
    std::uint32_t eraseBlock = 0;      // E, sectors
    std::uint64_t sectorCount = 0;     // sectors on the card
    bool large = false;                // 80 GiB and more
    std::uint16_t reserved = 0;        // R
    std::uint32_t partitionStart = 0;  // P (the boot sector; hidden sectors)
    std::uint32_t partitionSectors = 0;  // the MBR entry's sector count: sectorCount - P
    std::uint32_t totalSectors = 0;    // T, the file system's sectors from P
    std::uint32_t fat1 = 0;            // F
    std::uint32_t fatSectors = 0;      // one FAT's sectors
    std::uint32_t fat2() const { return fat1 + fatSectors; }
    std::uint32_t rootDirectory() const { return fat1 + 2 * fatSectors; }
    // Clusters of the data area (from the root directory's cluster 2 to the end of T).
    std::uint32_t dataClusters() const;
};

// The layout of info's card (MediaType 0 rules). nullopt with why set for a geometry the
// layout cannot describe: a sector size other than 512, 1024, 2048 or 4096, a cluster size
// that is no power of two up to 128 sectors, no erase-block size, an aligned reserved area
// that does not fit its 16-bit field, FATs that leave no data area or a volume beyond 32-bit
// sector numbers.
std::optional<Fat32Layout> fat32Layout(const MEDIA_SYSTEM_INFO& info, std::string& why);

// The master boot record: one FAT32 (LBA) entry from P, CHS start 01 01 00.
std::vector<std::uint8_t> fat32Mbr(const Fat32Layout& layout);
// The boot sector (written at P and P + 6): label "Untitled" padded with zero bytes.
std::vector<std::uint8_t> fat32BootSector(const Fat32Layout& layout);
// The FSInfo sector (written at P + 1 and P + 7): free count and next free unknown.
std::vector<std::uint8_t> fat32FsInfo(const Fat32Layout& layout);
// The first sector of each FAT: clusters 0 and 1 reserved, cluster 2 (the root directory) at
// its chain's end.
std::vector<std::uint8_t> fat32FirstFatSector(const Fat32Layout& layout);

struct ExFatLayout {
    std::uint32_t sectorSize = 0;         // S, bytes
    std::uint32_t eraseBlock = 0;         // E, sectors
    std::uint64_t mediaBytes = 0;         // TotalCapacity x E x S
    std::uint64_t partitionBytes = 0;     // mediaBytes - E x S
    std::uint32_t startSector = 0;        // E
    std::uint32_t numOfSector = 0;        // the volume's sectors
    std::uint32_t fatOffset = 0;          // 2 E, from the partition
    std::uint32_t fatLength = 0;          // sectors, whole erase blocks
    std::uint32_t clusterHeapOffset = 0;  // from the partition
    std::uint32_t clusterCount = 0;
    std::uint32_t heapHeadBytes = 0;      // the first heap write: max(E x S, 3 clusters)
    std::uint32_t sectorsPerCluster() const { return kExFatClusterBytes / sectorSize; }
    std::uint64_t bitmapBytes() const { return (std::uint64_t{clusterCount} + 7) / 8; }
};

// The layout of info's card. nullopt with why set for a geometry it cannot describe: a sector
// size other than 512, 1024, 2048 or 4096, no erase-block size, a card too small for the
// boot region, FAT and three clusters, a volume beyond 32-bit sector numbers or an allocation
// bitmap larger than its one cluster.
std::optional<ExFatLayout> exFatLayout(const MEDIA_SYSTEM_INFO& info, std::string& why);

// The master boot record: one exFAT entry (type 0x07) from E over numOfSector sectors.
std::vector<std::uint8_t> exFatMbr(const ExFatLayout& layout);
// The 12-sector boot region (written at startSector and startSector + 12) with the volume
// serial number serial and its boot checksum sector.
std::vector<std::uint8_t> exFatBootRegion(const ExFatLayout& layout, std::uint32_t serial);
// The first FAT sector: entry 0 media, entries 1 to 4 end of chain.
std::vector<std::uint8_t> exFatFirstFatSector(const ExFatLayout& layout);
// The head of the cluster heap (heapHeadBytes): the bitmap marking clusters 2 to 4, the
// up-case table in cluster 3, the root directory (empty label, bitmap and up-case entries)
// in cluster 4.
std::vector<std::uint8_t> exFatHeapHead(const ExFatLayout& layout);
// The sectors of the heap's head that hold data (the bitmap's first, the up-case table's, the
// root directory's first), each at its sector from the head's start; every other sector of
// the head is zero. exFatHeapHead is these laid into the zeroed head.
struct ExFatHeapPiece {
    std::uint64_t sector = 0;
    std::vector<std::uint8_t> bytes;  // whole sectors
};
std::vector<ExFatHeapPiece> exFatHeapPieces(const ExFatLayout& layout);

// The exFAT volume serial number of a local date and time: the FAT date-time layout (seconds
// / 2, minutes << 5, hours << 11, day << 16, month << 21, (year - 1980) << 25); year as
// written (2026), month 1 to 12.
std::uint32_t exFatVolumeSerial(int year, int month, int day, int hours, int minutes, int seconds);

} // namespace cardfs

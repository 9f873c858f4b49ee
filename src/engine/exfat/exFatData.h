#pragma once
// The engine's exFAT image of a whole disk: builds the sectors of a new, empty exFAT file
// system in memory and writes them through the drive controller. The disk gets a master boot
// record with one partition at 2 MiB; inside it the main and backup boot regions, the FAT at
// 4 MiB, a zeroed area as long as the FAT, and the first 2 MiB of the cluster heap (allocation
// bitmap, up-case table, root directory with the label). Everything is aligned to 2 MiB units;
// clusters are 512 KiB.
//
// A volume alone (a partition node, its table written by someone else) is laid out the same
// from sector 0 of the target, without the master boot record and the disk's stale areas. Only
// there may the volume exceed 2^32 sectors (the MBR's limit): up to the exFAT cluster count
// limit, with an allocation bitmap of as many clusters as it needs.
//
// Every limit is checked by the constructor, before anything can be written (code 3, action 3,
// code word 30, "Error: Parameter Error"; a label over 11 UTF-16 units: 0x500001, with the same
// action and code word). The master boot record is written last, so a write failure leaves the
// old partition table intact: just before it, the stale areas a former partitioning may have
// left (the gap after the backup boot region, the backup GPT at the end of the disk) are
// zeroed, and the master boot record is written with the zeroed sectors up to the partition,
// over a primary GPT.
#include "engine/diskimage/AreaImage.h"
#include "engine/diskimage/SectorBuffer.h"
#include "engine/drive/DriveCtrl.h"

#include <cstdint>
#include <vector>

namespace kivutill {

class exFatData {
public:
    static constexpr std::uint32_t kClusterBytes = 524288;
    static constexpr std::uint32_t kUnitBytes = 2097152;
    static constexpr std::uint32_t kMaxLabelCharacters = 11;

    // Area kinds, in write order.
    enum AreaKind : std::uint32_t {
        AREA_BOOT = 1,
        AREA_BACKUP_BOOT = 2,
        AREA_FAT = 3,
        AREA_ZERO = 4,          // the zeroed area after the FAT
        AREA_HEAP = 5,          // the cluster heap's first units (bitmap, up-case table, root)
        AREA_STALE_GAP = 6,     // partition sectors 24 to the FAT
        AREA_STALE_TABLE = 7,   // a backup GPT at the end of the disk
        AREA_MBR = 8,           // sectors 0 to the partition: the master boot record, then zeros
    };
    // One area to write (kind: an AreaKind).
    using Area = AreaImage::Area;

    // DriveCtrl::writeSector's shape; raises on failure.
    using SectorWriter = kivutill::SectorWriter;

    // sectorSize S: 512, 1024, 2048 or 4096. unitSectors U: 2097152 / S. unitCount: lastLBA div
    // U; the file system covers unitCount x U sectors from sector 0. labelCharacters /
    // labelBytes / labelText: the label as UTF-16LE units (copied; at most 11 units).
    // lastLBA: the disk's last address (its last sectors may hold a stale backup GPT).
    exFatData(std::uint32_t sectorSize, std::uint32_t unitSectors, std::uint64_t unitCount,
              std::uint32_t labelCharacters, std::uint32_t labelBytes, const void* labelText, std::uint64_t lastLBA);
    // A volume alone: the file system covers unitCount x U sectors from sector 0 of the target
    // (PartitionOffset 0, which tells readers to ignore it); no MBR or stale-table area.
    struct VolumeOnly {};
    exFatData(VolumeOnly, std::uint32_t sectorSize, std::uint32_t unitSectors, std::uint64_t unitCount,
              std::uint32_t labelCharacters, std::uint32_t labelBytes, const void* labelText);
    virtual ~exFatData();
    exFatData(const exFatData&) = delete;
    exFatData& operator=(const exFatData&) = delete;

    // Builds every area's bytes. False when the buffers cannot be obtained.
    bool initData();
    // Sets the FAT's first entries and clears the first 20 bytes of the zeroed area again.
    bool MakeData();
    // Writes the areas in order (master boot record last); the first failure ends the sequence
    // and propagates. Call after a successful initData.
    void writeAreas(const SectorWriter& write) const;
    // Writes the areas to drive as writeAreas does, with the same bytes landing in the same
    // order, in large writes (FatAreaWriter).
    void Format(DriveCtrl& drive);
    // The same through sink (data runs written, the rest zeroed).
    void Format(const AreaSink& sink) const;

    // The exFAT boot checksum of the 11 sectors at bootRegion (bytes 106, 107 and 112 of the
    // first sector skipped).
    static std::uint32_t bootChecksum(const std::uint8_t* bootRegion, std::uint32_t sectorSize);

    // ---- Layout (valid after construction, the area list after initData; sectors, the
    // partition's relative to it) ----------------------------------------------------------
    const std::vector<Area>& areas() const { return m_image.areas(); }
    std::uint32_t sectorSize() const { return m_ulSectorSize; }
    std::uint32_t PartitionOffset() const { return m_ulPartitionOffset; }
    std::uint64_t VolumeLength() const { return m_ullVolumeLength; }
    std::uint32_t FatOffset() const { return m_ulFatOffset; }
    std::uint32_t FatLength() const { return m_ulFatLength; }
    std::uint32_t ClusterHeapOffset() const { return m_ulClusterHeapOffset; }
    std::uint32_t ClusterCount() const { return m_ulClusterCount; }
    std::uint64_t bitmapBytes() const;
    // Clusters of the allocation bitmap (from cluster 2); the up-case table and the root
    // directory follow it.
    std::uint32_t bitmapClusters() const { return m_ulBitmapClusters; }
    std::uint32_t upcaseCluster() const { return 2 + m_ulBitmapClusters; }
    std::uint32_t rootCluster() const { return 3 + m_ulBitmapClusters; }
    bool wholeDisk() const { return m_wholeDisk; }
    std::uint32_t sectorsPerTransfer() const;
    std::uint64_t bytesToWrite() const;

private:
    [[noreturn]] void refuse(const char* why) const;
    void layOut(std::uint32_t labelCharacters, std::uint32_t labelBytes, const void* labelText);
    // Sectors of the heap area written: whole units over the clusters in use.
    std::uint32_t heapSectors() const;
    void MakeMBRData();
    void MakeBootRegionData();
    void MakeClusterHeap();

    std::uint32_t m_ulSectorSize;
    std::uint32_t m_ulUnitSectors;
    std::uint64_t m_ullUnitCount;
    std::uint64_t m_ullLastLBA;
    std::uint8_t m_ucLabelCharacters = 0;
    std::vector<std::uint8_t> m_label;  // UTF-16LE, at most 22 bytes

    SectorBuffer m_mbr;  // the master boot record region: U sectors
    SectorBuffer m_bootRegion;
    SectorBuffer m_fat;
    SectorBuffer m_zeroArea;
    SectorBuffer m_clusterHeap;
    SectorBuffer m_staleZeros;  // shared by the stale areas
    std::uint64_t m_ullFatEntries = 0;

    std::uint32_t m_ulPartitionOffset = 0;
    std::uint64_t m_ullVolumeLength = 0;
    std::uint32_t m_ulBitmapClusters = 1;
    bool m_wholeDisk = true;
    std::uint32_t m_ulFatOffset = 0;
    std::uint32_t m_ulFatLength = 0;
    std::uint32_t m_ulClusterHeapOffset = 0;
    std::uint32_t m_ulClusterCount = 0;
    std::uint64_t m_ullDiskBytes = 0;
    std::uint64_t m_ullVolumeBytes = 0;
    AreaImage m_image{"exFAT image"};
};

} // namespace kivutill

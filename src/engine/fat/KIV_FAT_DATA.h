#pragma once
// The engine's FAT32 image: builds the sectors of a new, empty FAT32 file system in memory and
// writes them through the drive controller. Three targets:
//  - a Kiv card, laid out from a fixed per-model table (partition start, reserved sectors and
//    FAT size by model name and erase-block size), with a master boot record;
//  - a whole disk: master boot record, one partition at sector 2048;
//  - one existing volume, addressed from its own first sector (no master boot record).
// Only the structures are written (master boot record region, reserved region, both FATs, the
// root directory cluster); erasing or zero-filling the rest is the format flow's business.
//
// Every limit is checked by the constructor, before anything can be written: a refused layout
// raises KivUtilityException (disk: code 3, action 3, code word 30, volume: 3/5/60, "Error:
// Parameter Error"; card: 0x300006 for a model without a table row, 0x300004 for a capacity or
// sector size the row's fixed FAT cannot serve, 0x300002/0x300003 for a zero page group or
// erase block). The areas are written in list order and the master boot record region comes
// last, so a write failure leaves the old partition table intact.
//
// The label is given to the constructor in its FAT form: the bytes FormatData::
// setFatVolumeLabel prepares (ASCII or CP932, at most 11; FormatData::getFatVolumeLabel), or
// empty for none.
#include "engine/diskimage/AreaImage.h"
#include "engine/diskimage/FatGeometry.h"
#include "engine/diskimage/SectorBuffer.h"
#include "engine/drive/DriveCtrl.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kivutill {

// Sectors of one FAT by the base rule: (sectorCount - reserved - 1 + 128 C) div (128 C + 1),
// rounded down to whole 4096-byte steps (0 when nothing is left). The layout adds one step when
// that FAT would hold fewer entries than the clusters it must describe.
std::uint32_t getFatSize(std::uint64_t sectorCount, std::uint32_t sectorSize, std::uint8_t sectorsPerCluster,
                         std::uint64_t reservedSectors);

class KIV_FAT_DATA {
public:
    // Targets of the disk/volume constructor.
    enum FormatTarget : std::uint32_t {
        TARGET_DISK = 0,    // master boot record and one partition at sector 2048
        TARGET_VOLUME = 1,  // an existing volume, from its own first sector
    };

    // Kinds of written areas.
    enum AreaKind : std::uint32_t {
        AREA_MBR = 1,          // master boot record region: sector 0 and zeros up to the partition
        AREA_RESERVED = 2,     // boot sector, FSInfo, backup boot sector
        AREA_FAT = 3,          // one FAT copy (both copies share one buffer)
        AREA_ROOT = 4,         // the root directory cluster
        AREA_STALE_TABLE = 5,  // zeros over a backup GPT at the end of a disk
    };

    // One area to write: sectors [firstSector, firstSector + sectorCount) of the target, from
    // buffer (sectorCount sectors, owned by the image); kind: an AreaKind.
    using FatLayout = AreaImage::Area;

    // Columns of the fixed card table read by GetFixedConfig.
    enum ConfigTableIdx : std::uint32_t {
        CONFIG_PARTITION_START = 2,
        CONFIG_RESERVED_SECTORS = 3,
        CONFIG_FAT_SECTORS = 4,
    };

    // One row of the card table. model: 48 characters, family word from character 0, capacity
    // text ending at character 21, space padded. match: page size x erase-block sectors the
    // row is meant for, 0 for the model's default row.
    struct FixedSizeRow {
        std::array<char, 49> model;
        std::uint32_t match;
        std::uint32_t partitionStart;
        std::uint32_t reservedSectors;
        std::uint32_t fatSectors;
    };
    static const std::array<FixedSizeRow, 10> s_FatFixedSizeSelector;

    // Writes count sectors of sectorSize bytes from buffer at sector start of the target, in
    // transfers of sectorsPerTransfer sectors; raises on failure. DriveCtrl::writeSector's shape.
    using SectorWriter = kivutill::SectorWriter;

    // Card form. lastLBA: the card's last address; the file system covers (lastLBA + 1)
    // rounded down to whole erase blocks. modelName: the card's model text (trailing spaces may
    // be missing). label: the FAT form of the label (see above); empty: no label entry in the
    // root directory, and "NO NAME" in the boot sector.
    KIV_FAT_DATA(std::uint16_t pageSize, std::uint32_t eraseBlockSectors, std::uint16_t pageGroupSectors,
                 std::uint32_t sectorSize, std::uint64_t lastLBA, const std::string& modelName,
                 const std::string& label);
    // Disk/volume form. target: TARGET_DISK (firstLBA must be 0) or TARGET_VOLUME (firstLBA: the
    // volume's first sector on its disk). sectorSize: 512, 1024, 2048 or 4096; 0 means 512.
    // label: as for the card form.
    KIV_FAT_DATA(std::uint32_t target, std::uint32_t sectorSize, std::uint64_t firstLBA, std::uint64_t lastLBA,
                 const std::string& label);
    virtual ~KIV_FAT_DATA();
    KIV_FAT_DATA(const KIV_FAT_DATA&) = delete;
    KIV_FAT_DATA& operator=(const KIV_FAT_DATA&) = delete;

    // The card table's value of column index for this card: the row of its model whose match
    // value is page size x erase-block sectors, else the model's last default row; 0 when the
    // model has no row.
    std::uint32_t GetFixedConfig(ConfigTableIdx index) const;

    // Builds every area's bytes and the area list. False when the buffers cannot be obtained.
    bool Initialize();
    // Writes the areas in list order (master boot record last); the first failure ends the
    // sequence and propagates. Call after a successful Initialize.
    void writeAreas(const SectorWriter& write) const;
    // Writes the areas to drive as writeAreas does, with the same bytes landing in the same
    // order, in large writes (FatAreaWriter).
    void FormatVolume(DriveCtrl& drive);

    // ---- Layout (valid after construction; the area list after Initialize) --------------
    const std::vector<FatLayout>& areas() const { return m_image.areas(); }
    bool isCardForm() const { return !m_bDiskOrVolume; }
    std::uint32_t sectorSize() const { return m_ulSectorSize; }
    // Sectors covered by the target: the disk, the volume, or the card in whole erase blocks.
    std::uint64_t totalSectors() const { return m_ullTotalSectors; }
    // First sector of the file system on the target: 2048 (disk), 0 (volume), the card's
    // partition start.
    std::uint32_t partitionStart() const { return m_ulPartitionStart; }
    std::uint32_t reservedSectors() const { return m_ulReservedSectors; }
    std::uint32_t fatSectors() const { return m_ulFatSectors; }
    std::uint32_t sectorsPerCluster() const { return m_ucSectorsPerCluster; }
    // The boot sector's total sector count and the data clusters it gives.
    std::uint32_t fileSystemSectors() const { return m_ulFileSystemSectors; }
    std::uint32_t clusterCount() const { return m_ulClusterCount; }
    std::uint32_t sectorsPerTransfer() const;
    // Sum of the bytes writeAreas writes.
    std::uint64_t bytesToWrite() const;

private:
    // Fits the FAT to the clusters and checks the cluster limits; raises through refuse().
    void completeLayout();
    [[noreturn]] void refuse(const char* why) const;
    void buildReservedRegion(std::uint8_t* region, const std::string& label) const;
    void buildMasterBootRecord(std::uint8_t* sector) const;

    std::uint32_t m_ulTarget = TARGET_DISK;
    std::uint32_t m_ulSectorSize = 512;
    std::uint64_t m_ullTotalSectors = 0;
    std::uint64_t m_ullFirstLBA = 0;
    std::uint64_t m_ullLastLBA = 0;
    std::string m_label;  // FAT form; empty: none
    // Card form.
    std::uint16_t m_usPageSize = 0;
    std::uint16_t m_usPageGroupSectors = 0;
    std::uint32_t m_ulEraseBlockSectors = 0;
    std::string m_modelName;
    // Layout.
    std::uint32_t m_ulFatSectors = 0;
    std::uint32_t m_ulHiddenSectors = 0;
    std::uint32_t m_ulPartitionStart = 0;
    std::uint32_t m_ulReservedSectors = 0;
    std::uint8_t m_ucSectorsPerCluster = 0;
    std::uint32_t m_ulFileSystemSectors = 0;
    std::uint32_t m_ulClusterCount = 0;
    AreaImage m_image{"FAT32 image"};
    std::vector<SectorBuffer> m_buffers;
    bool m_bDiskOrVolume = false;
};

} // namespace kivutill

#include "engine/fat/KIV_FAT_DATA.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/ErrorCodes.h"
#include "engine/base/UtilityLog.h"
#include "engine/diskimage/BackupGpt.h"
#include "engine/diskimage/LittleEndian.h"
#include "engine/diskimage/MbrPartitionEntry.h"
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace kivutill {

namespace {

constexpr std::uint64_t kMaxSectors = 1ull << 32;        // the 32-bit sector fields
constexpr std::uint32_t kMinClusters = 65525;            // fewer make a FAT16 by the cluster count
constexpr std::uint32_t kMaxClusters = 268435445;        // 0x0FFFFFF5: entries above are reserved
constexpr std::uint32_t kDiskPartitionStart = 2048;
constexpr std::uint32_t kCardClusterBytes = 32768;

// Row text: family word from character 0, capacity text ending at character 21, spaces to 48.
constexpr std::array<char, 49> modelText(const char* family, const char* capacity) {
    std::array<char, 49> text{};
    for (std::size_t i = 0; i < 48; ++i)
        text[i] = ' ';
    for (std::size_t i = 0; family[i] != '\0'; ++i)
        text[i] = family[i];
    std::size_t length = 0;
    while (capacity[length] != '\0')
        ++length;
    for (std::size_t i = 0; i < length; ++i)
        text[22 - length + i] = capacity[i];
    return text;
}

// The 11-byte label field: the label padded with spaces, or "NO NAME" when there is none. The
// boot sector's field repeats the root directory's label entry in every form; checkers refuse a
// field of spaces, and one that differs from the entry, as a damaged label.
std::array<char, 11> labelField(const std::string& label) {
    std::array<char, 11> field;
    field.fill(' ');
    const std::string text = label.empty() ? std::string("NO NAME") : label;
    std::memcpy(field.data(), text.data(), std::min<std::size_t>(text.size(), field.size()));
    return field;
}

} // namespace

const std::array<KIV_FAT_DATA::FixedSizeRow, 10> KIV_FAT_DATA::s_FatFixedSizeSelector = {{
    {modelText("Kiv", "8GB"), 0, 16, 32, 976},
    {modelText("Kiv", "16GB"), 0, 16, 32, 976},
    {modelText("Kiv", "32GB"), 0, 16, 32, 2000},
    {modelText("Kiv", "32GB"), 8388608, 16, 32, 4048},
    {modelText("Kiv", "32GB"), 16777216, 16, 32, 8144},
    {modelText("Kiv", "64GB"), 0, 16, 32, 4048},
    {modelText("Kiv", "64GB"), 16777216, 16, 32, 8144},
    {modelText("???", "60GB"), 63, 32, 32, 16320},
    {modelText("???", "80GB"), 63, 32, 32, 20416},
    {modelText("???", "120GB"), 63, 32, 4064, 28672},
}};

std::uint32_t getFatSize(std::uint64_t sectorCount, std::uint32_t sectorSize, std::uint8_t sectorsPerCluster,
                         std::uint64_t reservedSectors) {
    if (sectorSize == 0 || sectorsPerCluster == 0 || sectorCount <= reservedSectors + 1)
        return 0;
    const std::uint64_t perSector = 128ull * sectorsPerCluster;
    const std::uint64_t entriesSectors = (sectorCount - reservedSectors - 1 + perSector) / (perSector + 1);
    const std::uint64_t bytes = entriesSectors * sectorSize / 4096 * 4096;
    return static_cast<std::uint32_t>(bytes / sectorSize);
}

KIV_FAT_DATA::KIV_FAT_DATA(std::uint16_t pageSize, std::uint32_t eraseBlockSectors, std::uint16_t pageGroupSectors,
                           std::uint32_t sectorSize, std::uint64_t lastLBA, const std::string& modelName,
                           const std::string& label)
    : m_ulSectorSize(sectorSize), m_ullLastLBA(lastLBA), m_label(label), m_usPageSize(pageSize),
      m_usPageGroupSectors(pageGroupSectors), m_ulEraseBlockSectors(eraseBlockSectors), m_modelName(modelName),
      m_bDiskOrVolume(false) {
    if (eraseBlockSectors == 0)
        KIV_THROW(KIV_ERR_ERASE_BLOCK_SIZE, "Error: Invalid Erase Block Size %u sectors", eraseBlockSectors);
    if (pageGroupSectors == 0)
        KIV_THROW(KIV_ERR_PAGE_GROUP_SIZE, "Error: Invalid Page Group Size %hu sectors", pageGroupSectors);
    // The sector size comes from the card's capacity and last address; it must be a FAT
    // sector size that divides the fixed 32 KiB cluster.
    if (!isFatSectorSize(sectorSize) || lastLBA == ~0ull)
        refuse("sector size or last address not usable");
    m_ullTotalSectors = (lastLBA + 1) / eraseBlockSectors * eraseBlockSectors;

    m_ulPartitionStart = GetFixedConfig(CONFIG_PARTITION_START);
    m_ulReservedSectors = GetFixedConfig(CONFIG_RESERVED_SECTORS);
    m_ulFatSectors = GetFixedConfig(CONFIG_FAT_SECTORS);
    if (m_ulPartitionStart == 0 || m_ulReservedSectors == 0 || m_ulFatSectors == 0) {
        logOut().error(1, "no FAT32 layout for the model \"%s\"", m_modelName.c_str());
        KIV_THROW(KIV_ERR_MEDIA_NOT_KIV, "Error: Media is not Kiv (ModelName=%.512s)", m_modelName.c_str());
    }
    m_ulHiddenSectors = m_ulPartitionStart;
    m_ucSectorsPerCluster = static_cast<std::uint8_t>(kCardClusterBytes / sectorSize);
    if (m_ullTotalSectors > kMaxSectors || m_ullTotalSectors <= m_ulPartitionStart)
        refuse("card size outside the FAT32 range");
    m_ulFileSystemSectors = static_cast<std::uint32_t>(m_ullTotalSectors - m_ulPartitionStart);
    completeLayout();
}

KIV_FAT_DATA::KIV_FAT_DATA(std::uint32_t target, std::uint32_t sectorSize, std::uint64_t firstLBA,
                           std::uint64_t lastLBA, const std::string& label)
    : m_ulTarget(target), m_ulSectorSize(sectorSize == 0 ? 512 : sectorSize), m_ullFirstLBA(firstLBA),
      m_ullLastLBA(lastLBA), m_label(label), m_bDiskOrVolume(true) {
    const std::uint32_t s = m_ulSectorSize;
    logOut().debug(1, "sectorSize=%lu   startLBA=%llu (0x%016llx)  lastLBA=%llu (0x%016llx)  ",
                   static_cast<unsigned long>(s), static_cast<unsigned long long>(firstLBA),
                   static_cast<unsigned long long>(firstLBA), static_cast<unsigned long long>(lastLBA),
                   static_cast<unsigned long long>(lastLBA));
    if (target != TARGET_DISK && target != TARGET_VOLUME)
        refuse("unknown target");
    if (!isFatSectorSize(s))
        refuse("sector size not 512, 1024, 2048 or 4096");
    if (lastLBA < firstLBA || (target == TARGET_DISK && firstLBA != 0))
        refuse("addresses out of order");
    // The volume's first sector is recorded as the 32-bit hidden-sector count.
    if (target == TARGET_VOLUME && firstLBA >= kMaxSectors)
        refuse("volume starts beyond 2^32 sectors");
    if (lastLBA - firstLBA >= kMaxSectors)
        refuse("more than 2^32 sectors");
    m_ullTotalSectors = lastLBA - firstLBA + 1;

    m_ulHiddenSectors = target == TARGET_DISK ? kDiskPartitionStart : static_cast<std::uint32_t>(firstLBA);
    m_ulPartitionStart = target == TARGET_DISK ? kDiskPartitionStart : 0;
    // The reserved region ends where the FAT starts on a 4096-byte boundary of the disk.
    const std::uint64_t alignedEnd = (firstLBA + 2056) * s / 4096 * 4096 / s;
    m_ulReservedSectors =
        static_cast<std::uint32_t>(alignedEnd - (target == TARGET_VOLUME ? firstLBA : kDiskPartitionStart));
    m_ucSectorsPerCluster = static_cast<std::uint8_t>(getClusterSize(m_ullTotalSectors, s) / s);
    if (m_ucSectorsPerCluster == 0)
        refuse("cluster smaller than a sector");
    m_ulFatSectors = getFatSize(m_ullTotalSectors, s, m_ucSectorsPerCluster, m_ulReservedSectors);
    // The boot sector's total: the last address less the hidden sectors (for a disk one less
    // than the partition entry's count).
    const std::uint64_t fsSectors = lastLBA - m_ulHiddenSectors;
    if (lastLBA < m_ulHiddenSectors || fsSectors >= kMaxSectors)
        refuse("too small");
    m_ulFileSystemSectors = static_cast<std::uint32_t>(fsSectors);
    completeLayout();

    logOut().debug(1, "totalSectorSize=%llu (0x%016llx)  BPBStartSector=%llu (0x%016llx)  BPBReservedSectors=%llu (0x%016llx)  ",
                   static_cast<unsigned long long>(m_ullTotalSectors), static_cast<unsigned long long>(m_ullTotalSectors),
                   static_cast<unsigned long long>(m_ulHiddenSectors), static_cast<unsigned long long>(m_ulHiddenSectors),
                   static_cast<unsigned long long>(m_ulReservedSectors),
                   static_cast<unsigned long long>(m_ulReservedSectors));
    logOut().debug(1, "sectorPerCluster=%u  FATSectors=%lu (0x%016llx) ", static_cast<unsigned>(m_ucSectorsPerCluster),
                   static_cast<unsigned long>(m_ulFatSectors), static_cast<unsigned long long>(m_ulFatSectors));
}

KIV_FAT_DATA::~KIV_FAT_DATA() = default;

void KIV_FAT_DATA::refuse(const char* why) const {
    logOut().error(1, "FAT32 layout refused: %s (sectorSize=%u first=%llu last=%llu)", why, m_ulSectorSize,
                   static_cast<unsigned long long>(m_ullFirstLBA), static_cast<unsigned long long>(m_ullLastLBA));
    if (!m_bDiskOrVolume)
        KIV_THROW(KIV_ERR_LAST_LBA, "Error: Invalid Last Logical Block Address %llu",
                  static_cast<unsigned long long>(m_ullLastLBA));
    if (m_ulTarget == TARGET_VOLUME)
        KIV_THROW_EX(KIV_ERR_NO_MEMORY, 5, 60, "Error: Parameter Error");
    KIV_THROW_EX(KIV_ERR_NO_MEMORY, 3, 30, "Error: Parameter Error");
}

void KIV_FAT_DATA::completeLayout() {
    const std::uint32_t s = m_ulSectorSize;
    const std::uint64_t entriesPerSector = s / 4;
    auto clusters = [&]() -> std::uint64_t {
        const std::uint64_t used = std::uint64_t{m_ulReservedSectors} + 2ull * m_ulFatSectors;
        if (m_ulFatSectors == 0 || used >= m_ulFileSystemSectors)
            return 0;
        return (m_ulFileSystemSectors - used) / m_ucSectorsPerCluster;
    };
    // The FAT describes clusters 2 .. clusters + 1. Rounding the disk/volume FAT down to a
    // 4096-byte step can leave it a few entries short; one more step always covers them.
    if (m_bDiskOrVolume && m_ulFatSectors != 0 && m_ulFatSectors * entriesPerSector < clusters() + 2)
        m_ulFatSectors += 4096 / s;
    const std::uint64_t count = clusters();
    if (m_ulFatSectors * entriesPerSector < count + 2)
        refuse("FAT too small for the clusters");
    if (count < kMinClusters || count > kMaxClusters)
        refuse("cluster count outside the FAT32 range");
    m_ulClusterCount = static_cast<std::uint32_t>(count);
}

std::uint32_t KIV_FAT_DATA::GetFixedConfig(ConfigTableIdx index) const {
    std::string model = m_modelName;
    if (model.size() < 32)
        model.resize(32, ' ');
    const std::uint64_t geometry = std::uint64_t{m_usPageSize} * m_ulEraseBlockSectors;
    std::uint32_t fallback = 0;
    for (const FixedSizeRow& row : s_FatFixedSizeSelector) {
        if (std::memcmp(row.model.data(), model.data(), 32) != 0)
            continue;
        std::uint32_t value = 0;
        switch (index) {
        case CONFIG_PARTITION_START: value = row.partitionStart; break;
        case CONFIG_RESERVED_SECTORS: value = row.reservedSectors; break;
        case CONFIG_FAT_SECTORS: value = row.fatSectors; break;
        default: return 0;
        }
        if (row.match == 0)
            fallback = value;
        else if (row.match == geometry)
            return value;
    }
    return fallback;
}

std::uint32_t KIV_FAT_DATA::sectorsPerTransfer() const {
    return m_bDiskOrVolume ? m_ucSectorsPerCluster : m_usPageGroupSectors;
}

std::uint64_t KIV_FAT_DATA::bytesToWrite() const { return m_image.bytes(m_ulSectorSize); }

void KIV_FAT_DATA::buildReservedRegion(std::uint8_t* region, const std::string& label) const {
    const std::uint32_t s = m_ulSectorSize;
    std::uint8_t* boot = region;
    // Short jump and no-op. No boot code follows: the medium is never started from. The jump
    // lands at byte 90, just past the FAT32 parameter block, as FAT32 boot code must start
    // there: readers that check the target (7-Zip among them) refuse a jump into the block.
    static constexpr std::uint8_t kJump[3] = {0xEB, 0x58, 0x90};
    std::memcpy(boot, kJump, 3);
    std::memcpy(boot + 3, "MSWIN4.1", 8);
    putLe16(boot + 11, s);
    boot[13] = m_ucSectorsPerCluster;
    putLe16(boot + 14, m_ulReservedSectors);
    boot[16] = 2;
    boot[21] = 0xF8;
    putLe16(boot + 24, 63);
    putLe16(boot + 26, (!m_bDiskOrVolume && m_ulPartitionStart == 32) ? 64 : 255);
    putLe32(boot + 28, m_ulHiddenSectors);
    putLe32(boot + 32, m_ulFileSystemSectors);
    putLe32(boot + 36, m_ulFatSectors);
    putLe32(boot + 44, 2);  // root directory cluster
    putLe16(boot + 48, 1);  // FSInfo sector
    putLe16(boot + 50, 6);  // backup boot sector
    boot[64] = m_bDiskOrVolume ? 0x80 : 0x00;
    boot[66] = 0x29;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             platform::clock().wallNow().time_since_epoch())
                             .count();
    putLe32(boot + 67, static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds)));
    const std::array<char, 11> field = labelField(label);
    std::memcpy(boot + 71, field.data(), field.size());
    std::memcpy(boot + 82, "FAT32   ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;

    std::uint8_t* info = region + s;
    std::memcpy(info, "RRaA", 4);
    std::memcpy(info + 484, "rrAa", 4);
    putLe32(info + 488, 0xFFFFFFFFu);  // free-cluster count unknown
    putLe32(info + 492, 0xFFFFFFFFu);  // no next-free hint
    info[510] = 0x55;
    info[511] = 0xAA;

    std::memcpy(region + 6ull * s, boot, 512);
}

void KIV_FAT_DATA::buildMasterBootRecord(std::uint8_t* sector) const {
    MbrPartitionEntry entry;
    entry.firstChs = {0x00, 0x01, 0x01};  // 0/1/1 (LBA-addressed readers ignore it)
    entry.type = 0x0C;                    // FAT32, LBA
    entry.lastChs = MbrPartitionEntry::chsAddress(m_ullTotalSectors - 1, MbrPartitionEntry::ChsOverflow::Marker);
    entry.firstSector = m_ulPartitionStart;
    entry.sectorCount = static_cast<std::uint32_t>(m_ullTotalSectors - m_ulPartitionStart);
    entry.writeAsFirstEntry(sector);
}

bool KIV_FAT_DATA::Initialize() {
    m_image.clear();
    m_buffers.clear();
    const std::uint32_t s = m_ulSectorSize;
    const std::uint32_t c = m_ucSectorsPerCluster;
    const std::uint32_t fatStart = m_ulPartitionStart + m_ulReservedSectors;
    const std::uint32_t rootStart = fatStart + 2 * m_ulFatSectors;
    const bool labelled = !m_label.empty();

    SectorBuffer root = allocateSectors(c, s);
    SectorBuffer fat = allocateSectors(m_ulFatSectors, s);
    SectorBuffer reserved = allocateSectors(m_ulReservedSectors, s);
    const bool withMbr = !m_bDiskOrVolume || m_ulTarget == TARGET_DISK;
    const bool withTail = m_bDiskOrVolume && m_ulTarget == TARGET_DISK;
    const BackupGpt staleTable = BackupGpt::on(m_ullTotalSectors, s);
    SectorBuffer mbr = withMbr ? allocateSectors(m_ulPartitionStart, s) : SectorBuffer();
    SectorBuffer tail = withTail ? allocateSectors(staleTable.sectorCount, s) : SectorBuffer();
    if (!root || !fat || !reserved || (withMbr && !mbr) || (withTail && !tail)) {
        logOut().error(1, "FAT32 image: not enough memory (FAT %u sectors of %u bytes)", m_ulFatSectors, s);
        return false;
    }

    if (labelled) {
        std::uint8_t* entry = root.get();
        const std::array<char, 11> field = labelField(m_label);
        std::memcpy(entry, field.data(), field.size());
        if (entry[0] == 0xE5)  // a first byte of E5 marks a free entry; FAT records a kanji lead byte E5 as 05
            entry[0] = 0x05;
        entry[11] = 0x08;  // volume label
        putLe32(entry + 22, MakeUniqueTimeVal(CalcCurrentTimeStamp()));  // write time, then date
    }
    putLe32(fat.get(), 0x0FFFFFF8u);
    putLe32(fat.get() + 4, 0x0FFFFFFFu);
    putLe32(fat.get() + 8, 0x0FFFFFFFu);  // end of the root directory's chain
    buildReservedRegion(reserved.get(), m_label);
    if (withMbr)
        buildMasterBootRecord(mbr.get());

    // Each area with the sectors of its buffer that can hold anything but zeros.
    const std::vector<FatDataRun> firstSector = {{0, 1}};
    m_image.add(AREA_ROOT, "root directory", rootStart, c, root.get(),
                labelled ? firstSector : std::vector<FatDataRun>{});
    m_image.add(AREA_FAT, "first FAT", fatStart, m_ulFatSectors, fat.get(), firstSector);  // entries 0 to 2
    m_image.add(AREA_FAT, "second FAT", fatStart + m_ulFatSectors, m_ulFatSectors, fat.get(), firstSector);
    // Boot sector and FSInfo, backup boot sector.
    m_image.add(AREA_RESERVED, "reserved region", m_ulPartitionStart, m_ulReservedSectors, reserved.get(),
                {{0, 2}, {6, 1}});
    if (withTail) {
        // Cleared just before the new master boot record replaces the primary table.
        m_image.add(AREA_STALE_TABLE, "backup GPT", staleTable.firstSector, staleTable.sectorCount, tail.get(), {});
    }
    if (withMbr)
        m_image.add(AREA_MBR, "master boot record region", 0, m_ulPartitionStart, mbr.get(), firstSector);

    m_buffers.push_back(std::move(root));
    m_buffers.push_back(std::move(fat));
    m_buffers.push_back(std::move(reserved));
    if (withMbr)
        m_buffers.push_back(std::move(mbr));
    if (withTail)
        m_buffers.push_back(std::move(tail));
    return true;
}

void KIV_FAT_DATA::writeAreas(const SectorWriter& write) const {
    m_image.writeAreas(write, m_ulSectorSize, sectorsPerTransfer());
}

void KIV_FAT_DATA::FormatVolume(DriveCtrl& drive) { m_image.write(drive, m_ulSectorSize, sectorsPerTransfer()); }

} // namespace kivutill

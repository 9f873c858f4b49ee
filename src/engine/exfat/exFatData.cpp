#include "engine/exfat/exFatData.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/ErrorCodes.h"
#include "engine/base/TextConversion.h"
#include "engine/base/UtilityLog.h"
#include "engine/diskimage/BackupGpt.h"
#include "engine/diskimage/FatGeometry.h"
#include "engine/diskimage/LittleEndian.h"
#include "engine/diskimage/MbrPartitionEntry.h"
#include "engine/exfat/ExFatUpcaseTable.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kivutill {

namespace {

constexpr std::uint64_t kMaxSectors = 1ull << 32;  // VolumeLength and the partition entry are 32-bit
// The allocation bitmap has one cluster: 8 bits per byte of a 512 KiB cluster.
constexpr std::uint64_t kMaxClusters = 8ull * exFatData::kClusterBytes;
constexpr std::uint32_t kBootRegionSectors = 12;
constexpr std::uint32_t kRootCluster = 4;

std::uint8_t log2of(std::uint32_t v) {
    std::uint8_t n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

// UTF-8 of a UTF-16LE label, for messages.
std::string labelForMessage(const void* text, std::uint32_t bytes) {
    std::u16string units(bytes / 2, u'\0');
    const auto* b = static_cast<const std::uint8_t*>(text);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return utf8ForMessages(units.data(), units.size()).value_or(std::string());
}

} // namespace

exFatData::exFatData(std::uint32_t sectorSize, std::uint32_t unitSectors, std::uint64_t unitCount,
                     std::uint32_t labelCharacters, std::uint32_t labelBytes, const void* labelText,
                     std::uint64_t lastLBA)
    : m_ulSectorSize(sectorSize), m_ulUnitSectors(unitSectors), m_ullUnitCount(unitCount), m_ullLastLBA(lastLBA) {
    const std::uint32_t s = sectorSize;
    const std::uint32_t u = unitSectors;
    if (!isFatSectorSize(s))
        refuse("sector size not 512, 1024, 2048 or 4096");
    if (std::uint64_t{u} * s != kUnitBytes)
        refuse("unit not 2 MiB");
    if (lastLBA / u != unitCount)
        refuse("unit count does not match the last address");
    if (unitCount > kMaxSectors / u)
        refuse("more than 2^32 sectors");
    if (unitCount < 2)
        refuse("too small");

    m_ullDiskBytes = unitCount * u * s;
    m_ullVolumeBytes = m_ullDiskBytes - std::uint64_t{u} * s;
    m_ulPartitionOffset = u;
    m_ulVolumeLength = static_cast<std::uint32_t>(m_ullVolumeBytes / s);
    m_ulFatOffset = 2 * u;
    const std::uint64_t fatBytes = ((m_ullVolumeBytes >> 17) + 8) / 4 * 4;
    const std::uint64_t unitBytes = std::uint64_t{u} * s;
    m_ulFatLength = static_cast<std::uint32_t>((fatBytes + unitBytes - 1) / unitBytes * u);
    const std::uint64_t heapOffset = 2ull * (u + m_ulFatLength);
    // The first unit of the heap (clusters 2 to 5) must lie inside the volume; a smaller disk
    // would wrap the cluster count and write the heap past its end.
    if (heapOffset + u > m_ulVolumeLength)
        refuse("too small");
    m_ulClusterHeapOffset = static_cast<std::uint32_t>(heapOffset);
    const std::uint64_t clusters = (m_ullVolumeBytes - heapOffset * s) / kClusterBytes;
    if (clusters > kMaxClusters)
        refuse("allocation bitmap larger than its cluster");
    m_ulClusterCount = static_cast<std::uint32_t>(clusters);

    if (labelCharacters > kMaxLabelCharacters || labelBytes > 2 * kMaxLabelCharacters) {
        const std::string text = labelText ? labelForMessage(labelText, std::min<std::uint32_t>(labelBytes, 512)) : "";
        // The disk flow's action and code word, as its other refusals carry.
        KIV_THROW_EX(KIV_ERR_VOLUME_LABEL, 3, 30, "Error: Volume Label too long (%.256s)", text.c_str());
    }
    m_ucLabelCharacters = static_cast<std::uint8_t>(labelCharacters);
    if (labelText && labelBytes != 0) {
        const auto* b = static_cast<const std::uint8_t*>(labelText);
        m_label.assign(b, b + labelBytes);
    }
}

exFatData::~exFatData() = default;

void exFatData::refuse(const char* why) const {
    logOut().error(1, "exFAT layout refused: %s (sectorSize=%u unit=%u units=%llu last=%llu)", why, m_ulSectorSize,
                   m_ulUnitSectors, static_cast<unsigned long long>(m_ullUnitCount),
                   static_cast<unsigned long long>(m_ullLastLBA));
    KIV_THROW_EX(KIV_ERR_NO_MEMORY, 3, 30, "Error: Parameter Error");
}

std::uint64_t exFatData::bitmapBytes() const {
    const std::uint64_t clusters = (m_ulVolumeLength - m_ulClusterHeapOffset) / (kClusterBytes / m_ulSectorSize);
    return (clusters + 7) / 8;
}

std::uint32_t exFatData::sectorsPerTransfer() const {
    const std::uint32_t perTransfer =
        getClusterSize(m_ullUnitCount * m_ulUnitSectors, m_ulSectorSize) / m_ulSectorSize;
    return std::max<std::uint32_t>(perTransfer, 1);
}

std::uint32_t exFatData::bootChecksum(const std::uint8_t* bootRegion, std::uint32_t sectorSize) {
    std::uint32_t checksum = 0;
    const std::size_t bytes = std::size_t{sectorSize} * 11;
    for (std::size_t i = 0; i < bytes; ++i) {
        if (i == 106 || i == 107 || i == 112)  // VolumeFlags and PercentInUse change in use
            continue;
        checksum = ((checksum & 1u) ? 0x80000000u : 0u) + (checksum >> 1) + bootRegion[i];
    }
    return checksum;
}

void exFatData::MakeMBRData() {
    constexpr auto kClamped = MbrPartitionEntry::ChsOverflow::Clamped;
    const std::uint64_t last = std::uint64_t{m_ulPartitionOffset} + m_ulVolumeLength - 1;
    MbrPartitionEntry entry;
    entry.firstChs = MbrPartitionEntry::chsAddress(m_ulPartitionOffset, kClamped);
    entry.type = 0x07;
    entry.lastChs = MbrPartitionEntry::chsAddress(last, kClamped);
    entry.firstSector = m_ulPartitionOffset;
    entry.sectorCount = m_ulVolumeLength;
    entry.writeAsFirstEntry(m_mbr.get());
}

void exFatData::MakeBootRegionData() {
    const std::uint32_t s = m_ulSectorSize;
    std::uint8_t* boot = m_bootRegion.get();
    boot[0] = 0xEB;
    boot[1] = 0x76;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "EXFAT   ", 8);
    putLe64(boot + 64, m_ulPartitionOffset);
    putLe64(boot + 72, m_ulVolumeLength);
    putLe32(boot + 80, m_ulFatOffset);
    putLe32(boot + 84, m_ulFatLength);
    putLe32(boot + 88, m_ulClusterHeapOffset);
    putLe32(boot + 92, m_ulClusterCount);
    putLe32(boot + 96, kRootCluster);
    putLe32(boot + 100, MakeUniqueTimeVal(CalcCurrentTimeStamp()));  // serial: local date and time
    putLe16(boot + 104, 0x0100);  // revision 1.00
    boot[108] = log2of(s);
    boot[109] = log2of(kClusterBytes / s);
    boot[110] = 1;     // one FAT
    boot[111] = 0x80;  // drive select
    boot[112] = 0xFF;  // percent in use: unknown
    std::memset(boot + 120, 0xF4, 390);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    for (std::uint32_t i = 1; i <= 8; ++i) {  // extended boot sectors: signature only
        m_bootRegion[std::size_t{i} * s + s - 2] = 0x55;
        m_bootRegion[std::size_t{i} * s + s - 1] = 0xAA;
    }
    const std::uint32_t checksum = bootChecksum(boot, s);
    for (std::uint32_t offset = 0; offset < s; offset += 4)
        putLe32(boot + 11ull * s + offset, checksum);
}

void exFatData::MakeClusterHeap() {
    std::uint8_t* heap = m_clusterHeap.get();
    auto cluster = [&](std::uint32_t n) { return heap + std::size_t{n - 2} * kClusterBytes; };
    cluster(2)[0] = 0x07;  // clusters 2, 3 and 4 in use
    std::memcpy(cluster(3), kExFatUpcaseTable.data(), kExFatUpcaseTable.size());

    std::uint8_t* root = cluster(kRootCluster);
    std::uint8_t* label = root;
    label[0] = 0x83;
    label[1] = m_ucLabelCharacters;
    if (!m_label.empty())
        std::memcpy(label + 2, m_label.data(), std::min<std::size_t>(m_label.size(), 22));
    std::uint8_t* bitmap = root + 32;
    bitmap[0] = 0x81;
    putLe32(bitmap + 20, 2);
    putLe64(bitmap + 24, bitmapBytes());
    std::uint8_t* upcase = root + 64;
    upcase[0] = 0x82;
    putLe32(upcase + 4, exFatTableChecksum(kExFatUpcaseTable.data(), kExFatUpcaseTable.size()));
    putLe32(upcase + 20, 3);
    putLe64(upcase + 24, kExFatUpcaseTable.size());
}

bool exFatData::MakeData() {
    if (!m_fat || !m_zeroArea)
        return false;
    putLe32(m_fat.get(), 0xFFFFFFF8u);
    for (int i = 1; i <= 4; ++i)  // bitmap, up-case table and root each end their chain at once
        putLe32(m_fat.get() + 4 * i, 0xFFFFFFFFu);
    std::memset(m_zeroArea.get(), 0, 20);
    return true;
}

bool exFatData::initData() {
    const std::uint32_t s = m_ulSectorSize;
    const std::uint32_t u = m_ulUnitSectors;
    m_image.clear();
    m_mbr = allocateSectors(u, s);
    m_bootRegion = allocateSectors(kBootRegionSectors, s);
    m_fat = allocateSectors(m_ulFatLength, s);
    m_zeroArea = allocateSectors(m_ulFatLength, s);
    m_clusterHeap = allocateSectors(u, s);
    const std::uint32_t gapSectors = 2 * u - 2 * kBootRegionSectors;
    m_staleZeros = allocateSectors(gapSectors, s);
    if (!m_mbr || !m_bootRegion || !m_fat || !m_zeroArea || !m_clusterHeap || !m_staleZeros) {
        logOut().error(1, "exFAT image: not enough memory (FAT %u sectors of %u bytes)", m_ulFatLength, s);
        return false;
    }
    m_ullFatEntries = std::uint64_t{m_ulFatLength} * s / 4;
    MakeMBRData();
    MakeBootRegionData();
    MakeData();
    MakeClusterHeap();

    // Each area with the sectors of its buffer that can hold anything but zeros.
    const std::vector<FatDataRun> firstSector = {{0, 1}};
    const std::uint64_t p = m_ulPartitionOffset;
    m_image.add(AREA_BOOT, "boot region", p, kBootRegionSectors, m_bootRegion.get(), {{0, kBootRegionSectors}});
    m_image.add(AREA_BACKUP_BOOT, "backup boot region", p + kBootRegionSectors, kBootRegionSectors,
                m_bootRegion.get(), {{0, kBootRegionSectors}});
    m_image.add(AREA_FAT, "FAT", p + m_ulFatOffset, m_ulFatLength, m_fat.get(), firstSector);  // entries 0 to 4
    m_image.add(AREA_ZERO, "zeroed area after the FAT", p + m_ulFatOffset + m_ulFatLength, m_ulFatLength,
                m_zeroArea.get(), {});
    const std::uint64_t heapStart = p + m_ulClusterHeapOffset;
    // The bitmap's first byte, the up-case table, the root directory's three entries.
    const std::uint32_t clusterSectors = kClusterBytes / s;
    const auto upcaseSectors = static_cast<std::uint32_t>((kExFatUpcaseTable.size() + s - 1) / s);
    m_image.add(AREA_HEAP, "cluster heap", heapStart, u, m_clusterHeap.get(),
                {{0, 1}, {clusterSectors * (3 - 2), upcaseSectors}, {clusterSectors * (kRootCluster - 2), 1}});
    // A former partitioning may have left a GPT (sectors 1-33 and the end of the disk) or other
    // file-system signatures in sectors the image does not write; readers would then see two
    // formats. They are cleared at the end, and the primary table together with the master
    // boot record (its region is written whole, zero but for sector 0), so a failure before
    // leaves the old table whole.
    m_image.add(AREA_STALE_GAP, "gap after the backup boot region", p + 2 * kBootRegionSectors, gapSectors,
                m_staleZeros.get(), {});
    const BackupGpt staleTable = BackupGpt::on(m_ullLastLBA + 1, s, heapStart + u);
    if (staleTable.sectorCount != 0)
        m_image.add(AREA_STALE_TABLE, "backup GPT", staleTable.firstSector, staleTable.sectorCount,
                    m_staleZeros.get(), {});
    m_image.add(AREA_MBR, "master boot record region", 0, u, m_mbr.get(), firstSector);
    return true;
}

void exFatData::Format(DriveCtrl& drive) { m_image.write(drive, m_ulSectorSize, sectorsPerTransfer()); }

void exFatData::writeAreas(const SectorWriter& write) const {
    m_image.writeAreas(write, m_ulSectorSize, sectorsPerTransfer());
}

std::uint64_t exFatData::bytesToWrite() const { return m_image.bytes(m_ulSectorSize); }

} // namespace kivutill

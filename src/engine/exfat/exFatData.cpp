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
// exFAT counts at most 2^32 - 11 clusters; its FAT length is a 32-bit sector count.
constexpr std::uint64_t kMaxClusterCount = 0xFFFFFFF5ull;
constexpr std::uint64_t kMaxFatSectors = 0xFFFFFFFFull;
constexpr std::uint32_t kBootRegionSectors = 12;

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
    if (!isFatSectorSize(sectorSize))
        refuse("sector size not 512, 1024, 2048 or 4096");
    if (std::uint64_t{unitSectors} * sectorSize != kUnitBytes)
        refuse("unit not 2 MiB");
    if (lastLBA / unitSectors != unitCount)
        refuse("unit count does not match the last address");
    if (unitCount > kMaxSectors / unitSectors)
        refuse("more than 2^32 sectors");
    layOut(labelCharacters, labelBytes, labelText);
}

exFatData::exFatData(VolumeOnly, std::uint32_t sectorSize, std::uint32_t unitSectors, std::uint64_t unitCount,
                     std::uint32_t labelCharacters, std::uint32_t labelBytes, const void* labelText)
    : m_ulSectorSize(sectorSize), m_ulUnitSectors(unitSectors), m_ullUnitCount(unitCount),
      m_ullLastLBA(unitCount * unitSectors - (unitCount != 0 ? 1 : 0)), m_wholeDisk(false) {
    if (!isFatSectorSize(sectorSize))
        refuse("sector size not 512, 1024, 2048 or 4096");
    if (std::uint64_t{unitSectors} * sectorSize != kUnitBytes)
        refuse("unit not 2 MiB");
    // The byte count of the volume must not wrap (the cluster count limit comes below).
    if (unitCount > (~0ull >> 1) / kUnitBytes)
        refuse("volume beyond the address space");
    layOut(labelCharacters, labelBytes, labelText);
}

void exFatData::layOut(std::uint32_t labelCharacters, std::uint32_t labelBytes, const void* labelText) {
    const std::uint32_t s = m_ulSectorSize;
    const std::uint32_t u = m_ulUnitSectors;
    const std::uint64_t unitCount = m_ullUnitCount;
    if (unitCount < (m_wholeDisk ? 2 : 1))
        refuse("too small");

    m_ullDiskBytes = unitCount * u * s;
    // A whole disk gives its first unit to the master boot record.
    m_ulPartitionOffset = m_wholeDisk ? u : 0;
    m_ullVolumeBytes = m_ullDiskBytes - std::uint64_t{m_ulPartitionOffset} * s;
    m_ullVolumeLength = m_ullVolumeBytes / s;
    m_ulFatOffset = 2 * u;
    const std::uint64_t fatBytes = ((m_ullVolumeBytes >> 17) + 8) / 4 * 4;
    const std::uint64_t unitBytes = std::uint64_t{u} * s;
    const std::uint64_t fatLength = (fatBytes + unitBytes - 1) / unitBytes * u;
    if (fatLength > kMaxFatSectors)
        refuse("more clusters than exFAT counts");
    m_ulFatLength = static_cast<std::uint32_t>(fatLength);
    const std::uint64_t heapOffset = 2ull * (u + m_ulFatLength);
    // The first unit of the heap (clusters 2 to 5) must lie inside the volume; a smaller disk
    // would wrap the cluster count and write the heap past its end.
    if (heapOffset + u > m_ullVolumeLength)
        refuse("too small");
    m_ulClusterHeapOffset = static_cast<std::uint32_t>(heapOffset);
    const std::uint64_t clusters = (m_ullVolumeBytes - heapOffset * s) / kClusterBytes;
    // On a whole disk the allocation bitmap keeps to its one cluster (the MBR's 2^32 sectors of
    // 512 bytes hold no more); a volume alone takes as many bitmap clusters as it needs.
    if (m_wholeDisk && clusters > kMaxClusters)
        refuse("allocation bitmap larger than its cluster");
    if (clusters > kMaxClusterCount)
        refuse("more clusters than exFAT counts");
    m_ulClusterCount = static_cast<std::uint32_t>(clusters);
    const std::uint64_t bitmapClusters = ((clusters + 7) / 8 + kClusterBytes - 1) / kClusterBytes;
    m_ulBitmapClusters = static_cast<std::uint32_t>(std::max<std::uint64_t>(bitmapClusters, 1));
    // The bitmap, the up-case table and the root directory must fit the heap.
    if (std::uint64_t{m_ulBitmapClusters} + 2 > clusters)
        refuse("too small");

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
    const std::uint64_t clusters = (m_ullVolumeLength - m_ulClusterHeapOffset) / (kClusterBytes / m_ulSectorSize);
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
    // A whole disk holds at most 2^32 sectors (checked by the constructor).
    const std::uint64_t last = std::uint64_t{m_ulPartitionOffset} + m_ullVolumeLength - 1;
    MbrPartitionEntry entry;
    entry.firstChs = MbrPartitionEntry::chsAddress(m_ulPartitionOffset, kClamped);
    entry.type = 0x07;
    entry.lastChs = MbrPartitionEntry::chsAddress(last, kClamped);
    entry.firstSector = m_ulPartitionOffset;
    entry.sectorCount = static_cast<std::uint32_t>(m_ullVolumeLength);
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
    putLe64(boot + 72, m_ullVolumeLength);
    putLe32(boot + 80, m_ulFatOffset);
    putLe32(boot + 84, m_ulFatLength);
    putLe32(boot + 88, m_ulClusterHeapOffset);
    putLe32(boot + 92, m_ulClusterCount);
    putLe32(boot + 96, rootCluster());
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
    // The bitmap's clusters, the up-case table's and the root directory's are in use.
    const std::uint32_t used = rootCluster() - 1;
    for (std::uint32_t bit = 0; bit < used; ++bit)
        cluster(2)[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    std::memcpy(cluster(upcaseCluster()), kExFatUpcaseTable.data(), kExFatUpcaseTable.size());

    std::uint8_t* root = cluster(rootCluster());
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
    putLe32(upcase + 20, upcaseCluster());
    putLe64(upcase + 24, kExFatUpcaseTable.size());
}

bool exFatData::MakeData() {
    if (!m_fat || !m_zeroArea)
        return false;
    putLe32(m_fat.get(), 0xFFFFFFF8u);
    putLe32(m_fat.get() + 4, 0xFFFFFFFFu);
    // The bitmap's chain runs through its clusters; it, the up-case table and the root each
    // end their chain.
    for (std::uint32_t c = 2; c <= rootCluster(); ++c)
        putLe32(m_fat.get() + std::size_t{4} * c, c < upcaseCluster() - 1 ? c + 1 : 0xFFFFFFFFu);
    std::memset(m_zeroArea.get(), 0, 20);
    return true;
}

bool exFatData::initData() {
    const std::uint32_t s = m_ulSectorSize;
    const std::uint32_t u = m_ulUnitSectors;
    m_image.clear();
    m_mbr = allocateSectors(m_wholeDisk ? u : 1, s);
    m_bootRegion = allocateSectors(kBootRegionSectors, s);
    m_fat = allocateSectors(m_ulFatLength, s);
    m_zeroArea = allocateSectors(m_ulFatLength, s);
    m_clusterHeap = allocateSectors(heapSectors(), s);
    const std::uint32_t gapSectors = 2 * u - 2 * kBootRegionSectors;
    m_staleZeros = allocateSectors(gapSectors, s);
    if (!m_mbr || !m_bootRegion || !m_fat || !m_zeroArea || !m_clusterHeap || !m_staleZeros) {
        logOut().error(1, "exFAT image: not enough memory (FAT %u sectors of %u bytes)", m_ulFatLength, s);
        return false;
    }
    m_ullFatEntries = std::uint64_t{m_ulFatLength} * s / 4;
    if (m_wholeDisk)
        MakeMBRData();
    MakeBootRegionData();
    MakeData();
    MakeClusterHeap();

    // Each area with the sectors of its buffer that can hold anything but zeros.
    const std::vector<FatDataRun> firstSector = {{0, 1}};
    // The FAT's entries 0 to the root directory's.
    const auto fatDataSectors = static_cast<std::uint32_t>((4ull * (rootCluster() + 1) + s - 1) / s);
    const std::uint64_t p = m_ulPartitionOffset;
    m_image.add(AREA_BOOT, "boot region", p, kBootRegionSectors, m_bootRegion.get(), {{0, kBootRegionSectors}});
    m_image.add(AREA_BACKUP_BOOT, "backup boot region", p + kBootRegionSectors, kBootRegionSectors,
                m_bootRegion.get(), {{0, kBootRegionSectors}});
    m_image.add(AREA_FAT, "FAT", p + m_ulFatOffset, m_ulFatLength, m_fat.get(),
                {{0, fatDataSectors}});
    m_image.add(AREA_ZERO, "zeroed area after the FAT", p + m_ulFatOffset + m_ulFatLength, m_ulFatLength,
                m_zeroArea.get(), {});
    const std::uint64_t heapStart = p + m_ulClusterHeapOffset;
    // The bitmap's first byte, the up-case table, the root directory's three entries.
    const std::uint32_t clusterSectors = kClusterBytes / s;
    const auto upcaseSectors = static_cast<std::uint32_t>((kExFatUpcaseTable.size() + s - 1) / s);
    m_image.add(AREA_HEAP, "cluster heap", heapStart, heapSectors(), m_clusterHeap.get(),
                {{0, 1},
                 {std::uint64_t{clusterSectors} * (upcaseCluster() - 2), upcaseSectors},
                 {std::uint64_t{clusterSectors} * (rootCluster() - 2), 1}});
    // A former partitioning may have left a GPT (sectors 1-33 and the end of the disk) or other
    // file-system signatures in sectors the image does not write; readers would then see two
    // formats. They are cleared at the end, and the primary table together with the master
    // boot record (its region is written whole, zero but for sector 0), so a failure before
    // leaves the old table whole.
    m_image.add(AREA_STALE_GAP, "gap after the backup boot region", p + 2 * kBootRegionSectors, gapSectors,
                m_staleZeros.get(), {});
    if (!m_wholeDisk)
        return true;
    const BackupGpt staleTable = BackupGpt::on(m_ullLastLBA + 1, s, heapStart + heapSectors());
    if (staleTable.sectorCount != 0)
        m_image.add(AREA_STALE_TABLE, "backup GPT", staleTable.firstSector, staleTable.sectorCount,
                    m_staleZeros.get(), {});
    m_image.add(AREA_MBR, "master boot record region", 0, u, m_mbr.get(), firstSector);
    return true;
}

void exFatData::Format(DriveCtrl& drive) { m_image.write(drive, m_ulSectorSize, sectorsPerTransfer()); }

void exFatData::Format(const AreaSink& sink) const { m_image.write(sink, m_ulSectorSize, sectorsPerTransfer()); }

std::uint32_t exFatData::heapSectors() const {
    // Whole units over the clusters in use (one unit, clusters 2 to 5, for one bitmap cluster).
    const std::uint64_t used = std::uint64_t{rootCluster() - 1} * (kClusterBytes / m_ulSectorSize);
    return static_cast<std::uint32_t>((used + m_ulUnitSectors - 1) / m_ulUnitSectors * m_ulUnitSectors);
}

void exFatData::writeAreas(const SectorWriter& write) const {
    m_image.writeAreas(write, m_ulSectorSize, sectorsPerTransfer());
}

std::uint64_t exFatData::bytesToWrite() const { return m_image.bytes(m_ulSectorSize); }

} // namespace kivutill

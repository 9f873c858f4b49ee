/*
 * Computes where a FAT32 or exFAT file system goes on a card and builds its fixed sectors as byte
 * vectors, without touching the card. Control starts at fat32Layout or exFatLayout, which turn the
 * media sizes into a checked layout or answer nullopt with a reason in why. The sector builders
 * take such a layout and do not repeat its checks, so they must not be given one filled in by
 * hand. Nothing is shared between calls. FAT32 positions such as fat1 count from the start of the
 * card, while the exFAT offsets count from the start of the partition.
 */
#include "model/cards/CardFsLayout.h"

#include "engine/diskimage/FatGeometry.h"
#include "engine/diskimage/MbrPartitionEntry.h"
#include "engine/exfat/ExFatUpcaseTable.h"
#include "engine/exfat/exFatData.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace cardfs {

namespace {

using platform::putLe16;
using platform::putLe32;
using platform::putLe64;

// Kept in 64 bits so that sums such as kMaxU32 + partitionStart do not wrap before they are
// compared.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kFat32ReservedSectors = 32;
constexpr std::uint8_t kMbrTypeFat32Lba = 0x0C;
constexpr std::uint8_t kMbrTypeExFat = 0x07;
// The largest erase block the exFAT writer buffers whole.
constexpr std::uint64_t kMaxEraseBlockBytes = 256ULL << 20;

// Copies the characters without a terminating zero or padding; fields that need trailing spaces
// carry them in the literal.
void putText(std::uint8_t* at, const char* text) { std::memcpy(at, text, std::strlen(text)); }

// end is exclusive and must lie within the sector. Boot sectors pass 512 even when sectors are
// larger, because the mark belongs at bytes 510 and 511.
void putSignature(std::vector<std::uint8_t>& sector, std::size_t end) {
    sector[end - 2] = 0x55;
    sector[end - 1] = 0xAA;
}

// fatSize in 64 bits (info is MediaType 0 with non-zero sizes).
std::uint64_t fatSectorsWide(const MEDIA_SYSTEM_INFO& info, std::uint64_t first) {
    const std::uint64_t erase = info.EraseBlockSize;
    const std::uint64_t clusters = info.SectorCount / info.ClusterSize;
    // Rounds the end of the first FAT up to an erase-block boundary, so the result may exceed what
    // the entries need. With erase block 8192, first 8192, 512-byte sectors and 2097152 clusters,
    // the entries fill 16384 sectors; 32767 rounds down to 24576, and less first that leaves
    // 16384.
    const std::uint64_t end = erase + first + clusters / (info.SectorSize / 4) - 1;
    return end - end % erase - first;
}

// Exact only for powers of two, since it counts trailing zero bits: 512 gives 9.
std::uint8_t log2Of(std::uint32_t value) { return static_cast<std::uint8_t>(std::countr_zero(value)); }

} // namespace

// Sector of the first FAT, counted from the start of the card and aligned to a cluster. A non-zero
// MediaType takes the reserved count as it stands, and a zero cluster size gives 0. With 32
// reserved sectors, clusters of 8 give 47 rounded down to 40, and clusters of 64 give 127 rounded
// down to 64.
std::uint32_t fat1Pos(const MEDIA_SYSTEM_INFO& info) {
    if (info.MediaType != 0) return info.reservedSector;
    const std::uint64_t cluster = info.ClusterSize;
    if (cluster == 0) return 0;
    const std::uint64_t reserved = info.reservedSector;
    const std::uint64_t pos = reserved + 2 * cluster - 1 - (cluster > reserved ? reserved : 0);
    return static_cast<std::uint32_t>(pos - pos % cluster);
}

// Answers 0 for input that has no FAT size or would divide by zero; a sector under 4 bytes holds
// no entry. The result is cut to 32 bits, which is why fat32Layout uses the wide form for its
// range checks.
std::uint32_t fatSize(const MEDIA_SYSTEM_INFO& info) {
    if (info.MediaType != 0 || info.ClusterSize == 0 || info.EraseBlockSize == 0 || info.SectorSize < 4) return 0;
    return static_cast<std::uint32_t>(fatSectorsWide(info, fat1Pos(info)));
}

std::array<std::uint8_t, 3> fat32ChsEnd(std::uint64_t lastSector) {
    return kivutill::MbrPartitionEntry::chsAddress(lastSector, kivutill::MbrPartitionEntry::ChsOverflow::Marker);
}

std::array<std::uint8_t, 3> exFatChs(std::uint64_t sector) {
    return kivutill::MbrPartitionEntry::chsAddress(sector, kivutill::MbrPartitionEntry::ChsOverflow::Clamped);
}

// Root directory to file-system end in whole clusters; a partial cluster at the end is dropped.
// The subtraction needs the root directory to lie before that end, which fat32Layout checks before
// it calls this.
std::uint32_t Fat32Layout::dataClusters() const {
    return (partitionStart + totalSectors - rootDirectory()) / clusterSize;
}

// The order matters: sizes are validated before they divide or multiply, and positions are
// compared in 64 bits before they are narrowed.
std::optional<Fat32Layout> fat32Layout(const MEDIA_SYSTEM_INFO& info, std::string& why) {
    const auto refuse = [](std::string& out, const char* text) -> std::optional<Fat32Layout> {
        out = text;
        return std::nullopt;
    };
    Fat32Layout l;
    l.sectorSize = info.SectorSize;
    l.clusterSize = info.ClusterSize;
    l.eraseBlock = info.EraseBlockSize;
    l.sectorCount = info.SectorCount;
    if (!kivutill::isFatSectorSize(l.sectorSize)) return refuse(why, "sector size other than 512, 1024, 2048 or 4096");
    if (l.clusterSize == 0 || l.clusterSize > 128 || !std::has_single_bit(l.clusterSize))
        return refuse(why, "cluster size is no power of two up to 128 sectors");
    if (l.eraseBlock == 0) return refuse(why, "no erase-block size");
    // The division tests the byte size for overflow before the product is formed below.
    if (l.sectorCount == 0 || l.sectorCount > std::numeric_limits<std::uint64_t>::max() / l.sectorSize)
        return refuse(why, "card size out of range");

    l.large = l.sectorCount * l.sectorSize >= kLargeCardBytes;
    if (l.large) {
        // The reserved count is a 16-bit boot-sector field, hence the upper bound. Erase block
        // 8192 and cluster 128 give 8064 reserved sectors; the partition then starts at 128 and
        // the first FAT at 8192, exactly one erase block in.
        if (l.eraseBlock <= l.clusterSize || l.eraseBlock - l.clusterSize > 0xFFFF)
            return refuse(why, "the erase-block-aligned reserved area does not fit");
        l.reserved = static_cast<std::uint16_t>(l.eraseBlock - l.clusterSize);
    } else {
        l.reserved = kFat32ReservedSectors;
    }
    // fat1Pos and the FAT size must see the reserved count chosen here and take the MediaType 0
    // path, whatever the caller's info holds.
    MEDIA_SYSTEM_INFO aligned = info;
    aligned.MediaType = 0;
    aligned.reservedSector = l.reserved;
    // Chosen so that partition start plus reserved sectors meets fat1Pos: with 32 reserved,
    // clusters of 8 start at 8 (FAT at 40) and clusters of 64 at 32 (FAT at 64). It is never 0,
    // which leaves sector 0 to the MBR.
    l.partitionStart = l.clusterSize - (l.clusterSize > l.reserved ? l.reserved : 0u);

    std::uint64_t fsEnd = l.sectorCount;  // the file system's end, exclusive
    if (l.large) {
        // A large card leaves its tail unused and ends the file system on an erase-block boundary.
        const std::uint64_t kept = l.sectorCount - kLargeCardUnusedBytes / l.sectorSize;
        fsEnd = kept - kept % l.eraseBlock;
    }
    if (l.sectorCount - l.partitionStart > kMaxU32 || fsEnd > kMaxU32 + l.partitionStart)
        return refuse(why, "volume beyond 32-bit sector numbers");
    // The partition runs to the end of the card, while totalSectors stops at fsEnd, so on a large
    // card the MBR entry is longer than the file system.
    l.partitionSectors = static_cast<std::uint32_t>(l.sectorCount - l.partitionStart);

    const std::uint64_t first = fat1Pos(aligned);
    const std::uint64_t oneFat = fatSectorsWide(aligned, first);
    // Room for both FATs and at least one cluster, which the root directory needs.
    if (first + 2 * oneFat + l.clusterSize > fsEnd) return refuse(why, "the FATs leave no data area");
    l.totalSectors = static_cast<std::uint32_t>(fsEnd - l.partitionStart);
    l.fat1 = static_cast<std::uint32_t>(first);
    l.fatSectors = static_cast<std::uint32_t>(oneFat);
    // Entries 0 and 1 belong to no cluster, hence the 2. A 512-byte sector holds 128 entries.
    if (std::uint64_t{l.dataClusters()} + 2 > std::uint64_t{l.fatSectors} * (l.sectorSize / 4))
        return refuse(why, "the FAT cannot count every cluster");
    return l;
}

std::vector<std::uint8_t> fat32Mbr(const Fat32Layout& layout) {
    std::vector<std::uint8_t> sector(layout.sectorSize, 0);
    kivutill::MbrPartitionEntry entry;
    entry.firstChs = {0x01, 0x01, 0x00};
    entry.type = kMbrTypeFat32Lba;
    // The card's last sector is also the partition's last, as partitionSectors reaches the card's
    // end.
    entry.lastChs = fat32ChsEnd(layout.sectorCount - 1);
    entry.firstSector = layout.partitionStart;
    entry.sectorCount = layout.partitionSectors;
    entry.writeAsFirstEntry(sector.data());
    return sector;
}

std::vector<std::uint8_t> fat32BootSector(const Fat32Layout& layout) {
    std::vector<std::uint8_t> s(layout.sectorSize, 0);
    std::uint8_t* b = s.data();
    // Short jump to byte 90, just past the FAT32 parameter block, where FAT32 boot code
    // starts; readers that check the target (7-Zip among them) refuse one into the block.
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    putText(b + 3, "MSWIN4.1");
    putLe16(b + 11, static_cast<std::uint16_t>(layout.sectorSize));
    b[13] = static_cast<std::uint8_t>(layout.clusterSize);
    putLe16(b + 14, layout.reserved);
    b[16] = 2;     // FATs
    b[21] = 0xF8;  // fixed medium; root entries, 16-bit total and 16-bit FAT size stay 0
    putLe16(b + 24, 63);
    putLe16(b + 26, 255);
    // The sectors before the partition; this must equal the start in the MBR entry.
    putLe32(b + 28, layout.partitionStart);
    putLe32(b + 32, layout.totalSectors);
    putLe32(b + 36, layout.fatSectors);
    putLe32(b + 44, 2);  // root directory cluster
    putLe16(b + 48, 1);  // FSInfo sector
    putLe16(b + 50, 6);  // backup boot sector
    b[66] = 0x29;        // extended boot signature; drive number and volume id stay 0
    putText(b + 71, "Untitled");  // and three zero bytes
    putText(b + 82, "FAT32   ");
    putSignature(s, 512);
    return s;
}

std::vector<std::uint8_t> fat32FsInfo(const Fat32Layout& layout) {
    std::vector<std::uint8_t> s(layout.sectorSize, 0);
    putText(s.data(), "RRaA");
    putText(s.data() + 484, "rrAa");
    // Free-cluster count and next-free hint are both marked unknown, so no figure here can
    // disagree with the FAT.
    putLe32(s.data() + 488, 0xFFFFFFFFu);
    putLe32(s.data() + 492, 0xFFFFFFFFu);
    putSignature(s, 512);
    return s;
}

std::vector<std::uint8_t> fat32FirstFatSector(const Fat32Layout& layout) {
    std::vector<std::uint8_t> s(layout.sectorSize, 0);
    // Entry 0 repeats the medium byte 0xF8 of the boot sector, entry 1 is reserved, and entry 2
    // ends the root directory's chain after one cluster.
    putLe32(s.data(), 0x0FFFFFF8u);
    putLe32(s.data() + 4, 0x0FFFFFFFu);
    putLe32(s.data() + 8, 0x0FFFFFFFu);
    return s;
}

std::optional<ExFatLayout> exFatLayout(const MEDIA_SYSTEM_INFO& info, std::string& why) {
    const auto no = [&](const char* text) -> std::optional<ExFatLayout> {
        why = text;
        return std::nullopt;
    };
    ExFatLayout l;
    l.sectorSize = info.SectorSize;
    l.eraseBlock = info.EraseBlockSize;
    if (!kivutill::isFatSectorSize(l.sectorSize)) return no("sector size other than 512, 1024, 2048 or 4096");
    // The main and backup boot regions lie back to back at the partition start and must end before
    // the FAT.
    if (l.eraseBlock < 2 * kExFatBootRegionSectors) return no("erase block shorter than the two boot regions");
    const std::uint64_t eraseBytes = std::uint64_t{l.eraseBlock} * l.sectorSize;
    if (eraseBytes > kMaxEraseBlockBytes) return no("erase block over 256 MiB");
    // TotalCapacity counts erase blocks. The first goes to the MBR, so at least two are needed;
    // the upper bound keeps the byte size within 64 bits.
    if (info.TotalCapacity < 2 || info.TotalCapacity > std::numeric_limits<std::uint64_t>::max() / eraseBytes)
        return no("card size out of range");

    l.mediaBytes = info.TotalCapacity * eraseBytes;
    l.partitionBytes = l.mediaBytes - eraseBytes;
    const std::uint64_t sectors = l.partitionBytes / l.sectorSize;
    if (sectors + l.eraseBlock > kMaxU32) return no("volume beyond 32-bit sector numbers");
    l.startSector = l.eraseBlock;
    l.numOfSector = static_cast<std::uint32_t>(sectors);
    l.fatOffset = 2 * l.eraseBlock;
    // One 4-byte entry per 512 KiB of partition plus the two reserved entries, cut to whole
    // entries; the next line rounds up to whole erase blocks. A 64 GiB card with 4 MiB erase
    // blocks needs 524264 bytes, so the FAT takes one block, 8192 sectors of 512 bytes.
    const std::uint64_t fatBytes = ((l.partitionBytes / 131072) + 8) & ~std::uint64_t{3};
    l.fatLength = static_cast<std::uint32_t>((fatBytes + eraseBytes - 1) / eraseBytes * l.eraseBlock);
    // Leaves a gap as long as the FAT between the FAT and the heap. With erase block and FAT both
    // 8192 sectors, the FAT spans 16384 to 24575 and the heap starts at 32768.
    const std::uint64_t heapOffset = 2 * (std::uint64_t{l.eraseBlock} + l.fatLength);
    if (heapOffset > kMaxU32 || heapOffset * l.sectorSize >= l.partitionBytes) return no("no room for the cluster heap");
    l.clusterHeapOffset = static_cast<std::uint32_t>(heapOffset);
    l.clusterCount = static_cast<std::uint32_t>((l.partitionBytes - heapOffset * l.sectorSize) / kExFatClusterBytes);
    l.heapHeadBytes = static_cast<std::uint32_t>(std::max<std::uint64_t>(eraseBytes, kExFatHeapHeadMinBytes));
    // The bitmap, the up-case table and the root directory take one cluster each, numbers 2, 3 and
    // 4.
    if (l.clusterCount < 3 || heapOffset * l.sectorSize + l.heapHeadBytes > l.partitionBytes)
        return no("no room for the bitmap, up-case table and root directory");
    // The first FAT sector ends the bitmap's chain after one cluster, so it cannot grow into a
    // second.
    if (l.bitmapBytes() > kExFatClusterBytes) return no("allocation bitmap larger than one cluster");
    return l;
}

std::vector<std::uint8_t> exFatMbr(const ExFatLayout& layout) {
    std::vector<std::uint8_t> sector(layout.sectorSize, 0);
    kivutill::MbrPartitionEntry entry;
    entry.firstChs = exFatChs(layout.startSector);
    entry.type = kMbrTypeExFat;
    entry.lastChs = exFatChs(std::uint64_t{layout.startSector} + layout.numOfSector - 1);
    entry.firstSector = layout.startSector;
    entry.sectorCount = layout.numOfSector;
    entry.writeAsFirstEntry(sector.data());
    return sector;
}

std::vector<std::uint8_t> exFatBootRegion(const ExFatLayout& layout, std::uint32_t serial) {
    const std::size_t s = layout.sectorSize;
    std::vector<std::uint8_t> region(kExFatBootRegionSectors * s, 0);
    std::uint8_t* b = region.data();
    b[0] = 0xEB;
    // Jumps to byte 120, where the boot code area begins; it is filled with halt instructions
    // below.
    b[1] = 0x76;
    b[2] = 0x90;
    putText(b + 3, "EXFAT   ");
    putLe64(b + 64, layout.startSector);
    putLe64(b + 72, layout.numOfSector);
    putLe32(b + 80, layout.fatOffset);
    putLe32(b + 84, layout.fatLength);
    putLe32(b + 88, layout.clusterHeapOffset);
    putLe32(b + 92, layout.clusterCount);
    putLe32(b + 96, kExFatRootCluster);
    putLe32(b + 100, serial);
    putLe16(b + 104, 0x0100);  // revision 1.00; volume flags stay 0
    b[108] = log2Of(layout.sectorSize);
    b[109] = log2Of(layout.sectorsPerCluster());
    b[110] = 1;     // FATs
    b[111] = 0x80;  // drive select
    b[112] = 0xFF;  // percent in use: unknown
    std::fill(b + 120, b + 510, 0xF4);
    putSignature(region, 512);
    // Extended boot sectors carry the mark at the end of the whole sector, unlike the boot
    // sector's fixed 510. Sectors 9 and 10 stay zero.
    for (std::size_t i = 1; i <= 8; ++i) putSignature(region, (i + 1) * s);  // extended boot sectors
    // Covers the first 11 sectors and must come after every other write to them. The twelfth
    // sector repeats the 32-bit value throughout.
    const std::uint32_t checksum = kivutill::exFatData::bootChecksum(b, layout.sectorSize);
    for (std::size_t at = 11 * s; at < 12 * s; at += 4) putLe32(b + at, checksum);
    return region;
}

std::vector<std::uint8_t> exFatFirstFatSector(const ExFatLayout& layout) {
    std::vector<std::uint8_t> s(layout.sectorSize, 0);
    putLe32(s.data(), 0xFFFFFFF8u);
    // Entry 1 is reserved; entries 2 to 4 each end a one-cluster chain for the bitmap, the up-case
    // table and the root directory.
    for (std::size_t entry = 1; entry <= 4; ++entry) putLe32(s.data() + 4 * entry, 0xFFFFFFFFu);
    return s;
}

// Only the leading sectors of the three clusters, each zero-padded to whole sectors, with
// positions counted from the heap start. Their order must match the cluster numbers in the root
// directory entries.
std::vector<ExFatHeapPiece> exFatHeapPieces(const ExFatLayout& layout) {
    const std::uint32_t s = layout.sectorSize;
    auto sectors = [s](std::size_t bytes) { return std::vector<std::uint8_t>((bytes + s - 1) / s * s, 0); };
    std::vector<ExFatHeapPiece> pieces(3);
    pieces[0].bytes = sectors(1);
    pieces[0].bytes[0] = 0x07;  // clusters 2, 3 and 4 in use
    pieces[1].sector = kExFatClusterBytes / s;
    pieces[1].bytes = sectors(kivutill::kExFatUpcaseTable.size());
    std::copy(kivutill::kExFatUpcaseTable.begin(), kivutill::kExFatUpcaseTable.end(), pieces[1].bytes.begin());
    pieces[2].sector = 2 * (kExFatClusterBytes / s);
    // Three 32-byte entries. The zeros after them in the sector mark the end of the directory.
    pieces[2].bytes = sectors(96);
    std::uint8_t* root = pieces[2].bytes.data();
    root[0] = 0x83;  // volume label, no characters
    std::uint8_t* bitmap = root + 32;
    bitmap[0] = 0x81;
    putLe32(bitmap + 20, 2);
    putLe64(bitmap + 24, layout.bitmapBytes());
    std::uint8_t* upcase = root + 64;
    upcase[0] = 0x82;
    putLe32(upcase + 4, kivutill::kExFatUpcaseTableChecksum);
    putLe32(upcase + 20, 3);
    putLe64(upcase + 24, kivutill::kExFatUpcaseTableBytes);
    return pieces;
}

// The copies are not bounds-checked: heapHeadBytes must reach past the root directory piece, which
// starts two clusters in.
std::vector<std::uint8_t> exFatHeapHead(const ExFatLayout& layout) {
    std::vector<std::uint8_t> heap(layout.heapHeadBytes, 0);
    for (const ExFatHeapPiece& piece : exFatHeapPieces(layout))
        std::copy(piece.bytes.begin(), piece.bytes.end(),
                  heap.begin() + static_cast<std::ptrdiff_t>(piece.sector * layout.sectorSize));
    return heap;
}

// Packs the time into the low and the date into the high 16 bits, in DOS layout with two-second
// steps: 10:30:20 gives 0x53CA. The year must lie from 1980 to 2107 to fit its seven bits.
std::uint32_t exFatVolumeSerial(int year, int month, int day, int hours, int minutes, int seconds) {
    return static_cast<std::uint32_t>(seconds / 2) | (static_cast<std::uint32_t>(minutes) << 5) |
           (static_cast<std::uint32_t>(hours) << 11) | (static_cast<std::uint32_t>(day) << 16) |
           (static_cast<std::uint32_t>(month) << 21) | (static_cast<std::uint32_t>(year - 1980) << 25);
}

} // namespace cardfs

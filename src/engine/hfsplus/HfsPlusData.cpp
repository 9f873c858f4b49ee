/*
 * Computes the layout of an empty journaled HFS Plus volume, builds its structures in memory and
 * writes them out as a list of areas. The constructor validates the input, chooses block and node
 * sizes and places the structures back to back from block 1. initData() turns that layout into
 * bytes and registers the areas in m_image, and both Format() overloads replay that list in order.
 * initData() must therefore have returned true before Format() is called. The builders write just
 * the fields that are not zero, so they depend on buffers that start zeroed.
 */
#include "engine/hfsplus/HfsPlusData.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ThrowException.h"
#include "engine/base/UtilityLog.h"
#include "engine/diskimage/FatGeometry.h"

#include <algorithm>
#include <cstring>

namespace kivutill {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint16_t kSignature = 0x482B;        // "H+"
constexpr std::uint16_t kVersion = 4;
constexpr std::uint32_t kUnmounted = 1u << 8;       // cleanly unmounted
constexpr std::uint32_t kJournaled = 1u << 13;
constexpr std::uint32_t kJournaledMountVersion = 0x4846534A;  // "HFSJ"
constexpr std::uint32_t kRootParentID = 1;
constexpr std::uint32_t kRootFolderID = 2;
constexpr std::uint32_t kFirstUserID = 16;
constexpr std::int8_t kLeafNode = -1;
constexpr std::int8_t kHeaderNode = 1;
constexpr std::uint32_t kBigKeys = 2;
constexpr std::uint32_t kVariableIndexKeys = 4;
constexpr std::uint8_t kCaseFolding = 0xCF;
constexpr std::uint16_t kFolderRecord = 1;
constexpr std::uint16_t kFolderThreadRecord = 3;
constexpr std::uint32_t kJournalMagic = 0x4A4E4C78;  // "JNLx"
constexpr std::uint32_t kJournalEndian = 0x12345678;
constexpr std::uint32_t kJournalInFileSystem = 1;
constexpr std::size_t kJournalChecksumBytes = 44;

// Stores big-endian, as HFS Plus does on disk: 0x482B becomes 48 2B. Bits above the low 16 are
// dropped silently, so callers must keep values in range.
void putBe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void putBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void putBe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
// The journal is written in this machine's byte order, which its endian field records.
void putHost32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void putHost64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// Rounds up: 4096 bytes in 4096-byte blocks give 1, 4097 give 2, and 0 bytes give 0.
std::uint32_t blocksFor(std::uint64_t bytes, std::uint32_t blockSize) {
    return static_cast<std::uint32_t>((bytes + blockSize - 1) / blockSize);
}

// A fork of one extent: logical size, clump size, total blocks, the extent (80 bytes).
void putFork(std::uint8_t* p, const HfsPlusData::Extent& e, std::uint32_t blockSize) {
    // The logical size is the whole extent, so a fork has no slack at its end. Bytes 24 to 79, the
    // seven unused extents, are not written and must already be zero.
    putBe64(p, std::uint64_t{e.blockCount} * blockSize);
    putBe32(p + 8, blockSize);
    putBe32(p + 12, e.blockCount);
    putBe32(p + 16, e.startBlock);
    putBe32(p + 20, e.blockCount);
}

// A catalog key: key length, parent, name (UTF-16BE). Answers its bytes.
std::size_t putCatalogKey(std::uint8_t* p, std::uint32_t parent, const std::u16string& name) {
    // The key length leaves out its own two bytes: 4 for the parent, 2 for the name length, 2 for
    // each unit. An empty name gives 6 and a name of 255 units gives 516, the catalog's maximum
    // key length in initData().
    putBe16(p, static_cast<std::uint32_t>(6 + 2 * name.size()));
    putBe32(p + 2, parent);
    putBe16(p + 6, static_cast<std::uint32_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i)
        putBe16(p + 8 + 2 * i, name[i]);
    return 8 + 2 * name.size();
}

} // namespace

HfsPlusData::HfsPlusData(std::uint32_t sectorSize, std::uint64_t volumeBytes, const std::u16string& label,
                         std::int64_t createdUnix, std::int32_t utcOffset, std::uint64_t uuid)
    : m_sectorSize(sectorSize), m_volumeBytes(volumeBytes), m_label(label), m_uuid(uuid) {
    if (!isFatSectorSize(sectorSize))
        refuse("sector size not 512, 1024, 2048 or 4096");
    if (volumeBytes % sectorSize != 0)
        refuse("volume not a whole number of sectors");
    if (label.empty() || label.size() > kMaxLabelCharacters || label.find(u'\0') != std::u16string::npos)
        KIV_THROW_EX(KIV_ERR_VOLUME_LABEL, 3, 30, "Error: Volume Label not usable (%zu units)", label.size());
    // Moves the time to the 1904 epoch, so Unix time 0 becomes 2082844800. Times before 1904 are
    // held at 0 and those past the 32-bit range, in 2040, at the maximum, instead of wrapping
    // round.
    const std::int64_t utc = createdUnix + static_cast<std::int64_t>(kEpochOffset);
    m_createdUtc = static_cast<std::uint32_t>(std::clamp<std::int64_t>(utc, 0, 0xFFFFFFFFll));
    m_createdLocal = static_cast<std::uint32_t>(std::clamp<std::int64_t>(utc + utcOffset, 0, 0xFFFFFFFFll));

    // The block count is 32-bit: larger volumes take larger blocks.
    while (volumeBytes / m_blockSize > 0xFFFFFFFFull && m_blockSize < (1u << 30))
        m_blockSize *= 2;
    // The doubling above keeps the quotient within 32 bits: 16 TiB in 4096-byte blocks would be
    // 2^32, one too many, so blocks become 8192 bytes and the count 2^31. This test catches sizes
    // for which the doubling ran out.
    if (volumeBytes / m_blockSize > 0xFFFFFFFFull)
        refuse("more blocks than the format counts");
    m_totalBlocks = static_cast<std::uint32_t>(volumeBytes / m_blockSize);
    // A node is at least one block, so the node limit caps the block size too. A volume of 2^47
    // bytes (128 TiB) or more would need 64 KiB blocks and is refused here.
    if (m_blockSize > kMaxNodeBytes)
        refuse("blocks larger than a B-tree node may be");
    m_nodeSize = std::max(kNodeBytes, m_blockSize);

    // The structures' sizes grow with the volume: B-trees of 1 to 16 MiB, a journal of 8 to
    // 512 MiB.
    const std::uint64_t treeBytes = std::clamp<std::uint64_t>(volumeBytes / kGiB, 1, 16) * kMiB;
    // Steps of 8 MiB for each full 100 GiB: 250 GiB gives 2 steps, a journal of 16 MiB. The cap of
    // 64 steps is reached at 6400 GiB.
    const std::uint64_t journalBytes = std::clamp<std::uint64_t>(volumeBytes / (100 * kGiB), 1, 64) * 8 * kMiB;
    // The lower bound of two nodes keeps room for the catalog's header node and its leaf.
    const std::uint32_t treeBlocks = blocksFor(std::max<std::uint64_t>(treeBytes, 2ull * m_nodeSize), m_blockSize);
    // Block 0 is kept for the boot blocks and the volume header.
    std::uint32_t next = 1;
    // Hands out consecutive blocks, so the order of the calls is the order on disk. The journal
    // has to stay last: its end is taken as the first free block by initData() and by the volume
    // header.
    auto place = [&](std::uint32_t count) {
        const Extent e{next, count};
        next += count;
        return e;
    };
    // One bit a block, rounded up to bytes and then to blocks: 1 GiB has 262144 blocks, so 32768
    // bytes or 8 blocks.
    m_allocation = place(blocksFor((std::uint64_t{m_totalBlocks} + 7) / 8, m_blockSize));
    m_extents = place(treeBlocks);
    m_catalog = place(treeBlocks);
    m_attributes = place(treeBlocks);
    m_journalInfo = place(1).startBlock;
    m_journal = place(blocksFor(journalBytes, m_blockSize));
    // The used blocks, the last block (the alternate header's) and one free block at least.
    if (std::uint64_t{next} + 2 > m_totalBlocks)
        refuse("too small");
    // A partial block at the end is not counted, and the alternate header may fall into it. With
    // 4096-byte blocks, a tail of 512 bytes leaves the header in the last counted block, while a
    // tail of 2048 bytes puts it beyond the count, where no block must be deducted. The size test
    // above rules out underflow here and in the next line.
    const bool lastBlockHoldsAlternate = (volumeBytes - kVolumeHeaderOffset) / m_blockSize < m_totalBlocks;
    m_freeBlocks = m_totalBlocks - next - (lastBlockHoldsAlternate ? 1 : 0);
}

HfsPlusData::~HfsPlusData() = default;

// Node record offsets, from the node's end backwards: offsets[i] is record i's start, the last
// one the free space's.
void HfsPlusData::putOffsets(std::uint8_t* node, const std::vector<std::uint16_t>& offsets) const {
    // In a 4096-byte node, record 0's offset is at byte 4094, record 1's at 4092, and so on
    // downwards.
    for (std::size_t i = 0; i < offsets.size(); ++i)
        putBe16(node + m_nodeSize - 2 * (i + 1), offsets[i]);
}

void HfsPlusData::refuse(const char* why) const {
    // The particular reason goes to the log alone; the exception text is the same for each refusal
    // made here.
    logOut().error(1, "HFS Plus layout refused: %s (sectorSize=%u bytes=%llu)", why, m_sectorSize,
                   static_cast<unsigned long long>(m_volumeBytes));
    KIV_THROW_EX(KIV_ERR_NO_MEMORY, 3, 30, "Error: Parameter Error");
}

std::uint32_t HfsPlusData::journalChecksum(const std::uint8_t* header, std::size_t bytes) {
    // Each step shifts the sum left by 8 and XORs it with the sum plus the next byte; the result
    // is complemented at the end. A single byte 1 gives 1, hence 0xFFFFFFFE. The shift works on an
    // unsigned copy because the sum can turn negative.
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        sum = static_cast<std::int32_t>((static_cast<std::uint32_t>(sum) << 8) ^
                                        static_cast<std::uint32_t>(sum + header[i]));
    return ~static_cast<std::uint32_t>(sum);
}

// Fills both the primary and the alternate header, which keeps the two identical. The caller
// passes the start of a zeroed 512-byte header, and fields not set here stay zero.
void HfsPlusData::makeVolumeHeader(std::uint8_t* h) const {
    putBe16(h, kSignature);
    putBe16(h + 2, kVersion);
    // The unmounted bit tells a reader that the volume is consistent and needs no check before
    // mounting.
    putBe32(h + 4, kUnmounted | kJournaled);
    putBe32(h + 8, kJournaledMountVersion);
    putBe32(h + 12, m_journalInfo);
    putBe32(h + 16, m_createdLocal);  // creation date: local time
    putBe32(h + 20, m_createdUtc);    // modification
    putBe32(h + 24, 0);               // backup: never
    putBe32(h + 28, m_createdUtc);    // checked
    putBe32(h + 32, 0);               // files
    putBe32(h + 36, 0);               // folders (the root is not counted)
    putBe32(h + 40, m_blockSize);
    putBe32(h + 44, m_totalBlocks);
    putBe32(h + 48, m_freeBlocks);
    // The first block after the journal, which is the first free one.
    putBe32(h + 52, m_journal.startBlock + m_journal.blockCount);  // next allocation
    putBe32(h + 56, 65536);                                         // resource fork clump
    putBe32(h + 60, 65536);                                         // data fork clump
    // Catalog IDs below 16 are reserved by the format, so the first file or folder made later gets
    // 16.
    putBe32(h + 64, kFirstUserID);
    putBe32(h + 68, 1);      // write count
    putBe64(h + 72, 1);      // encodings: Mac Roman
    putBe64(h + 80 + 24, m_uuid);  // Finder information words 6 and 7: the volume identifier
    // Fork records are 80 bytes each, hence the steps from 112. The fifth, at 432, belongs to the
    // startup file and stays zero because there is none.
    putFork(h + 112, m_allocation, m_blockSize);
    putFork(h + 192, m_extents, m_blockSize);
    putFork(h + 272, m_catalog, m_blockSize);
    putFork(h + 352, m_attributes, m_blockSize);
}

void HfsPlusData::makeBTreeHeader(std::uint8_t* node, std::uint32_t totalNodes, std::uint32_t usedNodes,
                                  std::uint16_t maxKeyLength, std::uint8_t keyCompareType, bool withRoot,
                                  std::uint32_t leafRecords) const {
    // The node's first 8 bytes, its links to the next and previous node, stay zero: one header
    // node holds the whole map.
    node[8] = static_cast<std::uint8_t>(kHeaderNode);
    putBe16(node + 10, 3);  // header, user data and map records
    std::uint8_t* h = node + 14;
    putBe16(h, withRoot ? 1 : 0);           // depth
    // With a root, node 1 is the root and also the first and last leaf, so the caller must put the
    // leaf directly after the header node. Without one, depth and root 0 mean an empty tree.
    putBe32(h + 2, withRoot ? 1 : 0);       // root node
    putBe32(h + 6, leafRecords);
    putBe32(h + 10, withRoot ? 1 : 0);      // first leaf
    putBe32(h + 14, withRoot ? 1 : 0);      // last leaf
    putBe16(h + 18, m_nodeSize);
    putBe16(h + 20, maxKeyLength);
    putBe32(h + 22, totalNodes);
    putBe32(h + 26, totalNodes - usedNodes);
    putBe32(h + 32, m_nodeSize);  // clump size
    h[36] = 0;                                           // HFS Plus B-tree
    h[37] = keyCompareType;
    // The extents tree's keys have a fixed length of 10, so it goes without the variable-key flag;
    // the catalog (516) and the attributes tree (266) get it.
    putBe32(h + 38, kBigKeys | (maxKeyLength > 10 ? kVariableIndexKeys : 0));
    // The map record: one bit a node, the used nodes first.
    const std::uint16_t mapStart = 14 + 106 + 128;
    // The map starts at byte 248. In a 4096-byte node it runs to byte 4088, which is 3840 bytes or
    // 30720 bits, while a 16 MiB tree has 4096 nodes, so no further map node is needed. Two used
    // nodes make the first byte 0xC0.
    std::uint8_t* map = node + mapStart;
    for (std::uint32_t n = 0; n < usedNodes; ++n)
        map[n / 8] |= static_cast<std::uint8_t>(0x80u >> (n % 8));
    // Four offsets of 2 bytes end the node. The last one equals the start of this table, so the
    // map takes all remaining room and the free space is empty.
    putOffsets(node, {14, 14 + 106, mapStart, static_cast<std::uint16_t>(m_nodeSize - 2 * 4)});
}

// Records must be in key order: the folder under parent 1 comes before its thread under parent 2.
// Both fit the smallest node: with a label of 255 units they end at byte 1148, far below the
// offsets at the end of 4096 bytes.
void HfsPlusData::makeCatalogLeaf(std::uint8_t* node) const {
    node[8] = static_cast<std::uint8_t>(kLeafNode);
    node[9] = 1;  // height
    putBe16(node + 10, 2);
    // The root folder, keyed by its parent and its name (the volume's name).
    std::size_t at = 14;
    const auto folder = static_cast<std::uint16_t>(at);
    at += putCatalogKey(node + at, kRootParentID, m_label);
    std::uint8_t* f = node + at;
    putBe16(f, kFolderRecord);
    putBe32(f + 8, kRootFolderID);
    for (int date = 0; date < 4; ++date)  // created, content, attributes, accessed
        putBe32(f + 12 + 4 * date, m_createdUtc);
    // The permissions start at byte 32 of the folder record, and the mode is 10 bytes into them.
    putBe16(f + 32 + 10, 0040755);  // a directory, rwxr-xr-x
    // A folder record has a fixed size of 88 bytes; the fields not set above, such as the item
    // count, stay zero.
    at += 88;
    // Its thread, keyed by the folder's own ID and no name.
    const auto thread = static_cast<std::uint16_t>(at);
    at += putCatalogKey(node + at, kRootFolderID, u"");
    std::uint8_t* t = node + at;
    putBe16(t, kFolderThreadRecord);
    // The thread gives the parent and the name, which together form the key of the folder record,
    // so a folder known by its ID alone can be found.
    putBe32(t + 4, kRootParentID);
    putBe16(t + 8, static_cast<std::uint32_t>(m_label.size()));
    for (std::size_t i = 0; i < m_label.size(); ++i)
        putBe16(t + 10 + 2 * i, m_label[i]);
    at += 10 + 2 * m_label.size();
    // The third offset is where the free space begins, right after the thread record.
    putOffsets(node, {folder, thread, static_cast<std::uint16_t>(at)});
}

void HfsPlusData::makeJournal() {
    std::uint8_t* info = m_journalInfoBlock.get();
    putBe32(info, kJournalInFileSystem);
    // Place and size are in bytes from the start of the volume, not in blocks. This block is
    // big-endian like the rest of the volume, unlike the journal header below.
    putBe64(info + 36, std::uint64_t{m_journal.startBlock} * m_blockSize);
    putBe64(info + 44, std::uint64_t{m_journal.blockCount} * m_blockSize);

    // An empty journal: its start and end both just after the header.
    std::uint8_t* j = m_journalHeader.get();
    // The header takes one sector, so the first transaction would start at the second sector of
    // the journal.
    const std::uint32_t headerBytes = m_sectorSize;
    putHost32(j, kJournalMagic);
    putHost32(j + 4, kJournalEndian);
    putHost64(j + 8, headerBytes);
    putHost64(j + 16, headerBytes);
    putHost64(j + 24, std::uint64_t{m_journal.blockCount} * m_blockSize);
    putHost32(j + 32, std::max<std::uint32_t>(4096, m_sectorSize));  // block list header
    putHost32(j + 40, headerBytes);
    // Written last, out of field order: the sum covers bytes 0 to 43, including the field at 40,
    // and needs its own field at 36 still zero.
    putHost32(j + 36, journalChecksum(j, kJournalChecksumBytes));
}

void HfsPlusData::markUsed(const Extent& e) {
    std::uint8_t* bits = m_bitmap.get();
    // The highest bit stands for the lowest block: block 10 is bit 0x20 of byte 1. Bits are only
    // ever set, so marking a block twice does no harm.
    for (std::uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b)
        bits[b / 8] |= static_cast<std::uint8_t>(0x80u >> (b % 8));
}

bool HfsPlusData::initData() {
    const std::uint32_t s = m_sectorSize;
    const std::uint32_t b = m_blockSize;
    const std::uint32_t sectorsPerBlock = b / s;
    // Drops the areas of an earlier call, so that a repeated call does not list them twice.
    m_image.clear();
    // The last 1024 bytes are two sectors of 512 or one of 1024. Larger sectors divide to 0 and
    // are raised to one.
    const std::uint32_t alternateSectors = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kVolumeHeaderOffset / s));
    // The catalog and attributes files are not compared because they have the same block count as
    // the extents file.
    const std::uint32_t largest = std::max({m_allocation.blockCount, m_extents.blockCount, m_journal.blockCount});
    m_header = allocateSectors(sectorsPerBlock, s);
    m_alternate = allocateSectors(alternateSectors, s);
    m_bitmap = allocateSectors(std::uint64_t{m_allocation.blockCount} * sectorsPerBlock, s);
    m_extentsTree = allocateSectors(std::uint64_t{m_extents.blockCount} * sectorsPerBlock, s);
    m_catalogTree = allocateSectors(std::uint64_t{m_catalog.blockCount} * sectorsPerBlock, s);
    m_attributesTree = allocateSectors(std::uint64_t{m_attributes.blockCount} * sectorsPerBlock, s);
    m_journalInfoBlock = allocateSectors(sectorsPerBlock, s);
    m_journalHeader = allocateSectors(sectorsPerBlock, s);
    m_zeros = allocateSectors(std::uint64_t{largest} * sectorsPerBlock, s);
    if (!m_header || !m_alternate || !m_bitmap || !m_extentsTree || !m_catalogTree || !m_attributesTree ||
        !m_journalInfoBlock || !m_journalHeader || !m_zeros) {
        logOut().error(1, "HFS Plus image: not enough memory (%u blocks of %u bytes)", m_totalBlocks, b);
        return false;
    }

    // Allocation: block 0, every structure, the alternate header's block.
    const std::uint32_t firstFree = m_journal.startBlock + m_journal.blockCount;
    // The structures lie back to back from block 1, so one range covers them together with block
    // 0.
    markUsed({0, firstFree});
    const std::uint64_t alternateAt = m_volumeBytes - kVolumeHeaderOffset;
    const std::uint64_t alternateBlock = alternateAt / b;
    // If the alternate header lies in the uncounted tail, it has no bit in the bitmap and nothing
    // is marked, in line with the free count from the constructor.
    if (alternateBlock < m_totalBlocks)
        markUsed({static_cast<std::uint32_t>(alternateBlock), 1});
    // Comes to 1, since a node is as large as a block: blocks start at 4096 bytes, the smallest
    // node, and both grow together.
    const std::uint32_t nodesPerBlock = b / m_nodeSize;
    makeBTreeHeader(m_extentsTree.get(), m_extents.blockCount * nodesPerBlock, 1, 10, 0, false, 0);
    // Two nodes are used, the header and the leaf, and the leaf holds two records. The leaf built
    // next has to go into node 1, as the header says.
    makeBTreeHeader(m_catalogTree.get(), m_catalog.blockCount * nodesPerBlock, 2, 516, kCaseFolding, true, 2);
    makeCatalogLeaf(m_catalogTree.get() + m_nodeSize);
    makeBTreeHeader(m_attributesTree.get(), m_attributes.blockCount * nodesPerBlock, 1, 266, 0, false, 0);
    makeJournal();
    makeVolumeHeader(m_header.get() + kVolumeHeaderOffset);
    // The alternate header need not start on a sector boundary: its offset in the buffer is 0 with
    // 512-byte sectors, 1024 with 2048 and 3072 with 4096.
    makeVolumeHeader(m_alternate.get() + (alternateAt % s));

    // Widened before multiplying, because the sector number of a high block can exceed 32 bits.
    auto sectorOf = [&](std::uint32_t block) { return std::uint64_t{block} * sectorsPerBlock; };
    auto sectorsOf = [&](const Extent& e) { return e.blockCount * sectorsPerBlock; };
    const std::uint32_t nodeSectors = std::max<std::uint32_t>(1, m_nodeSize / s);
    // The bitmap's bytes of the used blocks at the start and of the alternate header's block.
    const std::uint64_t headBytes = (firstFree + 7) / 8;
    // The runs name the sectors that hold data; the rest of the area is zero. For 1 GiB and
    // 512-byte sectors, 2826 used blocks take 354 bytes, so one sector.
    std::vector<FatDataRun> bitmapRuns = {{0, static_cast<std::uint32_t>((headBytes + s - 1) / s)}};
    if (alternateBlock < m_totalBlocks) {
        const std::uint64_t sector = alternateBlock / 8 / s;
        // A second run is needed only when the bit lies beyond the first, or its sector would be
        // listed twice. In the 1 GiB case, block 262143 is in byte 32767, so sector 63 is added.
        if (sector >= bitmapRuns[0].count)
            bitmapRuns.push_back({sector, 1});
    }
    m_image.add(AREA_ALLOCATION, "allocation file", sectorOf(m_allocation.startBlock), sectorsOf(m_allocation),
                m_bitmap.get(), bitmapRuns);
    m_image.add(AREA_EXTENTS, "extents overflow file", sectorOf(m_extents.startBlock), sectorsOf(m_extents),
                m_extentsTree.get(), {{0, nodeSectors}});
    m_image.add(AREA_CATALOG, "catalog file", sectorOf(m_catalog.startBlock), sectorsOf(m_catalog),
                m_catalogTree.get(), {{0, 2 * nodeSectors}});
    m_image.add(AREA_ATTRIBUTES, "attributes file", sectorOf(m_attributes.startBlock), sectorsOf(m_attributes),
                m_attributesTree.get(), {{0, nodeSectors}});
    m_image.add(AREA_JOURNAL_INFO, "journal info block", sectorOf(m_journalInfo), sectorsPerBlock,
                m_journalInfoBlock.get(), {{0, 1}});
    // No data runs, so the whole journal is zero. It must come before the journal header added
    // next, which covers its first sector and would otherwise be wiped.
    m_image.add(AREA_JOURNAL, "journal", sectorOf(m_journal.startBlock), sectorsOf(m_journal), m_zeros.get(), {});
    // The journal's header over the zeroed journal (its buffer is the first block only).
    m_image.add(AREA_JOURNAL, "journal header", sectorOf(m_journal.startBlock), 1, m_journalHeader.get(), {{0, 1}});
    m_image.add(AREA_ALTERNATE_HEADER, "alternate volume header", alternateAt / s, alternateSectors,
                m_alternate.get(), {{0, alternateSectors}});
    // Block 0 last: the boot blocks (zero) and the volume header.
    const auto headerFirst = static_cast<std::uint32_t>(kVolumeHeaderOffset / s);
    // Rounded up to whole sectors: the header is sector 2 with 512-byte sectors, sector 1 with
    // 1024, and sector 0 with 2048 or 4096.
    const auto headerEnd = static_cast<std::uint32_t>((kVolumeHeaderOffset + 512 + s - 1) / s);
    m_image.add(AREA_HEADER, "volume header", 0, sectorsPerBlock, m_header.get(),
                {{headerFirst, headerEnd - headerFirst}});
    return true;
}

// Reads the built image without changing it, so one initData() can serve several writes.
void HfsPlusData::Format(const AreaSink& sink) const {
    // Transfers of one allocation block.
    m_image.write(sink, m_sectorSize, m_blockSize / m_sectorSize);
}

void HfsPlusData::Format(DriveCtrl& drive) const { m_image.write(drive, m_sectorSize, m_blockSize / m_sectorSize); }

} // namespace kivutill

/*
 * Reads an HFS Plus volume through the caller's read function and gathers what does not fit
 * together as text in a Report, without throwing. Checker::run() first settles the volume header
 * and block size that the later arithmetic rests on, then records the extents in use (headers,
 * special files, journal) in m_used, and after that compares the allocation bitmap with them. The
 * order is binding: a mark() made after checkBitmap() would go unseen, and checkCatalogRoot()
 * needs the node size that checkTree() stores for the catalog. A finding ends a step where later
 * reads would depend on the bad value; otherwise checking goes on, so one run can report several
 * problems.
 */
#include "engine/hfsplus/HfsPlusReader.h"

#include "engine/hfsplus/HfsPlusData.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kivutill {

namespace {

// HFS Plus stores its numbers big-endian. Putting them together byte by byte gives the same value
// on any host and at any alignment.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// One special file as the volume header describes it. The name goes into problem texts and is not
// copied, so it has to outlive the Fork; run() passes literals.
struct Fork {
    const char* name;
    std::uint64_t logicalSize = 0;
    std::uint32_t totalBlocks = 0;
    std::vector<HfsPlusData::Extent> extents;
};

// Decodes one 80-byte fork record: size at 0, block count at 12, eight extents of 8 bytes from 16
// on. The records in the header lie 80 bytes apart (112, 192, 272, 352), and the last ends at 432,
// inside the 512 bytes read.
Fork readFork(const char* name, const std::uint8_t* p) {
    Fork f{name};
    f.logicalSize = be64(p);
    f.totalBlocks = be32(p + 12);
    for (int i = 0; i < 8; ++i) {
        const HfsPlusData::Extent e{be32(p + 16 + 8 * i), be32(p + 20 + 8 * i)};
        // Empty slots are dropped, so an empty list means a file without blocks. Blocks mapped
        // outside these eight slots are not seen here and show up in run() as a sum that differs
        // from totalBlocks.
        if (e.blockCount != 0) f.extents.push_back(e);
    }
    return f;
}

// State for a single pass over one volume. m_used only grows, so a second run() on the same object
// would report the first run's blocks as used twice.
class Checker {
public:
    Checker(const HfsPlusReader::ReadBytes& read, std::uint64_t volumeBytes, HfsPlusReader::Report& r)
        : m_read(read), m_volumeBytes(volumeBytes), m_r(r) {}

    void run() {
        std::vector<std::uint8_t> vh(512), alt(512);
        // The alternate copy lies as far from the volume's end as the header lies from its start.
        // The subtraction cannot wrap, because check() has already turned away volumes shorter
        // than twice that offset.
        if (!read(HfsPlusData::kVolumeHeaderOffset, vh) ||
            !read(m_volumeBytes - HfsPlusData::kVolumeHeaderOffset, alt))
            return;
        // Without the signature and version no later field has a known meaning, so this ends the
        // run. A differing alternate copy is only noted, and the main header is used from there
        // on.
        if (be16(&vh[0]) != 0x482B || be16(&vh[2]) != 4) return problem("no HFS Plus volume header");
        if (vh != alt) problem("the alternate volume header differs from the volume header");
        const std::uint32_t attributes = be32(&vh[4]);
        m_r.journaled = (attributes & (1u << 13)) != 0;
        if (!(attributes & (1u << 8))) problem("volume not marked unmounted");
        if (m_r.journaled && be32(&vh[8]) != 0x4846534A) problem("journaled volume without the journaled mount version");
        m_r.blockSize = be32(&vh[40]);
        m_r.totalBlocks = be32(&vh[44]);
        m_r.freeBlocks = be32(&vh[48]);
        const std::uint32_t b = m_r.blockSize;
        // The divisions by b below rely on this test, which also rules out zero. The report fields
        // are already filled at this point and keep the rejected values.
        if (b < 512 || !std::has_single_bit(b)) return problem("block size not a power of two of 512 or more");
        // Two 32-bit factors fit a 64-bit product, so a huge block count cannot wrap round to a
        // small size and pass.
        if (std::uint64_t{m_r.totalBlocks} * b > m_volumeBytes) return problem("more blocks than the volume holds");
        if (be32(&vh[64]) < 16) problem("next catalog ID below the first user ID");

        mark("volume header block", {0, 1});
        const std::uint64_t alternateBlock = (m_volumeBytes - HfsPlusData::kVolumeHeaderOffset) / b;
        // The alternate header can lie in a tail too short to be a block. With 4096-byte blocks,
        // 100 blocks and 2048 bytes more, it starts in block 100, one past the last, and has no
        // bit in the bitmap to mark.
        if (alternateBlock < m_r.totalBlocks) mark("alternate volume header block", {static_cast<std::uint32_t>(alternateBlock), 1});
        // The order is used by index below: 0 allocation, 1 extents, 2 catalog, 3 attributes.
        const Fork forks[] = {readFork("allocation file", &vh[112]), readFork("extents file", &vh[192]),
                              readFork("catalog file", &vh[272]), readFork("attributes file", &vh[352])};
        for (const Fork& f : forks) {
            // 64 bits wide, so eight 32-bit counts add up without wrapping and a false sum cannot
            // match totalBlocks.
            std::uint64_t blocks = 0;
            for (const auto& e : f.extents) {
                mark(f.name, e);
                blocks += e.blockCount;
            }
            if (blocks != f.totalBlocks) problem(std::string(f.name) + ": extents do not add up to its blocks");
            // Blocks it takes, counted without multiplying (8 extents of 2^32 blocks of 2^31 bytes
            // would not fit 64 bits).
            if (f.logicalSize / b + (f.logicalSize % b != 0 ? 1 : 0) > blocks)
                problem(std::string(f.name) + ": logical size beyond its blocks");
        }
        if (forks[0].logicalSize * 8 < m_r.totalBlocks) problem("allocation file shorter than one bit a block");
        // Has to come before checkBitmap(), because it marks the info block and the journal;
        // otherwise their bits would be reported as marked but unused.
        if (m_r.journaled) checkJournal(be32(&vh[12]));
        checkBitmap(forks[0]);
        // The last argument is the number of leaf records expected: none in the extents and
        // attributes trees, two in the catalog for the root folder and its thread.
        checkTree(forks[1], "extents", 0);
        checkTree(forks[2], "catalog", 2);
        // A volume may have no attributes file, so a fork without extents is not a problem here.
        if (!forks[3].extents.empty()) checkTree(forks[3], "attributes", 0);
        checkCatalogRoot(forks[2]);
    }

private:
    // Reads only inside the volume: offsets come from the volume and may be anything.
    bool read(std::uint64_t offset, std::vector<std::uint8_t>& out) {
        // The offset is tested first so that the subtraction cannot wrap, and the length is
        // compared with what remains, because offset plus length could overflow. m_read is called
        // only for ranges inside the volume.
        if (offset > m_volumeBytes || out.size() > m_volumeBytes - offset || !m_read(offset, out.size(), out.data())) {
            problem("cannot read " + std::to_string(out.size()) + " bytes at " + std::to_string(offset));
            return false;
        }
        return true;
    }
    void problem(const std::string& text) { m_r.problems.push_back(text); }

    // Records an extent after testing it against the volume's end and the extents recorded so far.
    // Ranges are half open: blocks 10 to 14 end at 15, so an extent starting at 15 passes and one
    // starting at 14 collides. A refused extent is not recorded, so checkBitmap() may report its
    // blocks again.
    void mark(const std::string& what, const HfsPlusData::Extent& e) {
        const std::uint64_t end = std::uint64_t{e.startBlock} + e.blockCount;
        if (end > m_r.totalBlocks) return problem(what + ": beyond the volume");
        for (const auto& other : m_used)
            if (e.startBlock < std::uint64_t{other.startBlock} + other.blockCount && other.startBlock < end)
                return problem(what + ": blocks used twice");
        m_used.push_back(e);
    }

    // Byte offset of byte pos of fork f (its extents in order).
    std::uint64_t forkOffset(const Fork& f, std::uint64_t pos) const {
        // Takes whole extents off pos until it falls inside one. With 4096-byte blocks and extents
        // {10, 2} and {50, 4}, byte 9000 lies past the first 8192, leaves 808 and gives 50 * 4096
        // + 808 = 205608.
        for (const auto& e : f.extents) {
            const std::uint64_t len = std::uint64_t{e.blockCount} * m_r.blockSize;
            if (pos < len) return std::uint64_t{e.startBlock} * m_r.blockSize + pos;
            pos -= len;
        }
        // No bytes remain at this offset, so read() refuses any non-empty request for it and
        // records the problem; callers need no test of their own.
        return m_volumeBytes;  // unreadable
    }

    // Checks the info block, then the journal it points to. Offset and size are stored in the
    // report before they are tested, so they may be set even when a problem follows.
    void checkJournal(std::uint32_t infoBlock) {
        mark("journal info block", {infoBlock, 1});
        std::vector<std::uint8_t> info(180);
        if (!read(std::uint64_t{infoBlock} * m_r.blockSize, info)) return;
        if (!(be32(&info[0]) & 1)) return problem("journal not inside the volume");
        m_r.journalOffset = be64(&info[36]);
        m_r.journalBytes = be64(&info[44]);
        const std::uint32_t b = m_r.blockSize;
        if (m_r.journalOffset % b || m_r.journalBytes % b || m_r.journalBytes == 0)
            return problem("journal not on whole blocks");
        // Both from the info block: bounded before they are narrowed to block numbers.
        if (m_r.journalOffset / b + m_r.journalBytes / b > m_r.totalBlocks) return problem("journal: beyond the volume");
        // With b at least 512 each quotient is below 2^56, so the sum tested above could not wrap.
        // Having passed, both numbers fit 32 bits and the casts lose nothing.
        mark("journal", {static_cast<std::uint32_t>(m_r.journalOffset / b), static_cast<std::uint32_t>(m_r.journalBytes / b)});
        std::vector<std::uint8_t> j(48);
        if (!read(m_r.journalOffset, j)) return;
        // Unlike the rest of the volume, the journal header is in the byte order of the machine
        // that wrote it. The fields are therefore copied in host order and the magic shows whether
        // to swap; the endian field has to agree, reading 0x78563412 where 0x12345678 was written
        // in the other order.
        std::uint32_t magic = 0, endian = 0;
        std::memcpy(&magic, &j[0], 4);
        std::memcpy(&endian, &j[4], 4);
        const bool swapped = magic == 0x784C4E4A;
        if ((magic != 0x4A4E4C78 && !swapped) || endian != (swapped ? 0x78563412u : 0x12345678u))
            return problem("no journal header");
        auto host64 = [&](std::size_t at) {
            std::uint64_t v = 0;
            std::memcpy(&v, &j[at], 8);
            return swapped ? __builtin_bswap64(v) : v;
        };
        auto host32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            std::memcpy(&v, &j[at], 4);
            return swapped ? __builtin_bswap32(v) : v;
        };
        // Equal start and end offsets mean that no transaction waits to be replayed.
        if (host64(8) != host64(16)) problem("journal not empty");
        if (host64(24) != m_r.journalBytes) problem("journal header size differs from the info block's");
        if (host32(40) == 0 || host64(8) < host32(40)) problem("journal start inside its header");
        // The checksum covers the first 44 bytes with its own field, bytes 36 to 39, taken as
        // zero. It runs over the bytes as stored, not swapped; only the stored result goes through
        // host32().
        std::vector<std::uint8_t> copy(j.begin(), j.begin() + 44);
        std::memset(&copy[36], 0, 4);
        if (HfsPlusData::journalChecksum(copy.data(), copy.size()) != host32(36)) problem("journal header checksum");
    }

    // Compares the bitmap, a chunk at a time, with the bits the marked extents give.
    void checkBitmap(const Fork& f) {
        const std::uint64_t total = m_r.totalBlocks;
        // Rounded up to whole bytes: 1001 blocks need 126.
        const std::uint64_t bytes = (total + 7) / 8;
        std::vector<std::uint8_t> part, expected;
        std::uint64_t set = 0;
        for (std::uint64_t pos = 0; pos < bytes; pos += kChunk) {
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - pos));
            part.assign(len, 0);
            if (!read(forkOffset(f, pos), part)) return;
            expected.assign(len, 0);
            // The chunk covers blocks first up to, not including, last. As first is a multiple of
            // 8, k % 8 is also the bit's place within its byte.
            const std::uint64_t first = pos * 8;
            const std::uint64_t last = std::min(total, (pos + len) * 8);
            for (const auto& e : m_used) {
                const std::uint64_t from = std::max<std::uint64_t>(first, e.startBlock);
                const std::uint64_t to = std::min<std::uint64_t>(last, std::uint64_t{e.startBlock} + e.blockCount);
                // An extent outside this chunk gives from >= to, and the loop does nothing.
                for (std::uint64_t k = from; k < to; ++k)
                    expected[(k - first) / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
            }
            // Bits past the last block are not looked at.
            for (std::uint64_t k = last; k < (pos + len) * 8; ++k) {
                // With 1001 blocks the last byte holds blocks 1000 to 1007, and 1001 to 1007 are
                // cleared. Left set, they would count as used blocks and differ from the expected
                // byte.
                const auto mask = static_cast<std::uint8_t>(0x80u >> (k % 8));
                part[(k - first) / 8] &= static_cast<std::uint8_t>(~mask);
            }
            for (std::size_t i = 0; i < len; ++i) {
                // Counted before equal bytes are skipped, since the free block check at the end
                // needs the set bits of the whole bitmap.
                set += static_cast<std::uint64_t>(std::popcount(part[i]));
                if (part[i] == expected[i]) continue;
                for (int bit = 0; bit < 8; ++bit) {
                    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> bit);
                    if ((part[i] & mask) == (expected[i] & mask)) continue;
                    // The highest bit stands for the lowest block: byte 2 with mask 0x10 is bit 3,
                    // block 19.
                    const std::uint64_t block = (pos + i) * 8 + static_cast<std::uint64_t>(bit);
                    problem("bitmap: block " + std::to_string(block) +
                            ((part[i] & mask) ? " marked but unused" : " used but free"));
                    // One wrong extent could yield a message for each of its blocks. The limit
                    // counts the whole report, earlier problems included, and stopping here also
                    // skips the free block comparison.
                    if (m_r.problems.size() > 20) return;
                }
            }
        }
        if (total - set != m_r.freeBlocks) problem("free block count differs from the bitmap's");
    }

    // Bounds memory on large volumes: 1 MiB of bitmap describes 8388608 blocks.
    static constexpr std::uint64_t kChunk = 1u << 20;

    void checkTree(const Fork& f, const std::string& name, std::uint32_t expectedLeafRecords) {
        // The node size is stored inside the node itself, so the first 512 bytes are read to learn
        // it and the whole node is read afterwards.
        std::vector<std::uint8_t> head(512);
        if (!read(forkOffset(f, 0), head)) return;
        // The header record begins at byte 14, behind the node descriptor, and keeps the node size
        // at its byte 18.
        const std::uint16_t size = be16(&head[14 + 18]);
        if (size < 512 || size > HfsPlusData::kMaxNodeBytes || !std::has_single_bit(size))
            return problem(name + ": node size " + std::to_string(size));
        // Set only once the size has passed. It stays 0 otherwise, which makes checkCatalogRoot()
        // return at once.
        if (name == "catalog") m_catalogNodeSize = size;
        std::vector<std::uint8_t> node(size);
        if (!read(forkOffset(f, 0), node)) return;
        if (static_cast<std::int8_t>(node[8]) != 1 || be16(&node[10]) != 3) return problem(name + ": no header node");
        const std::uint8_t* h = &node[14];
        const std::uint16_t nodeSize = size;
        const std::uint32_t total = be32(h + 22);
        if (std::uint64_t{total} * nodeSize != f.logicalSize) problem(name + ": node count differs from the file's size");
        if (be32(h + 6) != expectedLeafRecords) problem(name + ": leaf records");
        // Record offsets grow backwards from the node's end, two bytes each: header record, user
        // data record, map record, then the start of the free space.
        const std::uint16_t mapStart = be16(&node[nodeSize - 6]);
        const std::uint16_t freeStart = be16(&node[nodeSize - 8]);
        // Bytes 14, 120 and 248 are where the three records must begin. The free space has to
        // start after the map and before the four offsets, which keeps the map bytes read below
        // inside the node.
        if (be16(&node[nodeSize - 2]) != 14 || be16(&node[nodeSize - 4]) != 120 || mapStart != 248 || freeStart <= mapStart ||
            freeStart > nodeSize - 8)
            return problem(name + ": header node record offsets");
        std::uint32_t used = 0;
        // Also bounded by the map's length, because total comes from the volume and could lead
        // past the node. Bits run from the highest down, as in the allocation bitmap.
        for (std::uint32_t n = 0; n < total && n / 8 < static_cast<std::uint32_t>(freeStart - mapStart); ++n)
            used += (node[mapStart + n / 8] & (0x80 >> (n % 8))) ? 1u : 0u;
        if (total - used != be32(h + 26)) problem(name + ": free node count differs from the map");
        // A tree with records must consist of one leaf: depth 1, with node 1 as root, first leaf
        // and last leaf. checkCatalogRoot() relies on this when it reads node 1.
        if (expectedLeafRecords != 0 && (be16(h) != 1 || be32(h + 2) != 1 || be32(h + 10) != 1 || be32(h + 14) != 1))
            problem(name + ": root and leaf nodes");
    }

    // The catalog's root leaf: the root folder's key and record, then its thread's key and record.
    // Every length in it comes from the volume: each is bounded by the node before a byte
    // behind it is read.
    void checkCatalogRoot(const Fork& f) {
        if (m_catalogNodeSize == 0) return;
        std::vector<std::uint8_t> node(m_catalogNodeSize);
        // Node 1 follows the header node, so it starts one node size into the file.
        if (!read(forkOffset(f, m_catalogNodeSize), node)) return;
        if (static_cast<std::int8_t>(node[8]) != -1 || be16(&node[10]) != 2) return problem("catalog: no root leaf of two records");
        // The records end where the node's offsets begin: those of the two records and of the free space.
        const std::size_t recordsEnd = m_catalogNodeSize - 6;
        const std::size_t folder = be16(&node[m_catalogNodeSize - 2]);
        const std::size_t thread = be16(&node[m_catalogNodeSize - 4]);
        // A key: key length, parent ID, name length, the name's UTF-16 units.
        constexpr std::size_t kRootKeyHeadBytes = 8;
        constexpr std::size_t kRootFolderRecordBytes = 88;
        constexpr std::size_t kRootThreadHeadBytes = 10;  // record type, reserved, parent ID, name length
        // Since folder lies before thread, this bound covers the fixed head of both keys, and the
        // fields at k can be read without another test.
        if (folder != 14 || thread <= folder || thread + kRootKeyHeadBytes + kRootThreadHeadBytes > recordsEnd)
            return problem("catalog: record offsets");
        const std::uint8_t* k = &node[folder];
        const std::size_t nameLength = be16(k + 6);
        // The key length counts what follows it: parent ID, name length and name. A label of 4
        // units gives 6 + 8 = 14.
        if (nameLength > HfsPlusData::kMaxLabelCharacters || be16(k) != 6 + 2 * nameLength || be32(k + 2) != 1)
            return problem("catalog: root folder key");
        // For that label the record starts at 14 + 8 + 8 = 30 and its 88 bytes end at 118, where
        // the thread has to begin.
        const std::size_t record = folder + kRootKeyHeadBytes + 2 * nameLength;
        if (record + kRootFolderRecordBytes > recordsEnd) return problem("catalog: root folder record beyond its node");
        // The label is taken as stored, in UTF-16 units, and stays in the report even if the
        // records after it turn out wrong.
        for (std::size_t i = 0; i < nameLength; ++i) m_r.label.push_back(static_cast<char16_t>(be16(k + 8 + 2 * i)));
        const std::uint8_t* rec = &node[record];
        if (be16(rec) != 1 || be32(rec + 8) != 2 || be32(rec + 4) != 0) problem("catalog: root folder record");
        if (record + kRootFolderRecordBytes != thread) problem("catalog: thread not after the folder");
        const std::uint8_t* t = &node[thread];
        if (be16(t) != 6 || be32(t + 2) != 2 || be16(t + 6) != 0) return problem("catalog: thread key");
        const std::uint8_t* td = t + kRootKeyHeadBytes;
        // The order of the tests matters: the name length must equal the key's, then the name must
        // end inside the node, and only then are its bytes compared.
        if (be16(td) != 3 || be32(td + 4) != 1 || be16(td + 8) != nameLength ||
            thread + kRootKeyHeadBytes + kRootThreadHeadBytes + 2 * nameLength > recordsEnd ||
            std::memcmp(td + kRootThreadHeadBytes, k + 8, 2 * nameLength) != 0)
            problem("catalog: root thread record");
    }

    // References to the caller's objects, both of which have to outlive the Checker.
    const HfsPlusReader::ReadBytes& m_read;
    std::uint64_t m_volumeBytes;
    HfsPlusReader::Report& m_r;
    // Extents accepted by mark(), with no overlaps among them; checkBitmap() takes them as the
    // full set of used blocks.
    std::vector<HfsPlusData::Extent> m_used;
    std::uint32_t m_catalogNodeSize = 0;
};

} // namespace

HfsPlusReader::Report HfsPlusReader::check(const ReadBytes& read, std::uint64_t volumeBytes) {
    Report report;
    // Leaves room for both header offsets, so that run() can subtract one from the volume's size.
    if (volumeBytes < 2 * HfsPlusData::kVolumeHeaderOffset) {
        report.problems.push_back("volume too small");
        return report;
    }
    Checker(read, volumeBytes, report).run();
    return report;
}

} // namespace kivutill

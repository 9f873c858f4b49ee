// The directory-tree check of the repair: every extended file entry, allocation descriptor and
// file identifier descriptor of the volume's hierarchy, checked and mended in the in-memory image
// of the metadata partition. Nothing here writes to the card; the secondary metadata file is
// only read (MetadataReader) to replace a damaged block of the image.
//
// Every length, offset and count read from the image is checked in 64-bit arithmetic before it
// is used to index anything. The walk's depth is the tree's depth: frames stay small (buffers
// and child results live on the heap), and the blocks of every entry on the path are counted, so
// an entry that leads back into its own path ends there.
#include "engine/udf/repair/DirectoryTree.h"

#include "engine/udf/repair/MetadataReader.h"
#include "engine/udf/repair/RepairBytes.h"
#include "engine/udf/write/Command.h"
#include "engine/udf/check/AEDDescriptorData.h"
#include "engine/udf/check/FIDCheckDescriptorData.h"
#include "engine/udf/check/MFFERepairDescriptorData.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/ondisk/UdfRecords.h"
#include "engine/udf/ondisk/UdfStrings.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/EngineUtil.h"
#include "engine/base/UtilityLog.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace kivutill {

namespace {

// Walks the volume's hierarchy depth first in the metadata image. checkEFE tests one entry and
// hands a file's extents to checkLongAD and a directory to checkDirectory, whose setFIDVec sends
// each identifier through checkFID and checkEntry back to checkEFE. All levels share one TreeWalk
// with the counted blocks, the current path and the reported changes; each level fills its own
// ResultEFE, which append merges upward on success. Result 0 accepts, 1 asks checkEntry to try
// other bytes of the entry, 2 refuses, and 3 marks a damaged identifier. Contents are changed
// before the tag is sealed again.
constexpr std::uint16_t kMetadataRef = 1;
constexpr std::uint16_t kPhysicalRef = 0;

// Extended file entry fields (ECMA-167 4/14.17).
constexpr std::size_t kEfeFileType = offsetof(UdfEXFEHeader, icbTag) + offsetof(UdfICBTag, fileType);
constexpr std::size_t kEfeFlags = offsetof(UdfEXFEHeader, icbTag) + offsetof(UdfICBTag, flags);
constexpr std::size_t kEfeLinkCount = offsetof(UdfEXFEHeader, fileLinkCount);
constexpr std::size_t kEfeInfoLength = offsetof(UdfEXFEHeader, informationLength);
constexpr std::size_t kEfeObjectSize = offsetof(UdfEXFEHeader, objectSize);
constexpr std::size_t kEfeBlocksRecorded = offsetof(UdfEXFEHeader, logicalBlocksRecorded);
constexpr std::size_t kEfeEaIcb = offsetof(UdfEXFEHeader, extendedAttributeIcb);
constexpr std::size_t kEfeStreamIcb = offsetof(UdfEXFEHeader, streamDirectoryIcb);
constexpr std::size_t kEfeUniqueId = offsetof(UdfEXFEHeader, uniqueId);
constexpr std::size_t kEfeLEA = offsetof(UdfEXFEHeader, lengthOfExtendedAttributes);
constexpr std::size_t kEfeLAD = offsetof(UdfEXFEHeader, lengthOfAllocationDescriptors);
constexpr std::uint32_t kEfeHeader = sizeof(UdfEXFEHeader);
// The descriptor CRC length of an entry (200 + L_EA + L_AD) is recorded in 16 bits.
constexpr std::uint64_t kEfeMaxCrcLength = 0xFFFF;

// File identifier descriptor fields (ECMA-167 4/14.4).
constexpr std::uint32_t kFidHeader = sizeof(UdfFIDHeader);
constexpr std::size_t kFidCharacteristics = offsetof(UdfFIDHeader, fileCharacteristics);
constexpr std::size_t kFidLFI = offsetof(UdfFIDHeader, lengthOfFileIdentifier);
constexpr std::size_t kFidIcb = offsetof(UdfFIDHeader, icb);
constexpr std::size_t kFidIcbReference = kFidIcb + offsetof(UdfLongAd, extentLocation) +
                                         offsetof(UdfLbAddr, partitionReferenceNumber);
// The 2 steps over the flags that come before the unique ID in implementationUse.
constexpr std::size_t kFidUniqueId = kFidIcb + offsetof(UdfLongAd, implementationUse) + 2;
constexpr std::size_t kFidLIU = offsetof(UdfFIDHeader, lengthOfImplementationUse);

// Allocation extent descriptor fields (ECMA-167 4/14.5).
constexpr std::size_t kAedLAD = offsetof(UdfAEDHeader, lengthOfAllocationDescriptors);
constexpr std::uint32_t kAedHeader = sizeof(UdfAEDHeader);

constexpr std::uint32_t kShortAdSize = sizeof(UdfShortAd);
constexpr std::uint32_t kLongAdSize = sizeof(UdfLongAd);

// Nesting of allocation extent descriptors in one directory's list: a real directory of a
// hundred thousand entries needs a few; the bound keeps the list walks' recursion shallow.
constexpr std::uint32_t kMaxDirectoryAedDepth = 1024;
// Entries open on one path of the walk (the tree's depth, stream directories included): the walk
// recurses once per level, so the depth is bounded to keep the stack in bounds even for a
// damaged image (a cycle ends earlier, at the entry met twice); a real card's tree is a few
// levels deep. A deeper tree is refused as a whole, never cut.
constexpr std::uint32_t kMaxTreeDepth = 1536;

std::uint16_t get16(const std::uint8_t* p) { return repairbytes::get<std::uint16_t>(p, 0); }
std::uint32_t get32(const std::uint8_t* p) { return repairbytes::get<std::uint32_t>(p, 0); }
std::uint64_t get64(const std::uint8_t* p) { return repairbytes::get<std::uint64_t>(p, 0); }
void put16(std::uint8_t* p, std::uint16_t v) { repairbytes::put(p, 0, v); }
void put32(std::uint8_t* p, std::uint32_t v) { repairbytes::put(p, 0, v); }
void put64(std::uint8_t* p, std::uint64_t v) { repairbytes::put(p, 0, v); }
using repairbytes::blocksOf;

// The recorded length of the file identifier descriptor at fid (its first 38 bytes readable).
std::uint32_t fidLength(const std::uint8_t* fid) { return udfFidLength(fid[kFidLFI], get16(fid + kFidLIU)); }

// One UTF-16 code unit sequence as UTF-8 (an unpaired surrogate as U+FFFD), for names in
// messages: no conversion library is needed for the names a walk reports.
void appendNameUtf8(std::string& out, const std::u16string& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // A surrogate pair gives one code point: D83D DE00 becomes 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, which takes the four-byte form below. The extra step of i keeps the
            // second unit from being read again as an unpaired one.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

} // namespace

// The name an identifier records (its whole recorded length lies in readable bytes), as UTF-8;
// one that does not decode is shown by its bytes.
std::string fidName(const std::uint8_t* fid) {
    // The name follows the implementation use, whose length varies, so its place has to be
    // computed for each identifier.
    const std::uint32_t at = kFidHeader + get16(fid + kFidLIU);
    const std::span<const std::uint8_t> bytes(fid + at, fid[kFidLFI]);
    std::string out;
    // A name that decodes to nothing also goes on to the byte form, so a message does not show an
    // empty name.
    if (const std::optional<std::u16string> units = ostaUncompress(bytes); units && !units->empty()) {
        appendNameUtf8(out, *units);
        return out;
    }
    static const char kHex[] = "0123456789ABCDEF";
    out = "<identifier ";
    for (const std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out + ">";
}

namespace {

// The first block of the file extent area, relative to the partition start: user data and
// re-placed metadata never lie before it.
std::uint32_t fileExtentArea(const FormatData& layout) {
    // Layout positions are absolute, while the extents compared with this value count from the
    // partition start, hence the subtraction. With the mirror at 20480, an EB size of 1024 and a
    // partition start of 16384 the result is 5120.
    const FormatData::SizeDataKiv& size = layout.getSizeData();
    return size.getDefaultLocationMFBMirror() + size.getEBSize() - layout.getPartitionPos().ulStart;
}

UdfLongAd readLongAd(const std::uint8_t* p) {
    UdfLongAd ad;
    std::memcpy(&ad, p, sizeof ad);
    return ad;
}

// Finds the block, the offset in it and the bytes left in the extent for a stream position. pos is
// a reference because each extent passed over is taken off it, also inside nested lists, so the
// search goes on with the remainder. For extents of 2048 and 4096 bytes, position 3000 leaves 952
// after the first and is found in the second with 3144 bytes left.
bool findSAD(std::uint32_t blockSize, std::uint32_t& pos, const std::vector<FID_SAD>& list, PosData& place) {
    for (const FID_SAD& e : list) {
        if (!e.isData) {
            if (findSAD(blockSize, pos, e.list, place))
                return true;
            continue;
        }
        if (pos < e.length) {
            // For identifiers embedded in an entry, checkDirectory sets offset to the place behind
            // the header and the extended attributes, so the position has to be counted from there
            // before it is split into block and remainder.
            const std::uint64_t at = std::uint64_t{e.offset} + pos;
            place.block = static_cast<std::uint32_t>(at / blockSize + e.location);
            place.offset = static_cast<std::uint32_t>(at % blockSize);
            place.left = e.length - pos;
            return true;
        }
        pos -= e.length;
    }
    return false;
}

// Whether the descriptor at d (size bytes readable) fails its tag tests only by its checksum or
// CRC: its identifier, version and location (that of block) are those expected and its CRC
// length lies within it. Such a descriptor is re-sealed, not removed, when everything it
// records checks.
bool onlyTagSealWrong(const std::uint8_t* d, std::uint32_t size, std::uint16_t tagId, std::uint32_t block) {
    // The CRC length has to be tested here: inspectUdfTag stops at a wrong checksum before it
    // looks at the length, and a later seal must not cover bytes outside the descriptor.
    if (size < 16 || get16(d) != tagId || (get16(d + 2) != 2 && get16(d + 2) != 3) || get32(d + 12) != block ||
        std::uint32_t{16} + get16(d + 10) > size)
        return false;
    const UdfTagStatus status = inspectUdfTag(std::span<const std::uint8_t>(d, size), tagId, size);
    return status.error == UdfTagError::Checksum || status.error == UdfTagError::Crc;
}

// Names the entry being checked (its path on the walk). Out of line, as the other namers below:
// the walk recurses once per level, and their strings stay out of its frames.
[[gnu::noinline]] void nameThisEntry(TreeWalk& walk, RepairedEntry::Action action, bool directory, const char* reason) {
    walk.name(action, directory, std::string(), reason);
}

[[gnu::noinline]] void nameLinkCount(TreeWalk& walk, bool directory, unsigned recorded, unsigned computed) {
    walk.name(RepairedEntry::Action::Mended, directory, std::string(),
              "link count " + std::to_string(recorded) + ", now " + std::to_string(computed));
}

// The data extents of list in stream order (descending into allocation extent descriptors).
void flattenSAD(const std::vector<FID_SAD>& list, std::vector<const FID_SAD*>& out) {
    // out points into the elements of list, so list must not be changed while out is in use.
    for (const FID_SAD& e : list) {
        if (e.isData)
            out.push_back(&e);
        else
            flattenSAD(e.list, out);
    }
}

// Closes one entry's part of the walk: the path depth, and on failure its counted blocks.
class WalkScope {
public:
    // The mark is taken before the entry inserts its first range. Each return that does not go
    // through pass therefore takes back the entry's own blocks and those of everything counted
    // below it.
    explicit WalkScope(TreeWalk& walk) : m_walk(walk), m_mark(walk.mark()) { ++m_walk.depth; }
    ~WalkScope() {
        --m_walk.depth;
        if (!m_passed)
            m_walk.rollback(m_mark);
    }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;
    // Returns 0 so that the success return of checkEFE and the keeping of its blocks are one
    // statement.
    int pass() {
        m_passed = true;
        return 0;
    }

private:
    TreeWalk& m_walk;
    std::size_t m_mark;
    bool m_passed = false;
};

} // namespace

// ---- TreeWalk -------------------------------------------------------------------------------

bool TreeWalk::overlaps(unsigned part, std::uint32_t start, std::uint32_t end) const {
    // Ranges are half-open, and those in the map are disjoint because callers test here before
    // they insert. Only two neighbours can then matter: the first range that starts after start,
    // and the one before it. With [10,20) and [30,40) counted, [20,30) is free, while [19,25)
    // meets the first because 20 > 19. An empty range meets nothing.
    if (start >= end)
        return false;
    const std::map<std::uint32_t, Range>& set = used[part];
    auto next = set.upper_bound(start);
    if (next != set.end() && next->first < end)
        return true;
    return next != set.begin() && std::prev(next)->second.end > start;
}

// Uses the same neighbour search as overlaps, but goes on through all ranges that start before
// end. The result is a set, so an entry that owns several of the ranges met is listed once.
std::set<std::uint32_t> TreeWalk::owners(unsigned part, std::uint32_t start, std::uint32_t end) const {
    std::set<std::uint32_t> out;
    if (start >= end)
        return out;
    const std::map<std::uint32_t, Range>& set = used[part];
    auto it = set.upper_bound(start);
    if (it != set.begin() && std::prev(it)->second.end > start)
        out.insert(std::prev(it)->second.owner);
    for (; it != set.end() && it->first < end; ++it)
        out.insert(it->second.owner);
    return out;
}

void TreeWalk::insert(unsigned part, std::uint32_t start, std::uint32_t end) {
    if (start >= end)
        return;
    // entry, the block of the entry being checked, is recorded as the owner, which owners later
    // reports for a cross link. emplace keeps an existing range with the same start, so the caller
    // has to test the range with overlaps first, or the block count would no longer match the map.
    used[part].emplace(start, Range{end, entry});
    usedBlocks[part] += end - start;
    journal.push_back(Counted{part, start});
}

// Undoes insertions from the newest back to the mark, in both partitions. Without it the blocks of
// a refused entry would stay counted, and a sound entry that uses them, or a second try of the
// same entry, would be refused as a duplicate.
void TreeWalk::rollback(std::size_t to) {
    while (journal.size() > to) {
        const Counted c = journal.back();
        journal.pop_back();
        auto it = used[c.part].find(c.start);
        if (it == used[c.part].end())
            continue;
        // The count is lowered before the erase, while the iterator still gives the length of the
        // range.
        usedBlocks[c.part] -= it->second.end - it->first;
        used[c.part].erase(it);
    }
}

// A null element stands for a stream directory and is shown as a colon, with no slash after it:
// the identifiers DIR and A.BIN, then null, then S give /DIR/A.BIN:S. The pointers lead into
// identifier streams, so these have to outlive their place on the path.
std::string TreeWalk::path() const {
    std::string out;
    for (const std::uint8_t* fid : pathFids) {
        if (!fid) {
            out += ':';
            continue;
        }
        if (out.empty() || out.back() != ':')
            out += '/';
        out += fidName(fid);
    }
    return out;
}

// Records one change under the current path, with last added when the thing named is not on the
// path itself. The log line is written at once, but the record can still be dropped: checkFID and
// checkEntryAgain cut named back when a subtree is refused or tried again.
void TreeWalk::name(RepairedEntry::Action action, bool directory, const std::string& last, const std::string& reason) {
    RepairedEntry e;
    e.action = action;
    e.directory = directory;
    e.path = path();
    if (!last.empty()) {
        if (e.path.empty() || e.path.back() != ':')
            e.path += '/';
        e.path += last;
    }
    // The root has no identifier on the path and no last part, so it would otherwise be named by
    // an empty string.
    if (e.path.empty())
        e.path = "/";
    e.reason = reason;
    logOut().warning(1, "%s", describeRepairedEntry(e).c_str());
    named.push_back(std::move(e));
}

std::string describeRepairedEntry(const RepairedEntry& e) {
    // Indexed by the numeric value of Action, so the order of the words has to follow the order of
    // the enumerators.
    static const char* const kVerb[] = {"removed", "re-sealed", "shortened", "mended"};
    std::string out = kVerb[static_cast<int>(e.action)];
    out += e.directory ? " folder " : " ";
    out += e.path;
    if (!e.reason.empty())
        out += " (" + e.reason + ")";
    return out;
}

std::string describeRepairCounts(const RepairReport& report) {
    using A = RepairedEntry::Action;
    return std::to_string(report.count(A::Removed)) + " removed, " + std::to_string(report.count(A::Resealed)) +
           " re-sealed, " + std::to_string(report.count(A::Shortened)) + " shortened, " +
           std::to_string(report.count(A::Mended)) + " mended";
}

// pos is taken by value here because findSAD uses it up. False means that the position lies at or
// behind the end of the stream.
bool getSAD(const FormatData& layout, std::uint32_t pos, const std::vector<FID_SAD>& list, PosData& place) {
    return findSAD(layout.getPageSize(), pos, list, place);
}

// ---- ResultEFE ------------------------------------------------------------------------------

Command::ResultEFE::ResultEFE(bool& dirtyFlag, FormatData& layout, std::uint32_t blocks, std::uint32_t start,
                              std::uint32_t end)
    : dirty(dirtyFlag), metadataBlocks(blocks), startPercent(start), endPercent(end), lastPercent(start),
      walk(std::make_shared<TreeWalk>()) {
    // The two sets are kept apart by partition reference: p0 for file data counted in the
    // partition's sectors, p1 for entries, directories and allocation extent descriptors counted
    // in blocks of the metadata image.
    p0.setSize(layout.getPartitionPos().ulSectors);
    p1.setSize(blocks);
    walk->lastReported = start;
}

// A result for one level below. It gets sets of its own but shares the parent's walk, so blocks
// counted at one level are seen at once at the others, while the sets reach the parent only
// through append.
Command::ResultEFE::ResultEFE(bool& dirtyFlag, FormatData& layout, const ResultEFE& parent)
    : dirty(dirtyFlag), metadataBlocks(parent.metadataBlocks), startPercent(parent.startPercent),
      endPercent(parent.endPercent), lastPercent(parent.lastPercent), walk(parent.walk) {
    p0.setSize(layout.getPartitionPos().ulSectors);
    p1.setSize(parent.metadataBlocks);
}

bool Command::ResultEFE::append(ResultEFE& child) {
    // Each test and merge walks the smaller set and searches the larger, so that a deep tree
    // does not copy its whole set up every level.
    const auto conflicts = [](Location& mine, Location& theirs) {
        return (theirs.getUsed() <= mine.getUsed() ? mine.checkLoc(theirs) : theirs.checkLoc(mine)) != 0;
    };
    // Both partitions are tested before either is merged, so a conflict in the second does not
    // leave the first already merged.
    if (conflicts(p0, child.p0) || conflicts(p1, child.p1))
        return false;
    const auto merge = [](Location& mine, Location& theirs) {
        // The larger set is kept and the smaller merged into it: a child with 5000 used blocks
        // under a parent with 10 is swapped in first, so that the 10 are merged. The child may
        // hold the parent's former set afterwards, so its sets must not be read after append.
        if (theirs.getUsed() > mine.getUsed())
            std::swap(mine, theirs);
        return mine.mergeLoc(theirs) == 0;
    };
    if (!merge(p0, child.p0) || !merge(p1, child.p1))
        return false;
    // size is left out on purpose: checkICB and checkFID read it from the child after append, and
    // each adds it up by its own rule.
    files += child.files;
    directories += child.directories;
    uniqueId = std::max(uniqueId, child.uniqueId);
    lastPercent = std::max(lastPercent, child.lastPercent);
    return true;
}

// ---- Command: the walk ----------------------------------------------------------------------

bool Command::overlapsFixed(std::uint16_t reference, std::uint32_t start, std::uint32_t blocks) {
    // The end is computed in 64 bits. A range whose end does not fit into 32 bits is answered as
    // overlapping, which makes the callers refuse it instead of testing a wrapped range.
    const std::uint64_t end = std::uint64_t{start} + blocks;
    if (end > std::numeric_limits<std::uint32_t>::max())
        return true;
    Location probe;
    probe.setSize(std::numeric_limits<std::uint32_t>::max());
    probe.input(Location::sectorRange{start, static_cast<std::uint32_t>(end)});
    return m_pFormatData->checkLocation(probe, reference) != 0;
}

// Progress follows the metadata blocks counted so far. From 10 to 90 percent, 256 of 1024 blocks
// give 10 + 80 * 256 / 1024 = 30. A rollback can lower the count, so only a value above the last
// one reported is sent, and the display does not run backwards.
void Command::reportTreeProgress(ResultEFE& result) {
    TreeWalk& walk = *result.walk;
    if (result.metadataBlocks != 0 && result.endPercent > result.startPercent) {
        const std::uint64_t used = std::min<std::uint64_t>(walk.usedBlocks[kMetadataRef], result.metadataBlocks);
        const auto percent = static_cast<std::uint32_t>(
            result.startPercent + std::uint64_t{result.endPercent - result.startPercent} * used / result.metadataBlocks);
        if (percent > walk.lastReported) {
            walk.lastReported = percent;
            gProgressRepair.progress(percent);
        }
    }
    result.lastPercent = std::max(result.lastPercent, walk.lastReported);
}

// First try of an entry with the bytes in the image. child receives a fresh result, which the
// caller has to append itself when 0 is returned. The number of names is noted beforehand so that
// another try can drop what the failed one reported. Only result 1 leads to another try: for a
// refusal with 2, such as a block conflict, other bytes of the entry are not read.
int Command::checkEntry(const UdfLongAd& icb, std::uint8_t* image, MetadataReader* reader, ResultEFE& parent,
                        Location& loc, std::unique_ptr<ResultEFE>& child) {
    TreeWalk& walk = *parent.walk;
    const std::size_t named = walk.named.size();
    walk.refusal.clear();
    child = std::make_unique<ResultEFE>(parent.dirty, *m_pFormatData, parent);
    const int rc = checkEFE(icb, image, reader, *child, loc);
    return rc == 1 ? checkEntryAgain(icb, image, reader, parent, loc, child, named) : rc;
}

// Tries in a fixed order: the secondary's bytes with a sound tag, the secondary's bytes with leave
// to re-seal, then the primary's bytes with that leave. Without a reader, or when the extent is
// empty or outside the image, only the last of these is made.
int Command::checkEntryAgain(const UdfLongAd& icb, std::uint8_t* image, MetadataReader* reader, ResultEFE& parent,
                             Location& loc, std::unique_ptr<ResultEFE>& child, std::size_t named) {
    TreeWalk& walk = *parent.walk;
    const std::uint32_t block = icb.extentLocation.logicalBlockNumber;
    // Each try starts clean: names and refusal of the previous one are dropped and a new result is
    // made. The blocks need no care here, since WalkScope in checkEFE has already taken them back.
    const auto check = [&](bool reseal) {
        walk.named.resize(named);
        walk.refusal.clear();
        // The leave to re-seal is bound to this one block, and checkEFE clears it before it
        // descends. It is reset after the call as well, because checkEFE can return before it
        // reaches that point.
        walk.resealBlock = reseal ? block : TreeWalk::kNoEntry;
        child = std::make_unique<ResultEFE>(parent.dirty, *m_pFormatData, parent);
        const int rc = checkEFE(icb, image, reader, *child, loc);
        walk.resealBlock = TreeWalk::kNoEntry;
        return rc;
    };
    // The primary's bytes of the entry, given back when the secondary's are no better: an entry
    // whose only fault is its tag is kept by a re-seal of either copy.
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    const std::uint64_t bytes = blocksOf(icb.extentLength, blockSize) * blockSize;
    // The whole blocks of the extent are saved and overwritten below, so all of them must lie in
    // the image, not just the recorded length.
    if (reader && std::uint64_t{block} * blockSize + bytes <= std::uint64_t{parent.metadataBlocks} * blockSize &&
        icb.extentLength != 0) {
        std::uint8_t* at = image + std::uint64_t{block} * blockSize;
        const std::vector<std::uint8_t> primary(at, at + bytes);
        parent.dirty = true;
        int rc = 1;
        if (reader->copyData(image, parent.metadataBlocks, block, icb.extentLength)) {
            rc = check(false);
            if (rc == 1)
                rc = check(true);
        }
        // Acceptance and refusal of the secondary's bytes are both final; only another 1 brings
        // the primary's bytes back.
        if (rc != 1)
            return rc;
        std::memcpy(at, primary.data(), primary.size());
    }
    return check(true);
}

// Gives the allocation extent descriptor in the image, taken from the secondary when the primary's
// is not sound, or null when neither is. It does not count the blocks: the callers test them for
// overlap and insert them.
std::uint8_t* Command::checkAED(std::uint8_t* image, std::uint32_t imageBlocks, MetadataReader* reader, bool& dirty,
                                std::uint32_t block, std::uint32_t length) {
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    if (length < kAedHeader || block + blocksOf(length, blockSize) > imageBlocks)
        return nullptr;
    std::uint8_t* aed = image + std::uint64_t{block} * blockSize;
    AEDDescriptorData check(m_pFormatData, m_pFormatData->getSpaceStart(kMetadataRef) + block, length, kMetadataRef);
    // The tag alone is not enough: the callers walk as many descriptor bytes as the header
    // records, so these must fit behind it. With a length of 2048 and a 24-byte header at most
    // 2024 bytes pass, which is 253 short descriptors.
    const auto sound = [&] {
        return check.checkData(aed) && std::uint64_t{kAedHeader} + get32(aed + kAedLAD) <= length;
    };
    if (sound())
        return aed;
    if (!reader)
        return nullptr;
    dirty = true;
    // The second test looks at the same address, because the reader puts the secondary's bytes
    // into the image in place.
    if (!reader->copyData(image, imageBlocks, block, length))
        return nullptr;
    return sound() ? aed : nullptr;
}

// Checks one entry with everything below it. 1 means that the entry's own bytes do not hold, so
// another copy may help; 2 means that it is refused as it stands. The size of its data goes to
// parent.size, and its sets reach parent only in step 8.
int Command::checkEFE(const UdfLongAd& icbRef, std::uint8_t* image, MetadataReader* reader, ResultEFE& parent,
                      Location& loc) {
    const UdfLongAd icb = icbRef;  // icbRef may lie in the image
    FormatData& layout = *m_pFormatData;
    TreeWalk& walk = *parent.walk;
    const std::uint32_t blockSize = layout.getPageSize();
    const std::uint32_t block = icb.extentLocation.logicalBlockNumber;
    const std::uint32_t length = icb.extentLength;
    const std::uint64_t blocks = blocksOf(length, blockSize);

    // 1. The entry's blocks: inside the image, and counted by nobody (an ancestor's blocks are
    // counted too: a cycle ends here).
    if (length < kEfeHeader || block + blocks > parent.metadataBlocks) {
        logOut().error(1, "EFE Descriptor error location=0x%X length=0x%X", block, length);
        return 1;
    }
    const auto end = static_cast<std::uint32_t>(block + blocks);
    // Three sources of conflict: what the walk has counted, the blocks of the directory that led
    // here (loc), and the fixed areas of the layout.
    if (walk.overlaps(kMetadataRef, block, end) || loc.check(Location::sectorRange{block, end}) != 0 ||
        overlapsFixed(kMetadataRef, block, static_cast<std::uint32_t>(blocks))) {
        logOut().error(1, "EFE's location=0x%X length=0x%X duplicated in P1", block, length);
        return 2;
    }
    if (walk.depth >= kMaxTreeDepth) {
        // Removing the entries below the bound would free their files' blocks: the repair stops
        // here instead, before anything is written.
        logOut().error(1, "EFE(LBN=0x%X) depth over %u", block, kMaxTreeDepth);
        KIV_THROW(KIV_ERR_INTERNAL_REPAIR_INVARIANT, "Internal error: %.256s",
                  "directory tree deeper than the repair follows");
    }
    // From here on each return but the last uncounts the entry. The returns above have counted
    // nothing and must not roll anything back.
    WalkScope scope(walk);
    walk.entry = block;
    walk.insert(kMetadataRef, block, end);
    auto child = std::make_unique<ResultEFE>(parent.dirty, layout, parent);
    child->p1.input(Location::sectorRange{block, end});

    // 2. The entry's tag, and its recorded lengths within it.
    std::uint8_t* entry = image + std::uint64_t{block} * blockSize;
    // Holds the location the tag must carry. The same object seals the entry at the end, so the
    // test and the seal use the same place and length.
    MFFERepairDescriptorData efe(&layout, layout.getSpaceStart(kMetadataRef) + block, length, kMetadataRef);
    // The leave is read and cleared before anything below is visited, so that it cannot be used
    // for an entry further down.
    const bool mayReseal = walk.resealBlock == block;
    walk.resealBlock = TreeWalk::kNoEntry;
    bool resealed = false;
    if (!efe.checkData(entry)) {
        // The wrong seal is only noted here. The new one is written after the whole entry has
        // checked, so a failed try leaves the tag as it was.
        if (!mayReseal ||
            !onlyTagSealWrong(entry, length, kUdfTagEXFE, block)) {
            logOut().error(1, "EFE Descriptor error location=0x%X length=0x%X", block, length);
            return 1;
        }
        logOut().warning(1, "EFE(LBN=0x%X) only its tag checksum or CRC is wrong: re-sealed if it checks", block);
        resealed = true;
    }
    const std::uint32_t lea = get32(entry + kEfeLEA);
    const std::uint32_t lad = get32(entry + kEfeLAD);
    // Two limits on the same sum: the lists must end inside the entry, and the CRC length must fit
    // into 16 bits, which leaves 65535 - 200 = 65335 bytes for both lists together. Without the
    // first, the list pointers below would run past the entry.
    if (std::uint64_t{kEfeHeader} + lea + lad > length || std::uint64_t{200} + lea + lad > kEfeMaxCrcLength) {
        logOut().error(1, "EFE Descriptor error location=0x%X length=0x%X", block, length);
        return 1;
    }
    const std::uint8_t fileType = entry[kEfeFileType];
    const std::uint16_t flags = get16(entry + kEfeFlags);
    logOut().information(1, "EFE(LBN=0x%X) ICB FileType=%u Flags=0x%X", block, unsigned{fileType}, unsigned{flags});
    // append keeps the larger value at each level, so the highest unique ID of the tree arrives at
    // the top.
    child->uniqueId = std::max(child->uniqueId, get64(entry + kEfeUniqueId));

    // 3.-4. The entry's data.
    const int kind = FormatData::checkFileType(fileType);
    if (kind == 3) {
        logOut().error(1, "EFE(LBN=0x%X) ICB FileType=%u error", block, unsigned{fileType});
        return 1;
    }
    std::uint64_t infoLength = 0;
    std::uint16_t linkCount = 0;
    bool rewrite = false;
    if (kind == 0) {
        // suspects names entries by their block. Refusing this one here, before its extents are
        // counted, leaves the shared blocks to the other files.
        if (walk.suspects.count(block) != 0) {
            logOut().error(1, "EFE(LBN=0x%X) its data overlaps that of several other files: refused", block);
            walk.refusal = "its data overlapped other files' data";
            return 2;
        }
        // The low three bits of the flags choose the form of the allocation descriptors.
        // checkLongAD steps in units of 16 bytes, so any other form would be misread.
        if ((flags & 7u) != kUdfAdLong) {
            logOut().error(1, "EFE(LBN=0x%X) Flags=0x%X", block, unsigned{flags});
            return 2;
        }
        walk.entry = block;
        // A result of 1, an extent outside the area for file data, is passed on so that checkEntry
        // tries the secondary's copy of the entry.
        if (const int rc = checkLongAD(*child, reader, image, entry + kEfeHeader + lea, lad, infoLength)) {
            logOut().error(1, "EFE(LBN=0x%X) checkLongAD error", block);
            return rc;
        }
        parent.size = infoLength;
        linkCount = 1;
        ++child->files;
    } else if (const int rc = checkDirectory(entry, block, kind, image, reader, parent, *child, infoLength,
                                             linkCount, rewrite)) {
        return rc;
    }

    // 5.-6. Extended attributes and stream directory.
    bool present = false;
    // checkICB gets the address inside the image, not a copy, because it clears it there when it
    // refuses the entry. The bytes under the tag have then changed, so the entry must be sealed
    // again.
    if (!checkICB(*reinterpret_cast<UdfLongAd*>(entry + kEfeEaIcb), image, reader, *child, present)) {
        nameThisEntry(walk, RepairedEntry::Action::Mended, kind == 1, "its extended attributes were damaged and dropped");
        rewrite = true;
    }
    // The null element makes names found below read as streams of this entry. It is removed only
    // after the stream directory itself has been named.
    walk.pathFids.push_back(nullptr);
    const bool streamsKept = checkICB(*reinterpret_cast<UdfLongAd*>(entry + kEfeStreamIcb), image, reader, *child,
                                      present);
    if (!streamsKept)
        nameThisEntry(walk, RepairedEntry::Action::Removed, true, "its stream directory was damaged");
    walk.pathFids.pop_back();
    if (!streamsKept)
        rewrite = true;
    std::uint64_t objectSize = infoLength;
    // present now speaks of the stream directory alone, since checkICB resets it at each call;
    // extended attributes add neither link nor size. A file of 1000 bytes with streams of 24 gets
    // an object size of 1024 and a link count of 2.
    if (present) {
        ++linkCount;
        objectSize += child->size;
    }

    // 7. Recorded sizes. A stream directory is rewritten only when it lost identifiers.
    const std::uint64_t recordedInfo = get64(entry + kEfeInfoLength);
    const std::uint64_t recordedObject = get64(entry + kEfeObjectSize);
    if ((recordedInfo != infoLength || recordedObject != objectSize) && kind != 2) {
        logOut().warning(1, "EFE(LBN=0x%X) InfoLen=0x%llX ObjectSize=0x%llX change to InfoLen=0x%llX ObjectSize=0x%llX",
                         block, static_cast<unsigned long long>(recordedInfo),
                         static_cast<unsigned long long>(recordedObject), static_cast<unsigned long long>(infoLength),
                         static_cast<unsigned long long>(objectSize));
        rewrite = true;
    }
    const std::uint16_t recordedLinks = get16(entry + kEfeLinkCount);
    if (kind != 2 && recordedLinks != linkCount) {
        logOut().warning(1, "EFE(LBN=0x%X) LinkCount=%u change to LinkCount=%u", block, unsigned{recordedLinks},
                         unsigned{linkCount});
        nameLinkCount(walk, kind == 1, recordedLinks, linkCount);
        rewrite = true;
    }
    // Reported only now, when nothing below can refuse the entry for its contents any more.
    if (resealed) {
        nameThisEntry(walk, RepairedEntry::Action::Resealed, kind == 1, "its entry's tag checksum or CRC was wrong");
        walk.resealed.insert(block);
        rewrite = true;
    }
    // makeData has to come last, since the CRC covers the three fields written before it. The
    // fields are written together even when only one was wrong.
    if (rewrite) {
        parent.dirty = true;
        put64(entry + kEfeInfoLength, infoLength);
        put64(entry + kEfeObjectSize, objectSize);
        put16(entry + kEfeLinkCount, linkCount);
        efe.makeData(entry);
    }

    // 8. Into the parent's sets; a conflict there refuses this entry, never its blocks silently.
    if (!parent.append(*child)) {
        logOut().error(1, "EFE's location=0x%X length=0x%X duplicated in P1", block, length);
        return 2;
    }
    // Runs after the merge, when the blocks of this entry and its subtree have been counted.
    reportTreeProgress(parent);
    return scope.pass();
}

// Works on a continuous copy of the identifiers, because one identifier can run across two
// extents, and writes the copy back only when something changed. A failure gives 2, not 1, so the
// entry is not read again from the secondary: extent descriptors and identifiers have their own
// second reading.
int Command::checkDirectory(std::uint8_t* entry, std::uint32_t block, int kind, std::uint8_t* image,
                            MetadataReader* reader, ResultEFE& parent, ResultEFE& child, std::uint64_t& infoLength,
                            std::uint16_t& linkCount, bool& rewrite) {
    const std::uint16_t flags = get16(entry + kEfeFlags);
    const std::uint16_t adType = flags & 7u;
    // A directory's identifiers lie either in the entry itself or in extents of the metadata
    // partition given by short descriptors. Other forms are refused.
    if (adType != kUdfAdEmbedded && adType != kUdfAdShort) {
        logOut().error(1, "EFE(LBN=0x%X) Flags=0x%X", block, unsigned{flags});
        return 2;
    }
    if (kind == 1)
        ++child.directories;
    const std::uint32_t lea = get32(entry + kEfeLEA);
    const std::uint32_t lad = get32(entry + kEfeLAD);
    std::uint8_t* descriptors = entry + kEfeHeader + lea;
    const bool embedded = adType == kUdfAdEmbedded;

    Files files;
    std::vector<FIDPtr> fids;
    std::vector<FID_SAD> list;
    std::vector<std::uint8_t> stream;
    Location dirLoc;
    dirLoc.setSize(child.metadataBlocks);
    std::uint32_t size = 0;
    std::uint32_t newSize = 0;
    bool changed = false;
    if (embedded) {
        size = lad;
        stream.assign(descriptors, descriptors + lad);
        // One element describes the space inside the entry, so that stream positions are turned
        // into blocks in the same way as for real extents. It has no allocation descriptor, which
        // is why the functions that write through ad are not called for the embedded form.
        FID_SAD own;
        own.length = lad;
        own.offset = kEfeHeader + lea;
        own.location = block;
        own.data = descriptors;
        list.push_back(std::move(own));
        setFIDVec(changed, files, fids, child, dirLoc, reader, image, stream.data(), size, newSize, list);
    } else {
        if (!checkShortAD(child, dirLoc, reader, list, image, descriptors, lad, size)) {
            logOut().error(1, "EFE(LBN=0x%X) checkShortAD error", block);
            return 2;
        }
        logOut().information(1, "EFE(LBN=0x%X) checkShortAD FID's size=0x%X", block, size);
        newSize = size;
        // An empty stream is not walked. No parent identifier is found then, so the directory is
        // refused below.
        if (size != 0) {
            stream.resize(size);
            copyFIDinSAD(stream.data(), list);
            setFIDVec(changed, files, fids, child, dirLoc, reader, image, stream.data(), size, newSize, list);
        }
    }
    if (!files.parentFound) {
        logOut().error(1, "EFE(LBN=0x%X) (.)or(..) not exist", block);
        return 2;
    }
    if (changed) {
        parent.dirty = true;
        if (embedded) {
            // newSize is at most lad, and the space that dropped identifiers leave is cleared:
            // with 200 bytes and one identifier of 48 dropped, 152 are copied and 48 zeroed.
            std::memcpy(descriptors, stream.data(), newSize);
            std::memset(descriptors + newSize, 0, lad - newSize);
            rewrite = true;
        } else {
            std::uint32_t consumed = 0;
            std::uint32_t count = 0;
            // The call stands first in the condition because it has to run for each change: an
            // identifier that was re-sealed or taken from the secondary must reach the image even
            // if none was dropped. Only a drop shortens the entry's own list.
            if (delFIDinSAD(list, stream.data(), newSize, consumed, count) && files.deleted) {
                // The kept descriptors are the first ones of the list; the entry records up to
                // the last of them.
                const std::uint8_t* last = count ? list[count - 1].ad : nullptr;
                // The length is the distance from the list's start to the end of the last kept
                // descriptor. If that one lies 16 bytes in, 24 is recorded.
                put32(entry + kEfeLAD, last ? static_cast<std::uint32_t>(last + kShortAdSize - descriptors) : 0);
                put64(entry + kEfeBlocksRecorded, blocksOf(newSize, m_pFormatData->getPageSize()));
                rewrite = true;
            }
        }
    }
    if (files.deleted) {
        rewrite = true;
        if (embedded)
            put32(entry + kEfeLAD, newSize);
    }
    // Has to follow delFIDinSAD, because allocSAD takes the lengths from the descriptors as they
    // are now, without the extents that were given up.
    if (!embedded)
        allocSAD(list, child);
    infoLength = newSize;
    parent.size = files.totalSize;
    // files.linkCount grows with the kept identifiers that carry the directory bit. A stream
    // directory starts at 0 instead.
    linkCount = kind == 2 ? 0 : files.linkCount;
    return 0;
}

// Follows an optional address in an entry. True stands for both a missing and an accepted entry,
// and present tells them apart. False means that the address was cleared in place, so the caller
// has to seal the entry that holds it.
bool Command::checkICB(UdfLongAd& icb, std::uint8_t* image, MetadataReader* reader, ResultEFE& parent,
                       bool& present) {
    present = false;
    parent.size = 0;
    if (icb.extentLength == 0)
        return true;
    const auto refuse = [&] {
        logOut().error(1, "ICB error");
        parent.dirty = true;
        icb = UdfLongAd{};
        return false;
    };
    const std::uint16_t reference = icb.extentLocation.partitionReferenceNumber;
    if (reference != kMetadataRef) {
        logOut().error(1, "ICB's Partition Reference Number %u expected:1", unsigned{reference});
        return refuse();
    }
    // A copy, so that the address stays the same even if blocks of the image are replaced during
    // the check.
    const UdfLongAd named = icb;
    const std::size_t mark = parent.walk->mark();
    Location fresh;
    fresh.setSize(parent.metadataBlocks);
    std::unique_ptr<ResultEFE> child;
    if (checkEntry(named, image, reader, parent, fresh, child) != 0)
        return refuse();
    // A refused entry has already taken back its blocks. After an accepted one they are still
    // counted, so a failed merge has to roll them back here.
    if (!parent.append(*child)) {
        parent.walk->rollback(mark);
        return refuse();
    }
    parent.size = child->size;
    present = true;
    return true;
}

// Walks a file's extents in stream order and adds their lengths to infoLength. Extents go into a
// separate result, which is merged only when the whole list holds. 1 stands for an extent outside
// the file data area, 2 for a conflict or an unusable allocation extent descriptor.
int Command::checkLongAD(ResultEFE& result, MetadataReader* reader, std::uint8_t* image,
                         const std::uint8_t* descriptors, std::uint32_t length, std::uint64_t& infoLength) {
    FormatData& layout = *m_pFormatData;
    TreeWalk& walk = *result.walk;
    const std::uint32_t blockSize = layout.getPageSize();
    const std::uint32_t firstDataBlock = fileExtentArea(layout);
    auto child = std::make_unique<ResultEFE>(result.dirty, layout, result);

    // The lists still to walk: the entry's, then each allocation extent descriptor's before the
    // rest of the list that named it (no recursion: a file's chain can be long).
    struct Pending {
        const std::uint8_t* descriptors;
        std::uint32_t length;
        std::uint32_t at;
        std::uint32_t aedLocation;
        std::uint32_t aedLength;
    };
    std::vector<Pending> pending{Pending{descriptors, length, 0, 0, 0}};
    int rc = 0;
    while (!pending.empty() && rc == 0) {
        Pending& top = pending.back();
        // A list ends where no whole descriptor is left: in one of 40 bytes the descriptors at 0
        // and 16 are read and the last 8 bytes ignored. The list that named it then goes on at its
        // own position.
        if (std::uint64_t{top.at} + kLongAdSize > top.length) {
            pending.pop_back();
            continue;
        }
        const UdfLongAd ad = readLongAd(top.descriptors + top.at);
        // Advanced before the push_back below, which can move the vector's storage and leave top
        // dangling.
        top.at += kLongAdSize;
        const std::uint32_t bytes = udfExtentBytes(ad.extentLength);
        const std::uint32_t type = udfExtentType(ad.extentLength);
        const std::uint32_t location = ad.extentLocation.logicalBlockNumber;
        const std::uint64_t blocks = blocksOf(bytes, blockSize);
        // An extent that is neither allocated nor recorded has no blocks to count and adds nothing
        // to the length.
        if (type == 2)
            continue;
        if (type == 3) {
            std::uint8_t* aed = checkAED(image, result.metadataBlocks, reader, result.dirty, location, bytes);
            if (!aed) {
                logOut().error(1, "Long AD's AED Descriptor error location=0x%X length=0x%X", location, bytes);
                rc = 2;
                break;
            }
            const auto end = static_cast<std::uint32_t>(location + blocks);
            // This also ends a chain that leads back to one of its own allocation extent
            // descriptors, since each is counted before its list is walked.
            if (walk.overlaps(kMetadataRef, location, end) ||
                overlapsFixed(kMetadataRef, location, static_cast<std::uint32_t>(blocks))) {
                logOut().error(1, "Long AD's AED location=0x%X length=0x%X duplicated in P1", location, bytes);
                rc = 2;
                break;
            }
            walk.insert(kMetadataRef, location, end);
            child->p1.input(Location::sectorRange{location, end});
            pending.push_back(Pending{aed + kAedHeader, get32(aed + kAedLAD), 0, location, bytes});
            continue;
        }
        if (location < firstDataBlock) {
            logOut().warning(1, "Long AD's location=0x%X length=0x%X before File Extent Area(0x%X)", location, bytes,
                             firstDataBlock);
            rc = 1;
            break;
        }
        // The sum is 64-bit, so a location close to the 32-bit limit cannot wrap into the
        // partition. The narrowing to end below relies on this test.
        if (location + blocks > child->p0.getSize()) {
            logOut().warning(1, "Long AD's location=0x%X length=0x%X beyond Partition(0x%X)", location, bytes,
                             child->p0.getSize());
            rc = 1;
            break;
        }
        const auto end = static_cast<std::uint32_t>(location + blocks);
        if (walk.overlaps(kPhysicalRef, location, end) ||
            overlapsFixed(kPhysicalRef, location, static_cast<std::uint32_t>(blocks))) {
            logOut().error(1, "Long AD's location=0x%X length=0x%X duplicated in P0", location, bytes);
            // A cross link: this entry is refused now. When it met one other file only, that
            // file is counted as having met it: a file met by several is the suspect, refused by
            // the next walk instead of all of them.
            const std::set<std::uint32_t> others = walk.owners(kPhysicalRef, location, end);
            if (others.size() == 1)
                ++walk.hits[*others.begin()];
            walk.refusal = others.empty() ? "its data lay in the volume's own areas"
                                          : others.size() == 1 ? "its data overlapped another file's data"
                                                               : "its data overlapped other files' data";
            rc = 2;
            break;
        }
        // Counted extent by extent, so an extent that meets an earlier one of the same file is
        // found as well.
        walk.insert(kPhysicalRef, location, end);
        child->p0.input(Location::sectorRange{location, end});
        infoLength += bytes;
    }
    if (rc != 0) {
        // Logs the chain from the innermost list outward. Element 0 is the entry's own list, which
        // has no allocation extent descriptor to name.
        for (std::size_t i = pending.size(); i-- > 1;)
            logOut().error(1, "Long AD's AED checkLongAD error location=0x%X length=0x%X", pending[i].aedLocation,
                           pending[i].aedLength);
        return rc;
    }
    return result.append(*child) ? 0 : 2;
}

// Turns the short descriptors into a tree of elements and adds up the stream size. The blocks go
// to the walk and to loc, but not yet to result.p1: allocSAD does that after the list may have
// been shortened. After false the directory is refused, and the scope in checkEFE takes the
// counted blocks back.
bool Command::checkShortAD(ResultEFE& result, Location& loc, MetadataReader* reader, std::vector<FID_SAD>& list,
                           std::uint8_t* image, std::uint8_t* descriptors, std::uint32_t length, std::uint32_t& size) {
    TreeWalk& walk = *result.walk;
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    std::uint64_t total = 0;
    // at is 64-bit so that the addition cannot wrap for a length close to the 32-bit limit.
    for (std::uint64_t at = 0; at + kShortAdSize <= length; at += kShortAdSize) {
        std::uint8_t* ad = descriptors + at;
        const std::uint32_t bytes = udfExtentBytes(get32(ad));
        const std::uint32_t type = udfExtentType(get32(ad));
        const std::uint32_t location = get32(ad + 4);
        const std::uint64_t blocks = blocksOf(bytes, blockSize);
        if (type == 2)
            continue;
        if (type == 3) {
            std::uint8_t* aed = checkAED(image, result.metadataBlocks, reader, result.dirty, location, bytes);
            if (!aed || walk.aedDepth >= kMaxDirectoryAedDepth) {
                logOut().error(1, "Short AD's AED Descriptor error location=0x%X length=0x%X", location, bytes);
                return false;
            }
            const auto end = static_cast<std::uint32_t>(location + blocks);
            if (walk.overlaps(kMetadataRef, location, end) || loc.check(Location::sectorRange{location, end}) != 0 ||
                overlapsFixed(kMetadataRef, location, static_cast<std::uint32_t>(blocks))) {
                logOut().error(1, "Short AD's AED location=0x%X length=0x%X duplicated in P1", location, bytes);
                return false;
            }
            walk.insert(kMetadataRef, location, end);
            loc.input(Location::sectorRange{location, end});
            // Keeps the addresses of the descriptor and of the structure it names, because
            // delFIDinSAD later shortens or clears both in place in the image.
            FID_SAD element;
            element.ad = ad;
            element.isData = false;
            element.aedLocation = location;
            element.aedLength = bytes;
            element.aed = aed;
            std::uint32_t nested = 0;
            ++walk.aedDepth;
            const bool ok = checkShortAD(result, loc, reader, element.list, image, aed + kAedHeader,
                                         get32(aed + kAedLAD), nested);
            --walk.aedDepth;
            if (!ok) {
                logOut().error(1, "Short AD's AED checkShortAD error location=0x%X length=0x%X", location, bytes);
                return false;
            }
            total += nested;
            list.push_back(std::move(element));
        } else {
            const auto end = static_cast<std::uint32_t>(location + blocks);
            // end was narrowed above and may have wrapped, but the bounds test stands first, so
            // the tests after it see it only when the extent lies inside the image.
            if (location + blocks > result.metadataBlocks || walk.overlaps(kMetadataRef, location, end) ||
                loc.check(Location::sectorRange{location, end}) != 0 ||
                overlapsFixed(kMetadataRef, location, static_cast<std::uint32_t>(blocks))) {
                logOut().error(1, "Short AD's location=0x%X length=0x%X duplicated in P1", location, bytes);
                return false;
            }
            walk.insert(kMetadataRef, location, end);
            loc.input(Location::sectorRange{location, end});
            FID_SAD element;
            element.ad = ad;
            element.length = bytes;
            element.location = location;
            element.data = image + std::uint64_t{location} * blockSize;
            list.push_back(std::move(element));
            total += bytes;
        }
        // Stream positions are 32-bit throughout, so a longer stream cannot be addressed and is
        // refused.
        if (total > std::numeric_limits<std::uint32_t>::max())
            return false;
    }
    size = static_cast<std::uint32_t>(total);
    return true;
}

namespace {

// The name a damaged identifier of gap bytes most likely recorded: its name ends at the gap's
// end less 0 to 3 bytes of padding and starts with a compression identifier. Empty when none
// decodes.
std::string guessDroppedFidName(const std::uint8_t* fid, std::uint32_t gap) {
    if (gap < kFidHeader)
        return {};
    // The length byte is taken from the damaged identifier itself; what it says counts only if
    // text decodes at a place that fits it.
    const std::uint32_t lfi = fid[kFidLFI];
    for (std::uint32_t pad = 0; pad < 4; ++pad) {
        if (gap < kFidHeader + lfi + pad || lfi == 0)
            break;
        // Counts back from the end, so the length of the implementation use is not needed. For a
        // gap of 48 and a name of 9 bytes, padding 0 gives 39, the name's second byte, and padding
        // 1 gives 38, where the compression identifier stands.
        const std::uint32_t at = gap - pad - lfi;
        const std::uint8_t* name = fid + at;
        if (name[0] != 8 && name[0] != 16)
            continue;
        const std::optional<std::u16string> units = ostaUncompress(std::span<const std::uint8_t>(name, lfi));
        // Control characters and slashes are taken as a sign of a wrong place, and the next
        // padding is tried.
        if (!units || units->empty() ||
            std::any_of(units->begin(), units->end(), [](char16_t c) { return c < 0x20 || c == u'/'; }))
            continue;
        std::string out;
        appendNameUtf8(out, *units);
        return out;
    }
    return {};
}

} // namespace

// Gives the block in which the identifier at pos begins, the location its tag has to record, or
// kNoEntry when pos lies outside the stream.
std::uint32_t Command::fidBlock(std::uint32_t pos, const std::vector<FID_SAD>& list) const {
    PosData place;
    if (!getSAD(*m_pFormatData, pos, list, place))
        return TreeWalk::kNoEntry;
    return place.block;
}

std::uint32_t Command::resyncFIDs(const std::uint8_t* stream, std::uint32_t from, std::uint32_t size,
                                  const std::vector<FID_SAD>& list) {
    // Starts at the next multiple of 4 behind from, so at least one byte is passed: both 100 and
    // 102 lead to 104. The result is size when no sound identifier follows.
    for (std::uint32_t at = (from + 4) & ~std::uint32_t{3}; at < size && size - at >= kFidHeader; at += 4) {
        const std::uint8_t* c = stream + at;
        if (get16(c) != kUdfTagFID)
            continue;
        const std::uint32_t own = fidLength(c);
        if (own > size - at)
            continue;
        // The recorded location must be that of the block at this position. Without this test,
        // bytes left from another directory's identifier could pass with a valid tag and be taken
        // as the next one.
        const std::uint32_t block = fidBlock(at, list);
        if (!inspectUdfTag(std::span<const std::uint8_t>(c, own), kUdfTagFID, own) || block == TreeWalk::kNoEntry ||
            get32(c + 12) != block)
            continue;
        return at;
    }
    return size;
}

bool Command::resealFID(Files& files, ResultEFE& result, Location& loc, std::uint8_t* image, MetadataReader* reader,
                        FIDPtr& fid, const std::vector<FID_SAD>& list) {
    // Only its tag's checksum or CRC wrong: the identifier is kept, re-sealed, when the entry it
    // names checks.
    TreeWalk& walk = *result.walk;
    const std::uint32_t block = fidBlock(fid.pos, list);
    if (block == TreeWalk::kNoEntry || !onlyTagSealWrong(fid.fid, fid.length, kUdfTagFID, block))
        return false;
    const std::uint32_t location = m_pFormatData->getSpaceStart(kMetadataRef) + block;
    // Makes checkFID leave out its tag test for this one call while all its other tests run,
    // including the whole tree below. It is cleared right after, whatever the result.
    walk.resealFidLocation = location;
    const int rc = checkFID(files, result, loc, image, reader, fid);
    walk.resealFidLocation = TreeWalk::kNoEntry;
    if (rc != 0)
        return false;
    // Sealed only after the entry has checked, so an identifier that is dropped after all keeps
    // its recorded tag.
    FIDCheckDescriptorData seal(m_pFormatData, location, fid.length, kMetadataRef);
    seal.makeData(fid.fid);
    walk.name(RepairedEntry::Action::Resealed, (fid.fid[kFidCharacteristics] & kUdfFidDirectory) != 0,
              fidName(fid.fid), "its identifier's tag checksum or CRC was wrong");
    return true;
}

// Names the dropped identifier and settles how many bytes go with it by setting fid.length. True
// means that nothing follows in the stream, so the caller stops.
bool Command::dropFID(const std::uint8_t* stream, std::uint32_t size, FIDPtr& fid, int rc, TreeWalk& walk,
                      const std::vector<FID_SAD>& list) {
    const std::uint32_t pos = fid.pos;
    logOut().error(1, "FID checkFID error delete FID pos=0x%X length=0x%X", pos, fid.length);
    // A bad descriptor whose own recorded length lies within the stream is removed alone: the
    // next identifier starts where that length says, so one damaged identifier costs one entry.
    // A length that cannot be trusted (a head cut short, or one running past the stream) is
    // stepped over: the walk goes on at the next 4-byte position where a sound identifier for
    // that place begins, and only the bytes between are dropped.
    const bool lengthTrusted = fid.length >= kFidHeader && fidLength(fid.fid) == fid.length;
    std::string name;
    if (lengthTrusted) {
        name = fidName(fid.fid);
        if (rc == 3)
            logOut().warning(1, "FID checkFID pos=0x%X skipped, the walk goes on at pos=0x%X", pos, pos + fid.length);
    } else {
        // The dropped stretch reaches to the next sound identifier or the stream's end. Its length
        // replaces the recorded one, since the caller moves on by it and delFID leaves out exactly
        // these bytes.
        const std::uint32_t next = resyncFIDs(stream, pos, size, list);
        name = guessDroppedFidName(fid.fid, next - pos);
        fid.length = next - pos;
        if (next < size)
            logOut().warning(1, "FID checkFID pos=0x%X length cannot be trusted, the walk goes on at pos=0x%X", pos,
                             next);
        else
            logOut().error(1, "FID check end left=0x%X", size - pos);
    }
    if (name.empty()) {
        char where[48];
        std::snprintf(where, sizeof where, "<identifier at 0x%X>", pos);
        name = where;
    }
    // The parent identifier at the stream's start names nothing of the user's.
    const bool isParent = fid.length >= kFidHeader && (fid.fid[kFidCharacteristics] & kUdfFidParent) != 0;
    if (!isParent || !lengthTrusted || pos != 0)
        walk.name(RepairedEntry::Action::Removed,
                  fid.length >= kFidHeader && (fid.fid[kFidCharacteristics] & kUdfFidDirectory) != 0, name,
                  !walk.refusal.empty() ? walk.refusal
                  : rc == 3            ? "its identifier was damaged"
                                       : "its entry was damaged");
    // Cleared after use, or the next identifier dropped for another cause would be reported with
    // this reason.
    walk.refusal.clear();
    // The last identifier of the stream becomes its end marker.
    if (pos + fid.length < size)
        return false;
    // The null pointer is the end marker at which delFID stops.
    fid.fid = nullptr;
    return true;
}

// Takes each identifier through up to four steps: the check as it stands, the check with the
// secondary's bytes, a re-seal, and at last removal. Removed ones are only marked during the walk.
// The stream is closed up once at the end, so positions stay valid until then.
bool Command::setFIDVec(bool& changed, Files& files, std::vector<FIDPtr>& fids, ResultEFE& result, Location& loc,
                        MetadataReader* reader, std::uint8_t* image, std::uint8_t* stream, std::uint32_t size,
                        std::uint32_t& newSize, const std::vector<FID_SAD>& list) {
    logOut().information(1, "FID size=0x%X", size);
    TreeWalk& walk = *result.walk;
    auto walkResult = std::make_unique<ResultEFE>(result.dirty, *m_pFormatData, result);
    for (std::uint32_t pos = 0; pos < size;) {
        const std::uint32_t left = size - pos;
        // When the identifier is cut short or claims more than is left, length stays at the rest
        // of the stream. checkFID then sees too little for it and refuses it without reading past
        // the end.
        std::uint32_t length = left;
        if (left >= kFidHeader) {
            const std::uint32_t own = fidLength(stream + pos);
            if (own > left)
                logOut().warning(1, "FID checkFID pos=0x%X left size(0x%X) less than FID(0x%X)", pos, left, own);
            else
                length = own;
        } else {
            logOut().warning(1, "FID checkFID pos=0x%X left size(0x%X) less than sizeof(UDF_DESC_FID)", pos, left);
        }
        FIDPtr fid{stream + pos, false, pos, length, 0};
        int rc = checkFID(files, *walkResult, loc, image, reader, fid);
        if (reader && (rc == 1 || rc == 3)) {
            result.dirty = true;
            // Replaces the bytes in stream and sets the pointer and length in fid, so the second
            // check works on the secondary's identifier.
            if (reader->copyData(stream, size, fid, list)) {
                changed = true;
                rc = checkFID(files, *walkResult, loc, image, reader, fid);
            } else {
                logOut().warning(1, "FID checkFID can not read Secondary bad size pos=0x%X", pos);
            }
        }
        // Only damage to the identifier itself is open to a re-seal. A result of 2 speaks of the
        // entry it names, or of its place in the directory, and a new tag would not change that.
        if (rc == 3 && fid.length >= kFidHeader && fidLength(fid.fid) == fid.length &&
            resealFID(files, *walkResult, loc, image, reader, fid, list)) {
            rc = 0;
            result.dirty = true;
            changed = true;
        }
        if (rc != 0) {
            fid.deleted = true;
            files.deleted = true;
            changed = true;
            const bool last = dropFID(stream, size, fid, rc, walk, list);
            fids.push_back(fid);
            if (last)
                break;
        } else {
            // The directory bit alone decides, so a parent identifier that carries it is counted
            // too. Sizes are added only for the others, so a directory's total does not include
            // what its subdirectories hold.
            if (fid.fid[kFidCharacteristics] & kUdfFidDirectory)
                ++files.linkCount;
            else
                files.totalSize += fid.size;
            fids.push_back(fid);
        }
        // Uses the length in fid, not the one computed above, since the secondary's bytes or
        // dropFID may have changed it.
        pos += fid.length;
    }
    newSize = size;
    if (files.deleted) {
        newSize = delFID(stream, fids, list);
        changed = true;
    }
    if (!result.append(*walkResult))
        logOut().error(1, "FID size=0x%X duplicated in P1", size);
    return changed;
}

// Checks one identifier and follows it to its entry. 3 is damage to the identifier, for which the
// caller reads the secondary or re-seals; 2 is a refusal that other bytes of the identifier are
// not asked about. fid.size is set when an entry was followed.
int Command::checkFID(Files& files, ResultEFE& result, Location& loc, std::uint8_t* image, MetadataReader* reader,
                      FIDPtr& fid) {
    const std::uint32_t pos = fid.pos;
    const std::uint32_t length = fid.length;
    TreeWalk& walk = *result.walk;
    logOut().information(1, "FID check start pos=0x%X length=0x%X", pos, length);
    if (length < kFidHeader) {
        logOut().error(1, "FID Descriptor error pos=0x%X length=0x%X less than sizeof(UDF_DESC_FID)", pos, length);
        return 2;
    }
    const std::uint8_t* f = fid.fid;
    const std::uint32_t own = fidLength(f);
    if (length < own) {
        logOut().error(1, "FID Descriptor error pos=0x%X length=0x%X less than 0x%X", pos, length, own);
        return 3;
    }
    FIDCheckDescriptorData check(m_pFormatData, m_pFormatData->getSpaceStart(kMetadataRef), length, kMetadataRef);
    // During a re-seal the tag is known to be wrong and onlyTagSealWrong has tested the rest of
    // it, so the test is left out.
    if (walk.resealFidLocation == TreeWalk::kNoEntry && !check.checkData(f)) {
        logOut().error(1, "FID Descriptor error pos=0x%X length=0x%X", pos, length);
        return 3;
    }
    const std::uint8_t characteristics = f[kFidCharacteristics];
    // An identifier marked as deleted stays in the stream, and the entry it names is not visited.
    if (characteristics & kUdfFidDeleted)
        return 0;
    const std::uint32_t uniqueId = get32(f + kFidUniqueId);
    if (characteristics & kUdfFidParent) {
        // A second parent identifier is refused, while checkDirectory demands that there is one,
        // so an accepted directory has exactly one that is not marked deleted.
        if (files.parentFound) {
            logOut().error(1, "FID error (.) or (..) alraedy exist pos=0x%X length=0x%X", pos, length);
            return 2;
        }
        files.parentFound = true;
        result.uniqueId = std::max<std::uint64_t>(result.uniqueId, uniqueId);
        return 0;  // the parent is never followed: it leads back up the tree
    }
    const std::uint16_t reference = get16(f + kFidIcbReference);
    if (reference != kMetadataRef) {
        // The descriptor itself is sound: only the entry it names is refused, the stream goes on.
        logOut().error(1, "FID ICB's Partition Reference Number %u expected:1 pos=0x%X length=0x%X",
                       unsigned{reference}, pos, length);
        walk.refusal = "its identifier named an entry outside the metadata";
        return 2;
    }
    const UdfLongAd icb = readLongAd(f + kFidIcb);
    const std::size_t mark = walk.mark();
    const std::size_t named = walk.named.size();
    // Set aside while the entry is visited, so that identifiers in directories below still get
    // their full tag test, and restored afterwards for the caller.
    const std::uint32_t resealing = walk.resealFidLocation;
    walk.resealFidLocation = TreeWalk::kNoEntry;
    walk.pathFids.push_back(f);
    std::unique_ptr<ResultEFE> child;
    const int rc = checkEntry(icb, image, reader, result, loc, child);
    walk.pathFids.pop_back();
    walk.resealFidLocation = resealing;
    // A refused entry takes everything below it along. Names recorded in that subtree are dropped,
    // so the report shows one removal and not also repairs to things that are gone; walk.refusal
    // stays for dropFID.
    if (rc != 0 || !result.append(*child)) {
        walk.rollback(mark);
        walk.named.resize(named);
        logOut().error(1, "FID checkEFE error pos=0x%X length=0x%X", pos, length);
        return 2;
    }
    result.uniqueId = std::max<std::uint64_t>(result.uniqueId, uniqueId);
    fid.size = child->size;
    return 0;
}

// Closes the gaps in the stream and returns the new size. With lengths 40, 48 and 52 and the
// second dropped, the third moves from 88 to 40 and the size becomes 92. Identifiers before the
// first gap stay untouched.
std::uint32_t Command::delFID(std::uint8_t* stream, std::vector<FIDPtr>& fids, const std::vector<FID_SAD>& list) {
    const std::uint32_t metadataStart = m_pFormatData->getSpaceStart(kMetadataRef);
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    // The data extents in stream order, walked once alongside the write position (the places
    // getSAD finds, without a search from the first extent for every identifier).
    std::vector<const FID_SAD*> extents;
    flattenSAD(list, extents);
    std::size_t current = 0;
    std::uint32_t currentStart = 0;
    std::uint32_t written = 0;
    bool moving = false;
    for (FIDPtr& fid : fids) {
        if (!fid.fid)
            break;
        if (fid.deleted) {
            moving = true;
            continue;
        }
        if (moving && fid.pos != written) {
            // Source and target can overlap when the gap is shorter than the identifier, hence
            // memmove.
            std::memmove(stream + written, stream + fid.pos, fid.length);
            fid.fid = stream + written;
            fid.pos = written;
            // written only grows, so the extents are passed once. currentStart is the stream
            // position at which the current extent begins: with two extents of 2048 bytes,
            // position 2100 lies 52 bytes into the second.
            while (current < extents.size() && written - currentStart >= extents[current]->length) {
                currentStart += extents[current]->length;
                ++current;
            }
            if (current < extents.size()) {
                const FID_SAD& e = *extents[current];
                const std::uint64_t at = std::uint64_t{e.offset} + (written - currentStart);
                const auto block = static_cast<std::uint32_t>(at / blockSize + e.location);
                // A moved identifier can begin in another block, and its tag records that block.
                // It has to be sealed for the new place even though its contents are the same.
                FIDCheckDescriptorData seal(m_pFormatData, metadataStart + block, fid.length, kMetadataRef);
                seal.makeData(fid.fid);
            }
        }
        written += fid.length;
    }
    logOut().information(1, "new FID size=0x%X", written);
    return written;
}

// Spreads the stream back over the extents in the image and gives up those no longer needed.
// consumed runs on through nested lists, while count belongs to one level and tells its caller how
// many leading elements were kept.
bool Command::delFIDinSAD(std::vector<FID_SAD>& list, const std::uint8_t* stream, std::uint32_t newSize,
                          std::uint32_t& consumed, std::uint32_t& count) {
    for (FID_SAD& e : list) {
        if (!e.isData) {
            std::uint32_t kept = 0;
            delFIDinSAD(e.list, stream, newSize, consumed, kept);
            const std::uint32_t recorded = udfExtentType(get32(e.ad)) << 30;
            if (kept > 0) {
                ++count;
                // Measured from the address of the last kept descriptor, not from the count:
                // checkShortAD leaves unallocated extents out of list, so the elements need not
                // lie side by side in the image.
                const std::uint8_t* last = e.list[kept - 1].ad;
                const auto adBytes = static_cast<std::uint32_t>(last + kShortAdSize - (e.aed + kAedHeader));
                put32(e.aed + kAedLAD, adBytes);
                // The naming descriptor records header and list together, with its type bits kept:
                // 24 bytes of descriptors behind a 24-byte header give 48.
                put32(e.ad, recorded | (adBytes + kAedHeader));
                AEDDescriptorData seal(m_pFormatData, m_pFormatData->getSpaceStart(kMetadataRef) + e.aedLocation,
                                       e.aedLength, kMetadataRef);
                // Comes after the list below it and its length have been written, since the seal
                // covers them.
                seal.makeData(e.aed);
            } else {
                std::memset(e.aed, 0, e.aedLength);
                std::memset(e.ad, 0, kShortAdSize);
            }
            continue;
        }
        const std::uint32_t remaining = newSize - consumed;
        if (remaining == 0) {
            std::memset(e.data, 0, e.length);
            std::memset(e.ad, 0, kShortAdSize);
            continue;
        }
        // With newSize 5000 and four extents of 2048 bytes, the takes are 2048, 2048 and 904. The
        // third is cleared from byte 904 and its descriptor shortened to 904; the fourth is zeroed
        // together with its descriptor, and count ends at 3.
        const std::uint32_t take = std::min(remaining, e.length);
        std::memcpy(e.data, stream + consumed, take);
        if (take < e.length) {
            std::memset(e.data + take, 0, e.length - take);
            put32(e.ad, (udfExtentType(get32(e.ad)) << 30) | take);
        }
        consumed += take;
        ++count;
    }
    return !list.empty();
}

void Command::allocSAD(const std::vector<FID_SAD>& list, ResultEFE& result) {
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    for (const FID_SAD& e : list) {
        // Reads the length from the descriptor in the image, not from the element, because
        // delFIDinSAD may have cut it. An extent of 8192 bytes cut to 904 counts one block of 2048
        // instead of four, and a cleared descriptor counts none.
        const std::uint32_t bytes = udfExtentBytes(get32(e.ad));
        const std::uint32_t start = e.isData ? e.location : e.aedLocation;
        const auto blocks = static_cast<std::uint32_t>(blocksOf(bytes, blockSize));
        if (blocks != 0 && result.p1.input(Location::sectorRange{start, start + blocks}) != 0)
            logOut().warning(1, "allocSAD location=0x%X length=0x%X duplicated in P1", start, bytes);
        // The extents an allocation extent descriptor lists are the directory's data as well.
        if (!e.isData && bytes != 0)
            allocSAD(e.list, result);
    }
}

// Joins the extents into one stream in the same order in which findSAD counts them, so positions
// in the copy can be turned back into blocks. dest must hold the size that checkShortAD added up.
std::uint32_t Command::copyFIDinSAD(std::uint8_t* dest, const std::vector<FID_SAD>& list) {
    std::uint32_t copied = 0;
    for (const FID_SAD& e : list) {
        if (e.isData) {
            std::memcpy(dest + copied, e.data, e.length);
            copied += e.length;
        } else {
            copied += copyFIDinSAD(dest + copied, e.list);
        }
    }
    return copied;
}

// ---- MetadataReader: directory streams from the secondary -----------------------------------

bool MetadataReader::copySAD(std::uint8_t* stream, std::uint32_t pos, std::uint32_t length,
                             const std::vector<FID_SAD>& list) {
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    std::vector<std::uint8_t> blocks;
    while (length > 0) {
        PosData place;
        if (!getSAD(*m_pFormatData, pos, list, place))
            return false;
        // One pass stays within one extent; the rest of the range is looked up again at the new
        // position.
        const std::uint32_t take = std::min(place.left, length);
        // The read covers whole blocks and includes the part before the wanted bytes: offset 2000
        // and 100 bytes with blocks of 2048 reach to 2100, so two blocks are read.
        const std::uint64_t bytes = blocksOf(std::uint64_t{place.offset} + take, blockSize) * blockSize;
        blocks.resize(bytes);
        if (!copyDataImpl(blocks.data(), place.block, static_cast<std::uint32_t>(bytes)))
            return false;
        std::memcpy(stream + pos, blocks.data() + place.offset, take);
        pos += take;
        length -= take;
    }
    return true;
}

// Reads the secondary's identifier in two steps, because its length is known only from its own
// header and may differ from the primary's. That length is tested against the stream before the
// rest is copied, and fid is changed only after both copies succeeded.
bool MetadataReader::copyData(std::uint8_t* stream, std::uint32_t streamSize, FIDPtr& fid,
                              const std::vector<FID_SAD>& list) {
    const std::uint32_t pos = fid.pos;
    if (pos > streamSize || streamSize - pos < kFidHeader || !copySAD(stream, pos, kFidHeader, list))
        return false;
    const std::uint32_t length = fidLength(stream + pos);
    if (length > streamSize - pos || !copySAD(stream, pos + kFidHeader, length - kFidHeader, list))
        return false;
    fid.fid = stream + pos;
    fid.length = length;
    logOut().information(1, "copy to OnMemory FID form Secondary pos=0x%X length=0x%X", pos, length);
    return true;
}

} // namespace kivutill

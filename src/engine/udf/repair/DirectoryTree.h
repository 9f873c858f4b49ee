#pragma once
// The working records of the directory-tree check (Command::checkEFE and its helpers), which
// walks the file hierarchy of a Kiv UDF volume in the repair's in-memory image of the metadata
// partition (block n of the partition at byte n * block size of the image).
#include "engine/udf/layout/Location.h"
#include "engine/udf/write/RepairReport.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kivutill {

class FormatData;

// Per-directory state of the identifier walk.
struct Files {
    bool parentFound = false;     // the parent entry was seen
    bool deleted = false;         // an identifier was removed
    std::uint16_t linkCount = 0;  // identifiers with the directory characteristic (parent included)
    std::uint64_t totalSize = 0;  // sum of the sizes of the non-directory entries
};

// One file identifier descriptor of a directory's stream.
struct FIDPtr {
    std::uint8_t* fid = nullptr;  // in the stream buffer; null: end of the stream after a fatal one
    bool deleted = false;
    std::uint32_t pos = 0;     // byte offset in the stream
    std::uint32_t length = 0;  // bytes
    std::uint64_t size = 0;    // the size found for the entry it names
};

// One extent that carries directory data, in stream order. For identifiers embedded in the
// entry the list has one element: the entry's own block, at the entry's embedded-data offset.
struct FID_SAD {
    std::uint8_t* ad = nullptr;   // the short allocation descriptor in the image (null: embedded)
    std::uint32_t length = 0;     // bytes of stream data (data extent)
    std::uint32_t offset = 0;     // of the data within its first block
    std::uint32_t location = 0;   // first block of the data
    std::uint8_t* data = nullptr; // the data in the image
    bool isData = true;           // false: an allocation extent descriptor
    std::uint32_t aedLocation = 0;  // block of the allocation extent descriptor
    std::uint32_t aedLength = 0;    // its recorded byte length
    std::uint8_t* aed = nullptr;    // it, in the image
    std::vector<FID_SAD> list;      // its own extents
};

// Where a stream byte lies: block of the metadata partition, offset in the block, bytes left in
// its extent from there.
struct PosData {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t left = 0;
};

// The place of stream byte pos in list (descending into allocation extent descriptors in
// order). False when pos lies beyond the list.
bool getSAD(const FormatData& layout, std::uint32_t pos, const std::vector<FID_SAD>& list, PosData& place);

// The name the file identifier descriptor at fid records, as UTF-8 (its whole recorded length
// must be readable); a name that does not decode is shown as "<identifier HEX>".
std::string fidName(const std::uint8_t* fid);

// The state of one whole walk, shared by every result of it: the blocks counted so far in the
// physical partition (0) and the metadata partition (1), whichever subtree counted them, each
// range with the entry that counted it. Every block the walk marks goes here first, so an entry
// that reuses counted blocks (a cross link between directories, or an ancestor: a cycle) is
// refused at the entry itself. A subtree that fails gives its blocks back (rollback to the mark
// taken when it started).
struct TreeWalk {
    static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

    // True when [start, end) overlaps a counted range of partition part.
    bool overlaps(unsigned part, std::uint32_t start, std::uint32_t end) const;
    // The entries (blocks of their entries) that counted ranges overlapping [start, end) of part.
    std::set<std::uint32_t> owners(unsigned part, std::uint32_t start, std::uint32_t end) const;
    // Counts [start, end) (which overlaps nothing counted) for the entry being checked and
    // journals it.
    void insert(unsigned part, std::uint32_t start, std::uint32_t end);
    std::size_t mark() const { return journal.size(); }
    // Gives back every range counted since mark.
    void rollback(std::size_t mark);

    // Names an entry the repair removes, re-seals, shortens or mends: the path on the walk
    // (name: the last part, or empty for the entry being checked) and logs it.
    void name(RepairedEntry::Action action, bool directory, const std::string& last, const std::string& reason);
    // The path of the entry being checked ("" for the root; "/a/b", "/a/b:", "/a/b:s").
    std::string path() const;

    struct Counted {
        unsigned part;
        std::uint32_t start;
    };
    struct Range {
        std::uint32_t end;    // exclusive
        std::uint32_t owner;  // block of the entry that counted it
    };
    std::map<std::uint32_t, Range> used[2];  // start -> range
    std::uint64_t usedBlocks[2] = {0, 0};
    std::vector<Counted> journal;
    std::uint32_t lastReported = 0;  // the last percent sent to the repair's progress relay
    std::uint32_t depth = 0;         // entries being checked on the current path
    std::uint32_t aedDepth = 0;      // allocation extent descriptors open in a directory's list
    std::uint32_t entry = kNoEntry;  // block of the entry whose blocks are being counted

    // The path being walked: the identifier that named each entry on it (in its directory's
    // stream buffer, which outlives the walk below it), or null for the step into a stream
    // directory. Names are decoded only when an entry is named.
    std::vector<const std::uint8_t*> pathFids;
    // What the walk removed, re-sealed, shortened or mended; a subtree that fails is named as a
    // whole by its parent, its own names dropped (truncated to the length before it).
    std::vector<RepairedEntry> named;
    // The entry at this block may be re-sealed when its tag's checksum or CRC alone is wrong
    // (its second check, after the secondary copy could not mend it).
    std::uint32_t resealBlock = kNoEntry;
    // The identifier being checked may be re-sealed for this tag location when its tag's
    // checksum or CRC alone is wrong.
    std::uint32_t resealFidLocation = kNoEntry;
    // Why the last entry was refused, for its name (empty: its descriptor was damaged).
    std::string refusal;

    // Cross-linked file data. suspects: entries refused outright because their data overlaps
    // that of several others (found by an earlier walk). hits: per counted entry, the entries
    // refused for overlapping its data alone; resealed: entries kept by a re-seal (otherwise
    // damaged, the one dropped of a pair).
    std::set<std::uint32_t> suspects;
    std::map<std::uint32_t, std::uint32_t> hits;
    std::set<std::uint32_t> resealed;
};

} // namespace kivutill

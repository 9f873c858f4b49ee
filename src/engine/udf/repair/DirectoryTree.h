#pragma once
// The working records of the directory-tree check (Command::checkEFE and its helpers), which
// walks the file hierarchy of a Kiv UDF volume in the repair's in-memory image of the metadata
// partition (block n of the partition at byte n * block size of the image).
#include "engine/udf/layout/Location.h"

#include <cstddef>
#include <cstdint>
#include <map>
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

// The state of one whole walk, shared by every result of it: the blocks counted so far in the
// physical partition (0) and the metadata partition (1), whichever subtree counted them. Every
// block the walk marks goes here first, so an entry that reuses counted blocks (a cross link
// between directories, or an ancestor: a cycle) is refused at the entry itself. A subtree that
// fails gives its blocks back (rollback to the mark taken when it started).
struct TreeWalk {
    // True when [start, end) overlaps a counted range of partition part.
    bool overlaps(unsigned part, std::uint32_t start, std::uint32_t end) const;
    // Counts [start, end) (which overlaps nothing counted) and journals it.
    void insert(unsigned part, std::uint32_t start, std::uint32_t end);
    std::size_t mark() const { return journal.size(); }
    // Gives back every range counted since mark.
    void rollback(std::size_t mark);

    struct Counted {
        unsigned part;
        std::uint32_t start;
    };
    std::map<std::uint32_t, std::uint32_t> used[2];  // start -> end (exclusive)
    std::uint64_t usedBlocks[2] = {0, 0};
    std::vector<Counted> journal;
    std::uint32_t lastReported = 0;  // the last percent sent to the repair's progress relay
    std::uint32_t depth = 0;         // entries being checked on the current path
    std::uint32_t aedDepth = 0;      // allocation extent descriptors open in a directory's list
};

} // namespace kivutill

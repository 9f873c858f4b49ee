#pragma once
// Reads back a Mac OS Extended (journaled) volume as HfsPlusData writes it and checks its
// structures against each other: the volume header and its alternate copy, the forks of the
// special files (inside the volume, not overlapping), the allocation bitmap against those forks
// (every block they use marked, nothing else), the B-tree header nodes (node size, node counts,
// the map record against the free node count), the catalog's root leaf (the root folder and its
// thread, named by the label), the journal info block and the journal header (an empty
// journal with a valid checksum).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kivutill {

class HfsPlusReader {
public:
    // Reads len bytes at offset of the volume into out; false when it cannot.
    using ReadBytes = std::function<bool(std::uint64_t offset, std::size_t len, std::uint8_t* out)>;

    struct Report {
        std::vector<std::string> problems;  // empty: the volume is sound
        std::u16string label;
        std::uint32_t blockSize = 0;
        std::uint32_t totalBlocks = 0;
        std::uint32_t freeBlocks = 0;
        bool journaled = false;
        std::uint64_t journalOffset = 0;
        std::uint64_t journalBytes = 0;
        bool sound() const { return problems.empty(); }
    };

    // Checks the volume of volumeBytes that read reads.
    static Report check(const ReadBytes& read, std::uint64_t volumeBytes);
};

} // namespace kivutill

#pragma once
// Fuzzing entry for the repair's directory-tree check: the input is taken as the in-memory image
// of a metadata partition (whole blocks, the file set descriptor at block 0) and walked from the
// file set descriptor's root directory and system stream directory, without a secondary copy.
// A libFuzzer target calls it from LLVMFuzzerTestOneInput; the tests call it on mutated images
// of a small generated tree under the address and undefined-behaviour sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivutill {

// The answer of one run (the libFuzzer entry ignores it).
struct TreeCheckFuzzOutcome {
    int root = 0;                // checkEFE's answer for the root directory
    bool dirty = false;          // the first check changed the image
    bool secondDirty = false;    // a second check of the repaired image changed it again
    bool secondChanged = false;  // ... and its bytes differ after the second check
};

// Always 0 (the libFuzzer convention); a fault shows as a sanitizer report or a crash.
int fuzzUdfTreeCheck(const std::uint8_t* data, std::size_t size);
// The same run, with its outcome; with checkTwice the repaired image is checked once more.
TreeCheckFuzzOutcome runUdfTreeCheck(const std::uint8_t* data, std::size_t size, bool checkTwice);

// The seed: a small tree made by the tree fixture's generator (embedded, short-descriptor and
// allocation-extent directories, files, named streams, a system stream directory) as the used
// blocks of its metadata partition; places receives the byte offset, length, tag identifier and
// tag location of each descriptor in it (for resealing mutations).
struct TreeSeedPlace {
    std::size_t offset;
    std::uint32_t length;
    std::uint16_t tagId;
    std::uint32_t location;
};
std::vector<std::uint8_t> udfTreeSeedImage(std::vector<TreeSeedPlace>* places = nullptr);
// Recomputes the tag of the descriptor at place in image (when its CRC length can be had).
void resealTreeSeedPlace(std::vector<std::uint8_t>& image, const TreeSeedPlace& place);

} // namespace kivutill

#pragma once
// Fuzzing entry for the Mac OS Extended reader (HfsPlusReader) in a sparse input form: the
// input is a list of patches over a volume HfsPlusData formatted in memory, so that a whole
// volume needs no whole input and a mutation lands on the structures the reader follows.
//
// Input: a 2-byte big-endian cut (the reader is told the volume is that many 512-byte sectors
// shorter than it is, at most all but two KiB of it), then patches, each a 4-byte big-endian
// offset (taken modulo the volume's size), a 2-byte big-endian length and that many bytes (cut
// short by the end of the input, and by the end of the volume). Later patches lie over
// earlier ones.
//
// A fault is a sanitizer report, a crash, an exception, or a read the reader asks for outside
// the volume it was told of (an abort: the reader must bound every offset it takes from the
// volume). A libFuzzer target calls fuzzHfsPlusCheck from LLVMFuzzerTestOneInput; the tests
// call it on mutated seeds.
#include "engine/hfsplus/HfsPlusReader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivutill {

class HfsPlusPatchBench {
public:
    static constexpr std::uint64_t kVolumeBytes = 16ull << 20;

    // Formats the volume (label "Fuzz") in memory. Throws when the writer refuses it.
    HfsPlusPatchBench();

    // The reader's report on the volume with the input's patches.
    HfsPlusReader::Report check(const std::uint8_t* data, std::size_t size) const;
    // A sound input: no cut, and patches that write the volume's own bytes again over each
    // structure the reader follows (volume header, B-tree header nodes, the catalog's root
    // leaf, the journal info block and header), so that mutations start from their offsets.
    const std::vector<std::uint8_t>& seed() const { return m_seed; }

    // Where the structures lie (byte offsets in the volume).
    std::uint64_t catalogOffset() const { return m_catalog; }
    std::uint32_t nodeSize() const { return m_nodeSize; }
    std::uint64_t journalInfoOffset() const { return m_journalInfo; }

    // One patch in the input form.
    static void appendPatch(std::vector<std::uint8_t>& input, std::uint32_t offset,
                            const std::vector<std::uint8_t>& bytes);
    // The volume's own bytes [offset, offset + length).
    std::vector<std::uint8_t> bytesAt(std::uint64_t offset, std::size_t length) const;

private:
    struct Run {
        std::uint64_t offset;
        std::uint64_t length;
        std::vector<std::uint8_t> bytes;  // empty: a zero range
    };
    std::vector<Run> m_runs;  // the formatted volume's data; zeros elsewhere
    std::vector<std::uint8_t> m_seed;
    std::uint64_t m_catalog = 0;
    std::uint32_t m_nodeSize = 0;
    std::uint64_t m_journalInfo = 0;
};

// Always 0 (the libFuzzer convention); runs on one bench made on first use.
int fuzzHfsPlusCheck(const std::uint8_t* data, std::size_t size);
// That bench's seed.
std::vector<std::uint8_t> hfsPlusFuzzSeed();

}  // namespace kivutill

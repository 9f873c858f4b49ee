// The Mac OS Extended reader on damaged volumes, in the fuzz entry's patch form: lengths taken
// from the volume that reach past their node (a root-folder key with a name of 32764 units
// once read 64 KiB past a 4 KiB node), offsets that wrap, and mutated seeds. A fault is a
// sanitizer report, a crash, or a read outside the volume (an abort in the entry).
#include "fuzz/HfsPlusCheckFuzz.h"
#include "fuzz/SeedMutation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kivutill::HfsPlusPatchBench;

std::string problemText(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::vector<std::uint8_t> patchBe16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

TEST(HfsPlusCheckFuzzTest, LengthsFromTheVolumeStayInsideTheirNode) {
    const HfsPlusPatchBench bench;
    const auto sound = bench.check(bench.seed().data(), bench.seed().size());
    ASSERT_TRUE(sound.sound()) << problemText(sound.problems);
    ASSERT_EQ(sound.label, u"Fuzz");

    const std::uint64_t leaf = bench.catalogOffset() + bench.nodeSize();
    const std::uint64_t key = leaf + 14;                        // the root folder's key: the first record
    const std::uint64_t offsets = leaf + bench.nodeSize() - 4;  // the thread's, then the folder's
    auto concat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::vector<std::uint8_t> bytes;
        const char* finding;
    };
    const Case cases[] = {
        // Key length 6 + 2 x 32764 and name length 32764: consistent with each other, 64 KiB long.
        {"a root-folder name of 32764 units", key, concat(patchBe16(65534), {0, 0, 0, 1, 0x7F, 0xFC}),
         "catalog: root folder key"},
        {"a root-folder name of 256 units", key, concat(patchBe16(518), {0, 0, 0, 1, 0x01, 0x00}),
         "catalog: root folder key"},
        {"the thread's offset at the node's end", offsets, concat(patchBe16(4090), patchBe16(14)),
         "catalog: record offsets"},
        {"the thread's offset past the node", offsets, concat(patchBe16(0xFFFF), patchBe16(14)),
         "catalog: record offsets"},
        {"the journal's offset near 2^64",
         bench.journalInfoOffset() + 36,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00},
         "journal: beyond the volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> input = {0, 0};
        HfsPlusPatchBench::appendPatch(input, static_cast<std::uint32_t>(c.offset), c.bytes);
        const auto report = bench.check(input.data(), input.size());
        EXPECT_NE(problemText(report.problems).find(c.finding), std::string::npos) << problemText(report.problems);
        EXPECT_LE(report.label.size(), 255u) << "a label read past its node";
    }
}

TEST(HfsPlusCheckFuzzTest, MutatedPatchesAndCutVolumes) {
    const std::vector<std::uint8_t> seed = kivutill::hfsPlusFuzzSeed();
    EXPECT_EQ(kivutill::runMutatedSeed(seed, 3000, kivutill::fuzzHfsPlusCheck), 0);
    // Every cut of the volume the reader is told of, from none to all but 2 KiB.
    for (const unsigned cut : {1u, 2u, 3u, 8u, 1000u, 32767u, 32764u, 0xFFFFu}) {
        std::vector<std::uint8_t> input = seed;
        input[0] = static_cast<std::uint8_t>(cut >> 8);
        input[1] = static_cast<std::uint8_t>(cut);
        EXPECT_EQ(kivutill::fuzzHfsPlusCheck(input.data(), input.size()), 0) << cut;
    }
    EXPECT_EQ(kivutill::fuzzHfsPlusCheck(nullptr, 0), 0);
}

}  // namespace

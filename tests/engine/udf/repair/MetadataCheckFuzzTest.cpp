// The fuzzing entry over the repair's checks of the metadata side (the metadata file entries,
// the logical volume descriptor, the file set descriptor), run on a bounded, deterministic set
// of mutations of a generated volume: every run ends in a coded error or at the repair's first
// write, never in another exception, a crash or a sanitizer report, and nothing is written.
#include "fuzz/UdfMetadataCheckFuzz.h"

#include "engine/base/ErrorCodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <map>
#include <random>
#include <vector>

namespace {

namespace k = kivutill;
namespace ut = udftree;
using Bench = k::MetadataCheckBench;

constexpr std::size_t kBlock = ut::kBlock;

// Fields whose values steer the checks, by sector: an extended file entry (file type, lengths,
// L_EA, L_AD, the first allocation descriptors), the logical volume descriptor (block size,
// file set descriptor place, map table, integrity extent, the metadata partition map's
// locations and units), the file set descriptor (root and stream directory ICBs).
const std::vector<std::size_t>& fields(std::size_t sector) {
    static const std::vector<std::size_t> entry = {27, 34, 48, 56, 64, 72, 208, 212, 216, 220, 224, 228, 232, 236};
    static const std::vector<std::size_t> lvd = {212, 248, 252, 256, 264, 268, 432, 436, 440, 441,
                                                 446, 447, 484, 486, 490, 494, 498, 502, 504};
    static const std::vector<std::size_t> fsd = {400, 404, 408, 464, 468, 472};
    switch (sector) {
    case Bench::MetadataFE:
    case Bench::MirrorFE: return entry;
    case Bench::LogicalVolume: return lvd;
    default: return fsd;
    }
}

// A 32-bit value near a boundary the checks care about.
std::uint32_t edgeValue(std::mt19937& random, std::uint32_t current) {
    static const std::uint32_t edges[] = {0,          1,          2,          3,          0x7FF,      0x800,
                                          0x801,      1024,       1023,       0x3FFFFFFF, 0x40000000, 0x7FFFFFFF,
                                          0x80000000, 0xC0000800, 0xFFFFFFF0, 0xFFFFFFFF, 1572863,    1572864};
    switch (random() % 4) {
    case 0: return current + 1;
    case 1: return current - 1;
    case 2: return static_cast<std::uint32_t>(random());
    default: return edges[random() % std::size(edges)];
    }
}

void mutate(std::vector<std::uint8_t>& input, std::mt19937& random) {
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) {
        const std::size_t sector = random() % Bench::kSectors;
        std::uint8_t* s = input.data() + sector * kBlock;
        const std::vector<std::size_t>& f = fields(sector);
        if (random() % 4 != 0) {
            const std::size_t at = f[random() % f.size()];
            std::uint32_t v = 0;
            std::memcpy(&v, s + at, 4);
            v = edgeValue(random, v);
            std::memcpy(s + at, &v, random() % 3 == 0 ? 1 : 4);
        } else {
            s[random() % kBlock] = static_cast<std::uint8_t>(random());
        }
    }
    // Mostly with the tags made again, so that the checks behind them are reached; now and then
    // the geometry taken from the volume.
    std::uint8_t switches = static_cast<std::uint8_t>(random() % 5 == 0 ? 0 : 0x1E);
    if (random() % 4 == 0) switches |= Bench::kGeometryFromVolume;
    input.back() = switches;
}

TEST(MetadataCheckFuzzTest, MutatedMetadataSidesEndInACodedErrorOrAtTheFirstWrite) {
    Bench bench;
    const std::vector<std::uint8_t> seed = bench.seed();
    ASSERT_EQ(seed.size(), Bench::kInputBytes);

    // The generated volume passes every check, whichever way its geometry is taken.
    for (const std::uint8_t switches : {std::uint8_t{0}, std::uint8_t{0x1F}}) {
        std::vector<std::uint8_t> input = seed;
        input.back() = switches;
        EXPECT_TRUE(bench.run(input.data(), input.size()).reachedWrite()) << int{switches};
    }

    std::mt19937 random(20261212);
    std::map<std::uint64_t, int> codes;
    for (int round = 0; round < 2500; ++round) {
        std::vector<std::uint8_t> input = seed;
        mutate(input, random);
        if (random() % 20 == 0) input.resize(random() % input.size());
        try {
            const k::MetadataCheckFuzzOutcome outcome = bench.run(input.data(), input.size());
            ASSERT_FALSE(outcome.completed) << "round " << round << ": the repair ended without writing";
            ++codes[outcome.code];
        } catch (const std::exception& e) {
            FAIL() << "round " << round << ": " << e.what();
        }
    }
    // The mutations reach past the checks as well as into their refusals.
    EXPECT_GT(codes[k::KIV_ERR_WRITE], 0);
    EXPECT_GE(codes.size(), 6u);

    // The volume is as it was: the seed passes again.
    EXPECT_TRUE(bench.run(seed.data(), seed.size()).reachedWrite());
}

} // namespace

// A storage disk's ATA reply decoding and evaluation over mutated replies: a crash, a sanitizer
// report or a broken contract is a fault.
#include "fuzz/StorageSmartFuzz.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(StorageSmartFuzzTest, DecodingSurvivesMutatedReplies) {
    const std::vector<std::uint8_t> seed = storageSmartSeed();
    std::mt19937 random(20261213);
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::uint8_t> input = seed;
        input[0] = static_cast<std::uint8_t>(random());
        const int changes = 1 + static_cast<int>(random() % 64);
        for (int i = 0; i < changes; ++i) input[random() % input.size()] = static_cast<std::uint8_t>(random());
        if (round % 10 == 0) input.resize(random() % input.size());
        ASSERT_EQ(fuzzStorageSmart(input.data(), input.size()), 0);
    }
}

} // namespace

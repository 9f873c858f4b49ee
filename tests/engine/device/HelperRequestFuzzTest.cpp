// What the privileged helper reads from its caller, mutated: a crash, a sanitizer report, a wait
// or a broken contract (an abort in the entry) is a fault.
#include "fuzz/HelperRequestFuzz.h"
#include "fuzz/SeedMutation.h"

#include "platform/Privileged.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

TEST(HelperRequestFuzzTest, RequestAndCommandsSurviveMutatedStreams) {
    EXPECT_EQ(kivutill::runMutatedSeed(helper::helperRequestSeed(), 3000, helper::fuzzHelperRequest), 0);
}

TEST(HelperRequestFuzzTest, CommandsSurviveMutatedFields) {
    // Mutations of the command headers only (the path and the flags stay a session request), so
    // that most streams reach the command checks and the allow-list.
    const std::vector<std::uint8_t> seed = helper::helperRequestSeed();
    constexpr std::size_t kFirstCommand = platform::kHelperPathField + sizeof(std::uint32_t);
    std::mt19937 random(20261213);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> input = seed;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i)
            input[kFirstCommand + random() % sizeof(platform::HelperCommand)] = static_cast<std::uint8_t>(random());
        if (round % 7 == 0) input.resize(kFirstCommand + random() % (input.size() - kFirstCommand));
        ASSERT_EQ(helper::fuzzHelperRequest(input.data(), input.size()), 0);
    }
}

TEST(HelperRequestFuzzTest, EdgeRequestsSurvive) {
    // A path filling the whole field without its zero byte, a path of exactly 1024 bytes, and a
    // request cut short.
    std::vector<std::uint8_t> full(platform::kHelperPathField + sizeof(std::uint32_t), 'a');
    EXPECT_EQ(helper::fuzzHelperRequest(full.data(), full.size()), 0);
    full[platform::kHelperMaxPath] = 0;
    EXPECT_EQ(helper::fuzzHelperRequest(full.data(), full.size()), 0);
    EXPECT_EQ(helper::fuzzHelperRequest(full.data(), 100), 0);
    EXPECT_EQ(helper::fuzzHelperRequest(nullptr, 0), 0);
}

} // namespace

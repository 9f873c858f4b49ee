// The RAID drive's reply decoding over mutated replies: a crash, a sanitizer report or a broken
// contract is a fault.
#include "fuzz/SeedMutation.h"
#include "fuzz/VandrelReplyFuzz.h"

#include <gtest/gtest.h>

namespace {

TEST(VandrelReplyFuzzTest, DecodingSurvivesMutatedReplies) {
    EXPECT_EQ(kivutill::runMutatedSeed(vandrelReplySeed(), 4000, fuzzVandrelReply), 0);
}

} // namespace

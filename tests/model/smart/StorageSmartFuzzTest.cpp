// A storage disk's ATA reply decoding and evaluation over mutated replies: a crash, a sanitizer
// report or a broken contract is a fault.
#include "fuzz/SeedMutation.h"
#include "fuzz/StorageSmartFuzz.h"

#include <gtest/gtest.h>

namespace {

TEST(StorageSmartFuzzTest, DecodingSurvivesMutatedReplies) {
    EXPECT_EQ(kivutill::runMutatedSeed(storageSmartSeed(), 4000, fuzzStorageSmart), 0);
}

} // namespace

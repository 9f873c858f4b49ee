// A card's system-information decoding over mutated replies under every transport's layout: a
// crash, a sanitizer report or a broken contract is a fault.
#include "fuzz/CardSystemInformationFuzz.h"
#include "fuzz/SeedMutation.h"

#include "model/cards/CardCommandMedia.h"

#include <gtest/gtest.h>

namespace {

TEST(CardSystemInformationFuzzTest, DecodingSurvivesMutatedReplies) {
    EXPECT_EQ(kivutill::runMutatedSeed(cardSystemInformationSeed(), 4000, fuzzCardSystemInformation), 0);
}

} // namespace

// The attribute-area parser over random and mutated areas: anything but its documented
// exceptions, or a read past an input (an ASan report), is a fault.
#include "fuzz/HxbAttributeFuzz.h"

#include "drive/HxbAttributes.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(HxbAttributeFuzzTest, ParserSurvivesMutatedAreas) {
    const std::vector<std::uint8_t> seed = HXB::hxbAttributeSeed();
    // The entry count and the entries' address, size and identifier bytes.
    const std::size_t fields[] = {4,  16, 17, 18, 19, 20, 21, 22, 23, 24, 28, 29, 30, 31, 32, 33,
                                  34, 35, 36, 40, 41, 42, 43, 44, 45, 46, 47, 48, 52, 53, 54, 55, 56};
    std::mt19937 random(20261212);
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::uint8_t> input;
        if (round % 10 == 0) {
            input.resize(random() % (HXB::kAttributeAreaSize + 64));
            for (auto& b : input) b = static_cast<std::uint8_t>(random());
        } else {
            input = seed;
            const int changes = 1 + static_cast<int>(random() % 6);
            for (int i = 0; i < changes; ++i) {
                const std::size_t at = random() % 2 ? fields[random() % std::size(fields)] : random() % input.size();
                input[at] = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random());
            }
            if (random() % 5 == 0) input.resize(random() % (input.size() + 1));
        }
        input.shrink_to_fit();  // an exact-size buffer, so that ASan sees any read past the end
        ASSERT_EQ(HXB::fuzzHxbAttributes(input.empty() ? nullptr : input.data(), input.size()), 0);
    }
    EXPECT_EQ(HXB::fuzzHxbAttributes(seed.data(), seed.size()), 0);
    // The seed is well formed: the walk finds its valid block.
    const HXB::ATRBInformation area(seed.data(), seed.size());
    const auto vendor = HXB::FindVendorSpecification1(area, [] { return false; });
    ASSERT_TRUE(vendor);
    EXPECT_EQ(vendor->GetMediaActivityRatio(), 40u);
}

}  // namespace

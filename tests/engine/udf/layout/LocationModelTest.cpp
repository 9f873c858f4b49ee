// Used-sector sets against a bit-per-sector model under random operations, and at the scale of a
// directory walk over 10^5 files.
#include "engine/udf/layout/Location.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace {

using kivutill::Location;
using Range = Location::sectorRange;

// One bit per sector of the space: the sectors a Location should hold.
struct Model {
    std::vector<bool> used;

    std::uint32_t code(const Range& r) const {
        const auto size = static_cast<std::uint32_t>(used.size());
        std::uint32_t code = r.end > size ? Location::kPastSize : 0;
        bool overlap = false;
        if (r.start == r.end)
            overlap = r.start < size && used[r.start];  // an empty range meets the range holding its sector
        for (std::uint32_t s = r.start; s < r.end && s < size && !overlap; ++s)
            overlap = used[s];
        return code | (overlap ? Location::kOverlap : 0);
    }
    void set(const Range& r) {
        for (std::uint32_t s = r.start; s < r.end; ++s)
            used[s] = true;
    }
};

// The set holds exactly the model's sectors, its ranges are ordered, disjoint and non-empty, and
// every derived answer (used count and end, bitmap, free extents) agrees with the model.
void expectMatches(const Location& location, const Model& model) {
    const auto size = static_cast<std::uint32_t>(model.used.size());
    std::vector<bool> held(size, false);
    std::uint32_t prevEnd = 0;
    for (const Range& r : location.ranges()) {
        ASSERT_LT(r.start, r.end);
        ASSERT_GE(r.start, prevEnd) << "ranges out of order or overlapping";
        ASSERT_LE(r.end, size);
        for (std::uint32_t s = r.start; s < r.end; ++s)
            held[s] = true;
        prevEnd = r.end;
    }
    ASSERT_EQ(held, model.used);
    const auto count = static_cast<std::uint32_t>(std::count(model.used.begin(), model.used.end(), true));
    EXPECT_EQ(location.getUsed(), count);
    EXPECT_EQ(location.getUsedEnd(), prevEnd);

    std::vector<std::uint8_t> bitmap((size + 7) / 8, 0xFF);
    EXPECT_EQ(location.makeBitmap(bitmap.data(), size), count);
    for (std::uint32_t s = 0; s < size; ++s)
        ASSERT_EQ((bitmap[s / 8] >> (s % 8)) & 1, model.used[s] ? 0 : 1) << "bit " << s;

    std::vector<std::pair<std::uint32_t, std::uint32_t>> gaps;  // {start, sectors}
    for (std::uint32_t s = 0; s < size; ++s) {
        if (model.used[s])
            continue;
        if (!gaps.empty() && gaps.back().first + gaps.back().second == s)
            ++gaps.back().second;
        else
            gaps.emplace_back(s, 1);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> free;
    for (const auto& e : location.makeUSD(1))
        free.emplace_back(e.location, e.length);
    EXPECT_EQ(free, gaps);
}

Range randomRange(std::mt19937& rng, std::uint32_t size) {
    const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, size + 4)(rng);
    const std::uint32_t length = std::uniform_int_distribution<std::uint32_t>(0, 12)(rng);
    return {start, start + length};
}

TEST(LocationModelTest, RandomChecksInputsAndMergesAgreeWithABitModel) {
    std::mt19937 rng(20261212);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(1, 160)(rng);
        Location location;
        location.setSize(size);
        Model model{std::vector<bool>(size, false)};
        for (int step = 0; step < 80; ++step) {
            if (rng() % 4 != 0) {
                const Range r = randomRange(rng, size);
                const std::uint32_t expected = model.code(r);
                ASSERT_EQ(location.check(r), expected) << "[" << r.start << ", " << r.end << ")";
                ASSERT_EQ(location.input(r), expected) << "[" << r.start << ", " << r.end << ")";
                if (expected == 0)
                    model.set(r);
            } else {
                // Another space's set, a little larger so that some of its ranges lie past this size.
                Location other;
                other.setSize(size + 4);
                Model otherModel{std::vector<bool>(size + 4, false)};
                for (auto i = rng() % 6; i > 0; --i) {
                    const Range r = randomRange(rng, size);
                    if (other.input(r) == 0)
                        otherModel.set(r);
                }
                std::uint32_t expected = 0;
                for (const Range& r : other.ranges())
                    if ((expected = model.code(r)) != 0)
                        break;
                ASSERT_EQ(location.checkLoc(other), expected);
                ASSERT_EQ(location.mergeLoc(other), expected);
                if (expected == 0)
                    for (const Range& r : other.ranges())
                        model.set(r);
            }
            expectMatches(location, model);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST(LocationModelTest, SwapAndMoveCarryTheWholeState) {
    Location a;
    a.setSize(10);
    ASSERT_EQ(a.input({1, 3}), 0u);
    Location b;
    b.setSize(100);
    ASSERT_EQ(b.input({50, 60}), 0u);
    ASSERT_EQ(b.input({70, 71}), 0u);
    (void)b.makeUSD(1);  // a filled cache travels with its set

    swap(a, b);
    EXPECT_EQ(a.getSize(), 100u);
    EXPECT_EQ(a.getUsed(), 11u);
    EXPECT_EQ(a.makeUSD(1).size(), 3u);
    EXPECT_EQ(b.getSize(), 10u);
    EXPECT_EQ(b.check({2, 3}), Location::kOverlap);

    Location moved(std::move(a));
    EXPECT_EQ(moved.getUsed(), 11u);
    EXPECT_EQ(moved.check({55, 56}), Location::kOverlap);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
    EXPECT_EQ(a.getSize(), 0u);
    a.setSize(5);  // and can be sized again
    b = std::move(moved);
    EXPECT_EQ(b.getUsedEnd(), 71u);
}

// The repair registers each file's blocks and merges every directory's set into its parent's; at
// 10^5 ranges a set that walks its ranges for each registration or merge takes seconds.
TEST(LocationModelTest, TenToTheFiveRangesInsertAndMergeQuickly) {
    constexpr std::uint32_t kCount = 100000;
    constexpr std::uint32_t kChildren = 10000;  // of kCount / kChildren ranges each
    const auto began = std::chrono::steady_clock::now();
    std::mt19937 rng(7);
    std::vector<std::uint32_t> order(kCount);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);

    // Even sectors registered one by one in random order.
    Location evens;
    evens.setSize(2 * kCount);
    for (std::uint32_t i : order)
        ASSERT_EQ(evens.input({2 * i, 2 * i + 1}), 0u);
    EXPECT_EQ(evens.ranges().size(), kCount);

    // Odd sectors in small sets spread over the space (child c holds the odd sectors 2i + 1 with
    // i % kChildren == c), merged one at a time in random order into a parent, the smaller set
    // into the larger after a swap, as a directory walk does.
    std::vector<std::uint32_t> children(kChildren);
    std::iota(children.begin(), children.end(), 0u);
    std::shuffle(children.begin(), children.end(), rng);
    Location odds;
    odds.setSize(2 * kCount);
    for (std::uint32_t c : children) {
        Location child;
        child.setSize(2 * kCount);
        for (std::uint32_t i = c; i < kCount; i += kChildren)
            ASSERT_EQ(child.input({2 * i + 1, 2 * i + 2}), 0u);
        if (child.ranges().size() > odds.ranges().size())
            swap(child, odds);
        ASSERT_EQ(odds.mergeLoc(child), 0u);
    }
    EXPECT_EQ(odds.getUsed(), kCount);
    EXPECT_EQ(odds.ranges().size(), kCount);

    // Every odd range touches an even one: a conflict-free merge of the two large sets.
    ASSERT_EQ(evens.mergeLoc(odds), 0u);
    EXPECT_EQ(evens.getUsed(), 2 * kCount);
    EXPECT_EQ(evens.ranges().size(), kCount);  // each odd sector joined to the even one before it
    EXPECT_TRUE(evens.makeUSD(2048).empty());
    EXPECT_EQ(evens.input({kCount, kCount + 1}), Location::kOverlap);
    EXPECT_EQ(evens.mergeLoc(odds), Location::kOverlap);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(seconds, 10.0) << "registering or merging grows faster than n log n";
}

} // namespace

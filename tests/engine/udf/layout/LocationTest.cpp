// Used-sector lists of the Kiv UDF layout: registration codes, merging, bitmaps, free extents.
#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "engine/udf/layout/Location.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace kivutill {

// Builds sets that the public operations never produce, to reach the internal guard.
struct LocationTestAccess {
    // Places the entry directly under the range's start, so neither the overlap check nor the size
    // check of input() runs.
    static void append(Location& location, Location::sectorRange range) { location.m_ranges.emplace(range.start, range); }
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the range type. In the unnamed namespace below it would be missed, and failures would print raw
// bytes.
inline void PrintTo(const Location::sectorRange& r, std::ostream* os) { *os << "[" << r.start << ", " << r.end << ")"; }

} // namespace kivutill

namespace {

using kivutill::Location;
using Range = Location::sectorRange;

// Sets the size before registering, because input() judges each range against it. Ranges go in as
// given, so a caller may pass them unsorted. A refused range is reported without stopping, and the
// set is still returned.
Location make(std::uint32_t size, std::initializer_list<Range> ranges) {
    Location location;
    location.setSize(size);
    for (const Range& r : ranges)
        EXPECT_EQ(location.input(r), 0u) << r.start << "-" << r.end;
    return location;
}

// Copies the ranges, so the result can serve as a snapshot to compare with after a later
// operation.
std::vector<Range> list(const Location& location) { return {location.ranges().begin(), location.ranges().end()}; }

// Length comes first: {10, 25} is ten bytes starting at sector 25. Only the length is in bytes,
// the start stays a sector number.
struct Extent {
    std::uint32_t bytes;
    std::uint32_t start;
    bool operator==(const Extent&) const = default;
};

std::vector<Extent> extents(const std::vector<kivutill::UDF_EXTENT_ADR>& in) {
    std::vector<Extent> out;
    for (const auto& e : in)
        out.push_back({e.length, e.location});
    return out;
}

// Bit 1 stands for overlap and bit 2 for an end past the size, and they combine: [35, 120) meets
// [30, 40) and ends after 100, so it answers 3. Ranges are half-open, so [20, 30) touches both
// neighbours without a conflict.
TEST(LocationTest, InputAnswersOverlapAndSizeCodes) {
    struct Case {
        const char* what;
        Range range;
        std::uint32_t code;
    };
    // Registered: [10, 20) and [30, 40) of 100 sectors.
    const Case cases[] = {
        {"free gap", {20, 30}, 0},
        {"touches the end of the first", {20, 25}, 0},
        {"touches the start of the second", {25, 30}, 0},
        {"before everything", {0, 10}, 0},
        {"up to the size", {40, 100}, 0},
        {"one sector into the first", {9, 11}, 1},
        {"last sector of the first", {19, 20}, 1},
        {"one sector into the second", {29, 31}, 1},
        {"inside", {12, 13}, 1},
        {"spans both", {5, 45}, 1},
        {"same range", {10, 20}, 1},
        {"past the size", {90, 101}, 2},
        {"starts at the size", {100, 101}, 2},
        {"overlap and past the size", {35, 120}, 3},
    };
    // The set is rebuilt for each case, or a range accepted in one case would conflict in the
    // next.
    for (const Case& c : cases) {
        Location location = make(100, {{10, 20}, {30, 40}});
        const std::vector<Range> before = list(location);
        // check() must not register what it tests: if it did, the input() that follows would
        // answer 1 for a free range.
        EXPECT_EQ(location.check(c.range), c.code) << c.what;
        EXPECT_EQ(location.input(c.range), c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(location.getUsed(), 20 + c.range.end - c.range.start) << c.what;
            // input() never joins neighbours here: even [20, 30), which closes the gap completely,
            // is kept as a third range.
            EXPECT_EQ(location.ranges().size(), 3u) << c.what;
        } else {
            EXPECT_EQ(list(location), before) << c.what << ": a refused range changes nothing";
            EXPECT_EQ(location.getUsed(), 20u) << c.what;
        }
    }
}

TEST(LocationTest, EmptyListAnswersOnlyTheSizeBit) {
    Location location = make(8, {});
    EXPECT_EQ(location.check({0, 8}), 0u);
    EXPECT_EQ(location.check({7, 9}), 2u);
    EXPECT_EQ(location.getUsedEnd(), 0u);
}

// Registered out of order. The used end is 61, from the highest range, although [0, 1) was
// registered last.
TEST(LocationTest, KeepsRangesSortedAndAdjacentRangesSeparate) {
    Location location = make(100, {{50, 60}, {10, 20}, {20, 30}, {60, 61}, {0, 1}});
    EXPECT_EQ(list(location), (std::vector<Range>{{0, 1}, {10, 20}, {20, 30}, {50, 60}, {60, 61}}));
    EXPECT_EQ(location.getUsed(), 1u + 10 + 10 + 10 + 1);
    EXPECT_EQ(location.getUsedEnd(), 61u);
}

// An empty range is still judged by its position: 50 is free and answers 0, 15 lies inside [10,
// 20) and answers 1. Neither is stored. A stored [50, 50) would risk cutting the free extent {80,
// 20} in two.
TEST(LocationTest, EmptyRangeRegistersNothing) {
    Location location = make(100, {{10, 20}});
    EXPECT_EQ(location.input({50, 50}), 0u);
    EXPECT_EQ(location.input({15, 15}), 1u);
    EXPECT_EQ(location.ranges().size(), 1u);
    EXPECT_EQ(extents(location.makeUSD(1)), (std::vector<Extent>{{10, 0}, {80, 20}}));
}

// The answer is the code of the lowest conflicting range, not all codes combined. In the second
// call [15, 16) gives 1, and [150, 160), which is past the size, adds nothing.
TEST(LocationTest, CheckLocAnswersTheFirstConflict) {
    Location location = make(100, {{10, 20}});
    EXPECT_EQ(location.checkLoc(make(200, {{0, 10}, {20, 100}})), 0u);
    EXPECT_EQ(location.checkLoc(make(200, {{0, 5}, {15, 16}, {150, 160}})), 1u);
    EXPECT_EQ(location.checkLoc(make(200, {{0, 5}, {150, 160}, {170, 180}})), 2u);
}

// Unlike input(), a merge joins a range to one it touches. [5, 10) and [20, 25) extend [10, 20) to
// [5, 25), and [35, 40) extends [40, 50) to [35, 50). Yet [0, 5) stays separate from [5, 25), and
// [30, 35) from [35, 50). The used count grows by 45 to 65 however the ranges are joined.
TEST(LocationTest, MergeJoinsTouchingRangesAndInsertsOthers) {
    Location location = make(100, {{10, 20}, {40, 50}});
    const Location other = make(100, {{0, 5}, {5, 10}, {20, 25}, {30, 35}, {35, 40}, {60, 70}, {80, 90}});
    EXPECT_EQ(location.mergeLoc(other), 0u);
    EXPECT_EQ(list(location), (std::vector<Range>{{0, 5}, {5, 25}, {30, 35}, {35, 50}, {60, 70}, {80, 90}}));
    EXPECT_EQ(location.getUsed(), 20u + other.getUsed());
    EXPECT_EQ(extents(location.makeUSD(2)), (std::vector<Extent>{{10, 25}, {20, 50}, {20, 70}, {20, 90}}));
}

// With nothing to join to, the touching ranges [3, 4) and [4, 9) are taken over as they are.
TEST(LocationTest, MergeIntoEmptyAppendsEverything) {
    Location location = make(100, {});
    EXPECT_EQ(location.mergeLoc(make(100, {{3, 4}, {4, 9}})), 0u);
    EXPECT_EQ(list(location), (std::vector<Range>{{3, 4}, {4, 9}}));
    EXPECT_EQ(location.getUsed(), 6u);
}

// In both calls the first range fits and the second conflicts, so a merge that inserted while
// checking would leave [0, 5) behind.
TEST(LocationTest, MergeWithAConflictChangesNothing) {
    Location location = make(100, {{10, 20}});
    EXPECT_EQ(location.mergeLoc(make(200, {{0, 5}, {19, 21}})), 1u);
    EXPECT_EQ(location.mergeLoc(make(200, {{0, 5}, {99, 101}})), 2u);
    EXPECT_EQ(list(location), (std::vector<Range>{{10, 20}}));
    EXPECT_EQ(location.getUsed(), 10u);
}

// checkLoc compares the other set's ranges with this one, not with each other. Sectors 8 and 9 are
// in both appended ranges, which shows only once the first has been merged.
TEST(LocationTest, MergeRaisesOnAnOverlapThatCheckLocCannotSee) {
    // The other list overlaps itself; each of its ranges alone fits.
    Location location = make(100, {{0, 5}});
    Location other = make(100, {});
    kivutill::LocationTestAccess::append(other, {5, 10});
    kivutill::LocationTestAccess::append(other, {8, 12});
    try {
        location.mergeLoc(other);
        FAIL() << "no exception";
    } catch (const kivutill::KivUtilityException& e) {
        EXPECT_EQ(e.code(), 0x8000000000000005ull);
        EXPECT_STREQ(e.what(), "Internal Error: Location duplicated");
    }
}

// Sector s is bit s % 8 of byte s / 8, lowest bit first, and a cleared bit means used. The return
// value is the number of bits cleared: 3 + 2 + 1 = 6.
TEST(LocationTest, MakeBitmapClearsUsedBits) {
    Location location = make(20, {{0, 3}, {7, 9}, {15, 16}});
    std::uint8_t bitmap[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(location.makeBitmap(bitmap, 20), 6u);
    EXPECT_EQ(bitmap[0], 0x78);  // bits 0-2 and 7 cleared
    EXPECT_EQ(bitmap[1], 0x7E);  // bits 8 and 15 cleared
    EXPECT_EQ(bitmap[2], 0xFF);  // beyond the ranges and beyond the bit count: untouched
}

// The bitmap made a few bytes at a time, with ranges across the windows' edges and bits past the
// count in the last byte, equals the bitmap made at once.
TEST(LocationTest, MakeBitmapInWindowsEqualsTheWhole) {
    // [7, 9), [15, 17) and [23, 33) cross byte edges, so a window has to clip them on either side.
    // 38 bits end inside the fifth byte, which leaves the sixth wholly past the count.
    const Location location = make(40, {{0, 3}, {7, 9}, {15, 17}, {23, 33}, {37, 38}});
    std::uint8_t whole[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint32_t all = location.makeBitmap(whole, 38);
    EXPECT_EQ(all, 18u);
    for (std::uint64_t size : {1u, 2u, 4u}) {
        SCOPED_TRACE(size);
        std::uint8_t pieces[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::uint32_t cleared = 0;
        // The window's start and length are in bytes, while 38 stays the bit count of the whole
        // map. With size 4 the second window is cut to 2 bytes. Each call counts only its own
        // bits, so the sum must reach 18 again.
        for (std::uint64_t first = 0; first < sizeof pieces; first += size)
            cleared += location.makeBitmap(pieces + first, 38, first, std::min<std::uint64_t>(size, sizeof pieces - first));
        EXPECT_EQ(cleared, all);
        EXPECT_EQ(std::vector<std::uint8_t>(pieces, pieces + 6), std::vector<std::uint8_t>(whole, whole + 6));
    }
}

TEST(LocationDeathTest, BitmapConditionsAreProgrammingErrors) {
    // The threadsafe style runs the test binary anew for each death test, so the child does not
    // depend on threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto clearTwice = [] {
        Location location = make(20, {{3, 5}});
        std::uint8_t bitmap[3] = {0xF7, 0xFF, 0xFF};  // bit 3 already clear
        location.makeBitmap(bitmap, 20);
    };
    // The range fits the set's own size of 20, but sectors 16 and 17 lie past the 16 bits asked
    // for.
    const auto pastTheBits = [] {
        Location location = make(20, {{10, 18}});
        std::uint8_t bitmap[3] = {0xFF, 0xFF, 0xFF};
        location.makeBitmap(bitmap, 16);
    };
    // make() has already set a size, and a second one without clear() in between is refused.
    const auto sizeTwice = [] {
        Location location = make(20, {{1, 2}});
        location.setSize(30);
    };
    EXPECT_DEATH(clearTwice(), "Assertion failed");
    EXPECT_DEATH(pastTheBits(), "Assertion failed");
    EXPECT_DEATH(sizeTwice(), "Assertion failed");
}

// The argument is the sector size in bytes. The gap from 51 to 100 is 49 sectors, so it is listed
// as 49 * 2048 bytes at sector 51.
TEST(LocationTest, MakeUSDListsTheGapsInBytes) {
    struct Case {
        const char* what;
        std::uint32_t size;
        std::initializer_list<Range> used;
        std::vector<Extent> free;
    };
    const Case cases[] = {
        {"nothing used", 10, {}, {{20480, 0}}},
        {"everything used", 10, {{0, 10}}, {}},
        {"used at both ends", 10, {{0, 2}, {8, 10}}, {{6 * 2048, 2}}},
        {"adjacent ranges leave no gap", 10, {{2, 4}, {4, 6}}, {{2 * 2048, 0}, {4 * 2048, 6}}},
        {"several gaps", 100, {{20, 30}, {50, 51}}, {{20 * 2048, 0}, {20 * 2048, 30}, {49 * 2048, 51}}},
    };
    for (const Case& c : cases) {
        Location location = make(c.size, c.used);
        EXPECT_EQ(extents(location.makeUSD(2048)), c.free) << c.what;
    }
}

// The list is kept between calls, so it has to be renewed after a change of the set and also for
// another sector size.
TEST(LocationTest, MakeUSDCacheFollowsChanges) {
    Location location = make(10, {{0, 2}});
    const auto& first = location.makeUSD(2048);
    // Compared before the next input(), since the list behind the reference may change with the
    // set.
    EXPECT_EQ(extents(first), (std::vector<Extent>{{8 * 2048, 2}}));
    // Splits the gap [2, 10) into [2, 5) and [6, 10), so a stale list would still show one extent
    // of 8 sectors.
    ASSERT_EQ(location.input({5, 6}), 0u);
    EXPECT_EQ(extents(location.makeUSD(2048)), (std::vector<Extent>{{3 * 2048, 2}, {4 * 2048, 6}}));
    EXPECT_EQ(extents(location.makeUSD(512)), (std::vector<Extent>{{3 * 512, 2}, {4 * 512, 6}}));
    std::vector<kivutill::UDF_EXTENT_ADR> copy;
    location.makeUSD(copy, 512);
    EXPECT_EQ(extents(copy), extents(location.makeUSD(512)));
}

TEST(LocationTest, MakeUSDSplitsExtentsAnExtentAdCannotHold) {
    // 2^20 free sectors of 2048 bytes = 2 GiB; an extent_ad holds less than 2^30 bytes.
    Location location = make(1u << 20, {});
    // Rounded down to whole sectors, so each next piece starts on a sector. Two pieces cover
    // 1048574 of the 1048576 sectors, and the last 2 form a third extent.
    const std::uint32_t maxSectors = ((1u << 30) - 1) / 2048;  // 524287
    EXPECT_EQ(extents(location.makeUSD(2048)),
              (std::vector<Extent>{{maxSectors * 2048, 0}, {maxSectors * 2048, maxSectors}, {2 * 2048, 2 * maxSectors}}));
}

// clear() drops the size too, which is why setSize() is allowed afterwards. The free list then
// covers just the new 4 sectors.
TEST(LocationTest, ClearForgetsEverything) {
    Location location = make(10, {{1, 3}});
    location.clear();
    EXPECT_TRUE(location.empty());
    EXPECT_EQ(location.getUsed(), 0u);
    EXPECT_EQ(location.getSize(), 0u);
    location.setSize(4);  // allowed again
    EXPECT_EQ(extents(location.makeUSD(1)), (std::vector<Extent>{{4, 0}}));
}

} // namespace

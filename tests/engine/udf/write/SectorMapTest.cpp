// The sector map on a simulated disk with a page group of 4 sectors: which page groups are
// written or zeroed, with which bytes, and when their images are dropped.
#include "engine/support/UdfWriteTestSupport.h"

#include "engine/udf/write/SectorMap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace udfwritetest;
using k::SectorMap;

constexpr std::uint16_t kPG = 4;

class SectorMapTest : public ::testing::Test {
public:
    SectorMapTest()
        : disk(64 * kSector),
          layout(static_cast<std::uint16_t>(kSector), 1024, kPG, 1572863, "Kiv-PRO", 0x11, false),
          map(&disk.drive(), &layout) {}

    // Maps [start, start + count) filled with fill and answers the buffer.
    std::uint8_t* mapFilled(std::uint32_t start, std::uint32_t count, std::uint8_t fill) {
        std::uint8_t* buffer = map.map(start, count);
        for (std::uint32_t i = 0; i < count * kSector; ++i)
            EXPECT_EQ(buffer[i], 0) << "the buffer is not zeroed at " << i;
        std::memset(buffer, fill, std::size_t{count} * kSector);
        return buffer;
    }
    // The first byte of each sector of [start, start + count) on the medium (sectors are uniform
    // in these tests).
    std::vector<std::uint8_t> onMedium(std::uint64_t start, std::uint64_t count) const {
        const Bytes bytes = disk.read(start, count);
        std::vector<std::uint8_t> out;
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto* s = bytes.data() + i * kSector;
            for (std::uint32_t b = 1; b < kSector; ++b)
                EXPECT_EQ(s[b], s[0]) << "sector " << start + i << " is not uniform";
            out.push_back(s[0]);
        }
        return out;
    }

    // The device's transfers: "write" or "zero", first sector, sectors.
    struct Transfer {
        std::string op;
        std::uint64_t start;
        std::uint64_t count;
        bool operator==(const Transfer&) const = default;
    };
    std::vector<Transfer> transfers() {
        std::vector<Transfer> out;
        for (const platform::sim::LogEntry& e : disk.disk().log())
            if (e.wrote())
                out.push_back({e.op, e.offset / kSector, e.length / kSector});
        return out;
    }

    SimImageDisk disk;
    k::FormatData layout;
    SectorMap map;
};

void PrintTo(const SectorMapTest::Transfer& t, std::ostream* os) { *os << t.op << " {" << t.start << ", " << t.count << "}"; }

TEST_F(SectorMapTest, ReservedRunIsWrittenInWholePageGroupsWithZerosForTheRest) {
    map.reserve(0, 16);
    map.reserve(17, 2);
    EXPECT_EQ(map.getPageGroupCount(), 5u);

    map.unMap(mapFilled(0, 16, 0xA1));
    EXPECT_EQ(disk.writes(), (std::vector<SectorWrite>{{0, 4}, {4, 4}, {8, 4}, {12, 4}}));
    // Page groups 0-3 are finished and dropped; page group 4 is still awaited.
    EXPECT_EQ(map.getPageGroupCount(), 1u);
    EXPECT_EQ(map.getState(15), SectorMap::SECTOR_FREE);  // its page group is dropped
    EXPECT_EQ(map.getState(17), SectorMap::SECTOR_RESERVED);

    disk.clearLog();
    map.unMap(mapFilled(17, 2, 0xB2));
    EXPECT_EQ(disk.writes(), (std::vector<SectorWrite>{{16, 4}}));
    EXPECT_EQ(onMedium(12, 8), (std::vector<std::uint8_t>{0xA1, 0xA1, 0xA1, 0xA1, 0, 0xB2, 0xB2, 0}));
    EXPECT_EQ(map.getPageGroupCount(), 0u);
    EXPECT_EQ(map.getAreaCount(), 0u);
}

// A page group whose every byte is zero goes to the card as a zero range, one page group a
// transfer like any other: an area's sectors past its data sectors, an area left zero, and a
// held page group that has nothing but zeros yet.
TEST_F(SectorMapTest, AllZeroPageGroupsAreZeroRanges) {
    map.reserve(0, 16);
    map.reserve(17, 1);
    std::uint8_t* head = map.map(0, 16, 2);  // data in its first two sectors only
    std::memset(head, 0x33, 2 * kSector);
    map.unMap(head);
    map.unMap(map.map(16, 1));  // zero, in a page group still awaited
    std::uint8_t* last = map.map(17, 1);
    std::memset(last, 0x44, kSector);
    map.unMap(last);
    EXPECT_EQ(transfers(), (std::vector<Transfer>{{"write", 0, 4},
                                                  {"zero", 4, 4},
                                                  {"zero", 8, 4},
                                                  {"zero", 12, 4},
                                                  {"zero", 16, 4},
                                                  {"write", 16, 4}}));
    EXPECT_EQ(onMedium(0, 20), (std::vector<std::uint8_t>{0x33, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                          0x44, 0, 0}));
    EXPECT_EQ(map.getPageGroupCount(), 0u);
}

// A streamed area is made a page group's part at a time, in order, straight into the page
// group (with what earlier areas left there), and written like a mapped one.
TEST_F(SectorMapTest, StreamedAreaIsMadeOnePageGroupAtATime) {
    map.reserve(5, 1);
    map.reserve(6, 10);
    map.unMap(mapFilled(5, 1, 0x55));  // held: its page group is still awaited
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
    map.stream(6, 10, [&](std::uint8_t* out, std::uint32_t first, std::uint32_t count) {
        asked.emplace_back(first, count);
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t b = 0; b < kSector; ++b)
                EXPECT_EQ(out[i * kSector + b], 0) << "not zeroed";
            std::memset(out + i * kSector, 0x60 + static_cast<int>(first + i), kSector);
        }
    });
    EXPECT_EQ(asked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {2, 4}, {6, 4}}));
    EXPECT_EQ(transfers(), (std::vector<Transfer>{{"write", 4, 4}, {"write", 4, 4}, {"write", 8, 4}, {"write", 12, 4}}));
    EXPECT_EQ(onMedium(4, 12),
              (std::vector<std::uint8_t>{0, 0x55, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69}));
    EXPECT_EQ(map.getPageGroupCount(), 0u);
    EXPECT_EQ(map.getAreaCount(), 0u);
}

TEST_F(SectorMapTest, SharedPageGroupIsRewrittenUntilItsLastAreaIsFinished) {
    map.reserve(8, 1);
    map.reserve(9, 1);
    std::uint8_t* a = mapFilled(8, 1, 0xAA);
    std::uint8_t* b = mapFilled(9, 1, 0xBB);

    map.unMap(a);
    EXPECT_EQ(disk.writes(), (std::vector<SectorWrite>{{8, 4}}));
    EXPECT_EQ(onMedium(8, 4), (std::vector<std::uint8_t>{0xAA, 0, 0, 0}));
    EXPECT_EQ(map.getPageGroupCount(), 1u);
    EXPECT_EQ(map.getState(8), SectorMap::SECTOR_WRITTEN);
    EXPECT_EQ(map.getState(9), SectorMap::SECTOR_MAPPED);

    map.unMap(b);
    EXPECT_EQ(disk.writes(), (std::vector<SectorWrite>{{8, 4}, {8, 4}}));
    EXPECT_EQ(onMedium(8, 4), (std::vector<std::uint8_t>{0xAA, 0xBB, 0, 0}));
    EXPECT_EQ(map.getPageGroupCount(), 0u);
}

TEST_F(SectorMapTest, UnreservedAreaIsWrittenOnceAndDroppedAtOnce) {
    map.reserve(0, 2);  // an awaited area elsewhere
    map.unMap(mapFilled(21, 6, 0xC3));  // page groups 5 and 6
    EXPECT_EQ(disk.writes(), (std::vector<SectorWrite>{{20, 4}, {24, 4}}));
    EXPECT_EQ(onMedium(20, 8), (std::vector<std::uint8_t>{0, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0}));
    EXPECT_EQ(map.getPageGroupCount(), 1u);  // only page group 0, still awaited
}

TEST_F(SectorMapTest, KeptAreaStaysInMemoryAndIsRewrittenWithNewBytes) {
    map.reserve(4, 2);
    std::uint8_t* kept = mapFilled(4, 2, 0x11);
    map.write(kept);
    EXPECT_EQ(map.getPageGroupCount(), 1u);
    EXPECT_EQ(map.getState(4), SectorMap::SECTOR_MAPPED);
    EXPECT_EQ(onMedium(4, 4), (std::vector<std::uint8_t>{0x11, 0x11, 0, 0}));

    // Another area finished in the same page group while the kept one is mapped.
    map.unMap(mapFilled(7, 1, 0x77));
    EXPECT_EQ(onMedium(4, 4), (std::vector<std::uint8_t>{0x11, 0x11, 0, 0x77}));

    std::memset(kept, 0x22, 2 * kSector);
    map.unMap(kept);
    EXPECT_EQ(disk.writes(), (std::vector<SectorWrite>{{4, 4}, {4, 4}, {4, 4}}));
    EXPECT_EQ(onMedium(4, 4), (std::vector<std::uint8_t>{0x22, 0x22, 0, 0x77}));
    EXPECT_EQ(map.getPageGroupCount(), 0u);
}

TEST_F(SectorMapTest, OverlappingAreasAreAllowedAndTheLaterWriteWins) {
    std::uint8_t* first = mapFilled(8, 2, 0xAA);
    std::uint8_t* second = mapFilled(9, 2, 0xBB);
    map.unMap(second);
    map.unMap(first);
    EXPECT_EQ(onMedium(8, 4), (std::vector<std::uint8_t>{0xAA, 0xAA, 0xBB, 0}));
}

TEST_F(SectorMapTest, SecondReservationRaisesAndKeepsTheEarlierSectorsOfTheCall) {
    map.reserve(5, 2);
    expectCode(k::KIV_ERR_INTERNAL_RESERVE_USED, [&] { map.reserve(3, 5); });
    EXPECT_EQ(map.getState(3), SectorMap::SECTOR_RESERVED);
    EXPECT_EQ(map.getState(4), SectorMap::SECTOR_RESERVED);
    EXPECT_EQ(map.getState(7), SectorMap::SECTOR_FREE);

    // A mapped or a written (still held) sector cannot be reserved either.
    map.reserve(12, 2);
    map.unMap(mapFilled(12, 1, 0x01));
    std::uint8_t* mapped = mapFilled(16, 1, 0x02);
    expectCode(k::KIV_ERR_INTERNAL_RESERVE_USED, [&] { map.reserve(12, 1); });
    expectCode(k::KIV_ERR_INTERNAL_RESERVE_USED, [&] { map.reserve(16, 1); });
    EXPECT_EQ(disk.writes().size(), 1u);
    (void)mapped;
}

TEST_F(SectorMapTest, EmptyOrWrappingReservationsAndForeignBuffersDoNothing) {
    map.reserve(10, 0);
    map.reserve(0xFFFFFFF0u, 0x20);  // start + count wraps
    EXPECT_EQ(map.getPageGroupCount(), 0u);

    std::uint8_t foreign[kSector] = {};
    map.write(foreign);
    map.unMap(foreign);
    map.unMap(nullptr);
    EXPECT_TRUE(disk.writes().empty());
    EXPECT_EQ(map.getAreaCount(), 0u);
}

TEST_F(SectorMapTest, WriteFailurePassesThroughWithTheAreaStatesUpdated) {
    map.reserve(0, 12);
    std::uint8_t* area = mapFilled(0, 12, 0x5A);  // page groups 0, 1, 2
    disk.failWriteAt(2);
    expectCode(k::KIV_ERR_WRITE, [&] { map.unMap(area); });
    // The second transfer failed; the third was not tried.
    EXPECT_EQ(disk.writes(), (std::vector<SectorWrite>{{0, 4}, {4, 4}}));
    for (std::uint32_t s : {4u, 5u, 11u})
        EXPECT_EQ(map.getState(s), SectorMap::SECTOR_WRITTEN) << s;
    EXPECT_EQ(map.getAreaCount(), 1u);  // still mapped: its buffer is still the map's

    // clear frees everything and writes nothing.
    disk.clearLog();
    map.clear();
    EXPECT_EQ(map.getPageGroupCount(), 0u);
    EXPECT_EQ(map.getAreaCount(), 0u);
    EXPECT_TRUE(disk.writes().empty());
}

} // namespace

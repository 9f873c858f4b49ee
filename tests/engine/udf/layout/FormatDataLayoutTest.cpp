// Placement of the Kiv UDF volume: the worked 64 GB example, the builder map, the area search,
// the repair's initialisation, the identifiers, and the layout dumps of three geometries.
#include "engine/support/FoundationFakes.h"

#include "engine/udf/layout/FormatData.h"
#include "engine/base/KivUtilityException.h"
#include "engine/udf/layout/LayoutDump.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace kivutill {
// Readable failure output for used ranges.
inline void PrintTo(const Location::sectorRange& r, std::ostream* os) { *os << "[" << r.start << ", " << r.end << ")"; }
} // namespace kivutill

namespace {

using kivutill::DescriptorArea;
using kivutill::DescriptorDataBase;
using kivutill::DescriptorEnum;
using kivutill::DescriptorFactory;
using kivutill::FormatData;
using kivutill::Location;
using Range = Location::sectorRange;

// Partition reference of areas addressed by volume sector. Reference 0 is the physical partition
// and 1 the metadata partition, each counting blocks from its own start.
constexpr std::uint16_t kVol = 65535;

// A fixed recording time keeps results that depend on it the same on every run.
kivutill::UdfTimestamp fixedTime() {
    kivutill::UdfTimestamp t;
    // The upper four bits hold the type (1, local time), the lower twelve the offset from UTC in
    // minutes: 9 x 60 = 540.
    t.typeAndTimezone = 0x1000 | 540;  // +09:00
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 7;
    t.minute = 8;
    t.second = 9;
    return t;
}

// A builder that only records what it was made for.
class RecordingBuilder final : public DescriptorDataBase {
public:
    // The base class gets the area's location, length and reference; the kind is kept here so that
    // a test can tell which area the builder was made for.
    RecordingBuilder(FormatData& layout, const DescriptorArea& area, int& destroyed)
        : DescriptorDataBase(&layout, area.location, area.length, area.reference), kind(area.kind),
          m_destroyed(destroyed) {}
    // Counting destructions shows when the layout drops or replaces a builder.
    ~RecordingBuilder() override { ++m_destroyed; }
    // Writes nothing to the buffer, so these tests check placement and not descriptor contents.
    bool makeData(std::uint8_t*) override { return true; }

    DescriptorEnum kind;

private:
    // Refers to the test's own counter, which therefore has to outlive the layout and every
    // builder in it.
    int& m_destroyed;
};

// Registers the same maker for every descriptor kind. The makers hold a reference to the caller's
// counter, so the factory must not be used after that counter is gone.
DescriptorFactory recordingFactory(int& destroyed) {
    DescriptorFactory factory;
    for (std::size_t i = 0; i < kivutill::kDescriptorEnumCount; ++i)
        factory.set(static_cast<DescriptorEnum>(i), [&destroyed](FormatData& layout, const DescriptorArea& area) {
            return std::make_unique<RecordingBuilder>(layout, area, destroyed);
        });
    return factory;
}

// Copies the used ranges of one space into a vector, so they can be compared with a literal list
// and later registrations do not change the copy. Ranges are half-open: {0, 16} covers sectors 0
// to 15.
std::vector<Range> ranges(const FormatData& layout, std::uint16_t reference) {
    const auto& list = layout.getLocationList(reference).ranges();
    return {list.begin(), list.end()};
}

// The 64 GB card of the worked example: P 2048, G 64, E 4096, N 31262719.
class WorkedExampleTest : public ::testing::Test {
protected:
    // Must stay declared before the layout. Members are destroyed in reverse order, and the
    // builders still increase this counter while the layout is being destroyed.
    int destroyed = 0;
    // The erase block comes before the page group here, whereas setPGEB() takes the page group
    // first.
    FormatData layout{2048, 4096, 64, 31262719, "KIV-CARD", 0x11, false, recordingFactory(destroyed), fixedTime()};

    void SetUp() override {
        // Order matters: init() resets the volume's ranges and places the system area, the
        // recognition sequence and the anchors; initDescData() then adds the descriptor sequences,
        // the integrity area and the partition contents.
        layout.init();
        layout.initDescData();
    }
};

TEST_F(WorkedExampleTest, DerivedSizes) {
    const FormatData::SizeDataKiv& size = layout.getSizeData();
    // The card has 31262720 sectors, or 7632 whole erase blocks of 4096 and a half one. The
    // partition takes 7630 of them, since one stays in front of it and one behind: 7630 x 4096 =
    // 31252480.
    EXPECT_EQ(size.getPTN_sects(), 31252480u);
    // One bit per partition block plus a 24-byte header: 31252480 / 8 + 24 = 3906584. That is a
    // little over 1907 sectors, so it takes 1908, and then 4096 when rounded up to an erase block.
    EXPECT_EQ(size.getUSB_bytes(), 3906584u);
    EXPECT_EQ(size.getUSB_sects(), 1908u);
    EXPECT_EQ(size.getUSB_alignedSects(), 4096u);
    // The same rule for the 4096 metadata blocks: 512 bytes of bits plus 24.
    EXPECT_EQ(size.getMBB_bytes(), 536u);
    EXPECT_EQ(layout.getPartitionPos().ulStart, 4096u);
    EXPECT_EQ(layout.getPartitionPos().ulSectors, 31252480u);
    // 6144 sectors remain after the partition.
    EXPECT_EQ(31262720u - (layout.getPartitionPos().ulStart + layout.getPartitionPos().ulSectors), 6144u);
    EXPECT_EQ(layout.getMetadataPartitionPos().ulStart, 12288u);
    EXPECT_EQ(layout.getMetadataPartitionPos().ulSectors, 4096u);
    EXPECT_EQ(layout.getMetadataAlignmentUnit(), 4096u);
    EXPECT_EQ(layout.getMetadataBitmapBits(), 4096u);
    // This counter holds the full size of the metadata partition, although three of its blocks are
    // already registered as used.
    EXPECT_EQ(layout.getFreeSpace(1), 4096u);
}

TEST_F(WorkedExampleTest, EveryAreaAndItsBuilder) {
    struct Case {
        DescriptorEnum kind;
        std::uint32_t start;  // volume sector
        std::uint32_t bytes;
        std::uint16_t reference;
        std::uint32_t block;  // tag location: block of the area's space
        std::uint32_t sectors;
    };
    using E = DescriptorEnum;
    // For reference 0 the block is the volume sector less the partition start of 4096, so MFB at
    // sector 12288 is block 8192. For volume areas block and sector are the same number.
    const Case cases[] = {
        {E::LSN0, 0, 32768, kVol, 0, 16},
        {E::VRS, 16, 8192, kVol, 16, 4},
        {E::AVDP_256, 256, 2048, kVol, 256, 1},
        {E::AVDP_N_256, 31262463, 2048, kVol, 31262463, 1},
        {E::AVDP_N, 31262719, 2048, kVol, 31262719, 1},
        {E::MVDS, 257, 65536, kVol, 257, 32},
        {E::RVDS, 31262464, 65536, kVol, 31262464, 32},
        {E::LVID, 384, 8192, kVol, 384, 4},
        {E::MBFE, 8193, 2048, 0, 4097, 1},
        {E::MFFE, 8192, 2048, 0, 4096, 1},
        {E::MFFE_MIRROR, 16384, 2048, 0, 12288, 1},
        {E::MBB, 8194, 536, 0, 4098, 1},
        {E::MFB, 12288, 8388608, 0, 8192, 4096},
        {E::MFB_MIRROR, 20480, 8388608, 0, 16384, 4096},
        {E::USB, 4096, 3906584, 0, 0, 1908},
        {E::NO_LVID, 511, 2048, kVol, 511, 1},
    };
    for (const Case& c : cases) {
        const char* name = kivutill::descriptorEnumName(c.kind);
        const FormatData::DescritorPos& pos = layout.getPos(c.kind);
        EXPECT_EQ(pos.ulStart, c.start) << name;
        EXPECT_EQ(pos.ulLength, c.bytes) << name;
        // The pair is sector count first, then start. Lengths are rounded up to whole sectors, so
        // the 536 bytes of MBB take one.
        EXPECT_EQ(layout.getSectorData(pos), std::make_pair(c.sectors, c.start)) << name;
        EXPECT_EQ(FormatData::defaultReference(c.kind), c.reference) << name;
        // The cast reaches the recorded kind. It gives null both for an empty slot and for a
        // builder of another class, and the assertion stops the test before the pointer is used.
        const auto* builder = dynamic_cast<const RecordingBuilder*>(layout.getDescriptorData(c.kind));
        ASSERT_NE(builder, nullptr) << name;
        EXPECT_EQ(builder->kind, c.kind) << name;
        EXPECT_EQ(builder->getAbsoluteLocation(), c.start) << name;
        EXPECT_EQ(builder->getLength(), c.bytes) << name;
        EXPECT_EQ(builder->getPartitionReference(), c.reference) << name;
        EXPECT_EQ(builder->getLocation(), c.block) << name;
        EXPECT_EQ(builder->getSectorLength(), c.sectors) << name;
    }
    // The file extent area begins at volume sector 24576 (partition block 20480).
    EXPECT_EQ(layout.getSizeData().getDefaultLocationMFBMirror() + 4096, 24576u);
}

TEST_F(WorkedExampleTest, UsedRangesOfTheThreeSpaces) {
    // The partition appears in the volume as one range, 4096 to 31256576, whatever is used inside
    // it. Ranges that touch stay separate, as {0, 16} and {16, 20} do. NO_LVID has a position and
    // a builder at sector 511 but is not registered as used.
    EXPECT_EQ(ranges(layout, kVol), (std::vector<Range>{{0, 16},
                                                         {16, 20},
                                                         {256, 257},
                                                         {257, 289},
                                                         {384, 388},
                                                         {4096, 31256576},
                                                         {31262463, 31262464},
                                                         {31262464, 31262496},
                                                         {31262719, 31262720}}));
    EXPECT_EQ(layout.getLocationList(kVol).getSize(), 31262720u);
    EXPECT_EQ(ranges(layout, 0),
              (std::vector<Range>{
                  {0, 1908}, {4096, 4097}, {4097, 4098}, {4098, 4099}, {8192, 12288}, {12288, 12289}, {16384, 20480}}));
    EXPECT_EQ(layout.getLocationList(0).getSize(), 31252480u);
    // In order: the space bitmap, the three metadata entries, the metadata body, the mirror's
    // entry and the mirror's body, 10104 blocks together.
    EXPECT_EQ(layout.getLocationList(0).getUsed(), 1908u + 3 + 4096 + 1 + 4096);
    EXPECT_EQ(ranges(layout, 1), (std::vector<Range>{{0, 3}}));
    EXPECT_EQ(layout.getLocationList(1).getSize(), 4096u);
    // getUsedSize() gives the end of the last used range, not the sum. For the physical partition
    // that is 20480, while only 10104 blocks are used.
    EXPECT_EQ(layout.getUsedSize(1), 3u);
    EXPECT_EQ(layout.getUsedSize(0), 20480u);
}

TEST_F(WorkedExampleTest, FiveUnallocatedExtentsOfTheVolume) {
    struct Extent {
        std::uint32_t first, last;
    };
    // These are the gaps between the nine used ranges, with both ends included. The first runs
    // from sector 20 to 255, which is 236 sectors or 483328 bytes.
    const Extent expected[] = {{20, 255}, {289, 383}, {388, 4095}, {31256576, 31262462}, {31262496, 31262718}};
    const auto& extents = layout.getVecAD();
    ASSERT_EQ(extents.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(extents[i].location, expected[i].first) << i;
        EXPECT_EQ(extents[i].length, (expected[i].last - expected[i].first + 1) * 2048) << i;
    }
}

TEST_F(WorkedExampleTest, BitmapsOfBothPartitions) {
    // Metadata partition: blocks 0-2 used of 4096.
    std::vector<std::uint8_t> metadata(512, 0xFF);
    // A set bit means free. The buffer has to be filled with ones beforehand, because makeBitmap()
    // only clears the bits of used blocks; it returns how many it cleared.
    EXPECT_EQ(layout.makeBitmap(metadata.data(), 4096, 1), 3u);
    // The lowest bit stands for the lowest block: blocks 0 to 2 cleared leave 11111000.
    EXPECT_EQ(metadata[0], 0xF8);
    EXPECT_EQ(metadata[1], 0xFF);
    // Physical partition: every used block cleared once.
    std::vector<std::uint8_t> physical(31252480 / 8, 0xFF);
    EXPECT_EQ(layout.makeBitmap(physical.data(), 31252480, 0), 10104u);
    EXPECT_EQ(physical[1908 / 8], 0xF0);  // blocks 1904-1907 used, 1908-1911 free
    EXPECT_EQ(physical[4096 / 8], 0xF8);  // the three metadata entries
    // Block 20480 is the first one after the mirror's body, so this byte must be untouched.
    EXPECT_EQ(physical[20480 / 8], 0xFF);
}

TEST_F(WorkedExampleTest, RunningInitAgainReplacesBuildersAndResetsTheVolume) {
    const int before = destroyed;
    // Kept for comparison only. The second init() destroys this builder, so the pointer must not
    // be dereferenced afterwards.
    auto* oldAnchor = layout.getDescriptorData(DescriptorEnum::AVDP_256);
    layout.init();
    EXPECT_EQ(destroyed - before, 6);  // 0, 15, 1, 2, 3, 4 replaced
    EXPECT_NE(layout.getDescriptorData(DescriptorEnum::AVDP_256), oldAnchor);
    // Only what init() itself places is left in the volume space; the sequences, the integrity
    // area and the partition are gone until initDescData() runs again.
    EXPECT_EQ(ranges(layout, kVol),
              (std::vector<Range>{{0, 16}, {16, 20}, {256, 257}, {31262463, 31262464}, {31262719, 31262720}}));
    layout.initDescData();
    // Back to the counts of the first pass: repeating both calls does not pile up ranges or
    // extents.
    EXPECT_EQ(layout.getLocationList(kVol).ranges().size(), 9u);
    EXPECT_EQ(layout.getVecAD().size(), 5u);
    EXPECT_EQ(ranges(layout, 1), (std::vector<Range>{{0, 3}}));
}

TEST_F(WorkedExampleTest, SetAndClearBuilders) {
    const int before = destroyed;
    // Passing null empties the slot and destroys the builder that was in it.
    layout.setDescriptorData(DescriptorEnum::LVID, nullptr);
    EXPECT_EQ(destroyed - before, 1);
    EXPECT_EQ(layout.getDescriptorData(DescriptorEnum::LVID), nullptr);
    // Raises both counters first, so that the zeros checked below show a reset and not merely the
    // starting value.
    layout.addDirectory();
    layout.addFile();
    layout.clearDescData();
    // One builder went with LVID above and the other 15 go here.
    EXPECT_EQ(destroyed - before, 16);
    for (std::size_t i = 0; i < kivutill::kDescriptorEnumCount; ++i)
        EXPECT_EQ(layout.getDescriptorData(static_cast<DescriptorEnum>(i)), nullptr);
    for (std::uint16_t reference : {kVol, std::uint16_t{0}, std::uint16_t{1}})
        EXPECT_TRUE(layout.getLocationList(reference).empty());
    EXPECT_EQ(layout.getNumberOfFiles(), 0u);
    EXPECT_EQ(layout.getNumberOfDirectories(), 0u);
}

TEST_F(WorkedExampleTest, RegistrationThroughABuilderUsesItsSpace) {
    // Stands for an area at volume sector 12298 in the metadata partition, which begins at 12288;
    // its block is therefore 10. Its 4096 bytes take two blocks, registered as {10, 12}.
    RecordingBuilder fsd(layout, DescriptorArea{DescriptorEnum::MFB, 12288 + 10, 4096, 1}, destroyed);
    EXPECT_EQ(fsd.getLocation(), 10u);
    // inputLocation() returns 0 when the range was free and is now registered, 1 when it is
    // already in use, and 2 when it does not fit the space.
    EXPECT_EQ(layout.inputLocation(fsd), 0u);
    EXPECT_EQ(layout.inputLocation(fsd), 1u);
    EXPECT_EQ(ranges(layout, 1), (std::vector<Range>{{0, 3}, {10, 12}}));
    // Blocks 4095 and 4096 are asked for, but the metadata partition ends at block 4095.
    EXPECT_EQ(layout.inputLocation(4095, 2, 1), 2u);
    // In 32 bits the end would wrap to 0x10 and look as if it lay inside the partition.
    EXPECT_EQ(layout.inputLocation(0xFFFFFFF0u, 0x20, 1), 2u);  // end beyond 32 bits
}

TEST_F(WorkedExampleTest, GetAreaSearchesInEraseBlockSteps) {
    std::uint32_t sector = 0;
    // From block 0 every erase block up to the file extent area is taken.
    layout.setAllocationCursor(0);
    // The first argument is in bytes: 4096 x 2048 is one whole erase block. The result and the
    // cursor are blocks of the physical partition.
    ASSERT_TRUE(layout.getArea(4096 * 2048, sector));
    EXPECT_EQ(sector, 20480u);
    EXPECT_EQ(layout.getAllocationCursor(), 24576u);
    // Two sectors; the cursor still moves a whole erase block.
    ASSERT_TRUE(layout.getArea(3000, sector));
    EXPECT_EQ(sector, 24576u);
    EXPECT_EQ(layout.getAllocationCursor(), 28672u);
    // A block already in use is stepped over.
    ASSERT_EQ(layout.inputLocation(28672 + 4095, 1, 0), 0u);
    ASSERT_TRUE(layout.getArea(4096 * 2048, sector));
    EXPECT_EQ(sector, 32768u);
    // Past the end of the partition: false, nothing registered.
    const std::uint32_t used = layout.getLocationList(0).getUsed();
    // One block is left from here, and the request below needs two.
    layout.setAllocationCursor(31252480 - 1);
    // A marker value, to show that a failed search does not write its output.
    sector = 7;
    EXPECT_FALSE(layout.getArea(4096, sector));
    EXPECT_EQ(sector, 7u);
    EXPECT_EQ(layout.getLocationList(0).getUsed(), used);
}

TEST(FormatDataTest, LayoutWithoutBuildersPlacesAndRegistersTheSame) {
    // An empty factory makes no builders, yet positions, used ranges and free extents have to come
    // out as in the worked example.
    FormatData layout(2048, 4096, 64, 31262719, "KIV-CARD", 0x11, false, {}, fixedTime());
    layout.init();
    layout.initDescData();
    for (std::size_t i = 0; i < kivutill::kDescriptorEnumCount; ++i)
        EXPECT_EQ(layout.getDescriptorData(static_cast<DescriptorEnum>(i)), nullptr);
    EXPECT_EQ(layout.getVecAD().size(), 5u);
    EXPECT_EQ(layout.getLocationList(0).getUsed(), 10104u);
}

TEST(FormatDataTest, RepairLearnsTheGeometryLater) {
    int destroyed = 0;
    // A repair without the geometry page builds the layout with G = E = 0.
    FormatData layout(2048, 0, 0, 31262719, "KIV-CARD", 0x12, false, recordingFactory(destroyed), fixedTime());
    EXPECT_EQ(FormatData::FI_APPLICATION_ID.suffix[0], 0);
    EXPECT_EQ(FormatData::FI_APPLICATION_ID.suffix[2], 0);
    layout.init();
    // Anchors, system area and recognition sequence are placed; no partition yet.
    std::uint64_t freeBytes = 0;
    // Summed in 64 bits, since about 64 GB does not fit in 32. Taken off are 16 sectors of system
    // area, 4 of recognition sequence and 3 anchors.
    for (const auto& extent : layout.getVecAD())
        freeBytes += extent.length;
    EXPECT_EQ(freeBytes, (31262720ull - 16 - 4 - 3) * 2048);

    // Page group first, then erase block. The call also works out the positions that depend on
    // them, before init() runs again.
    layout.setPGEB(64, 4096);
    EXPECT_EQ(layout.getPGSize(), 64);
    EXPECT_EQ(layout.getEBSize(), 4096u);
    EXPECT_EQ(layout.getMetadataAlignmentUnit(), 4096u);
    // G and E / G are recorded in the application identifier (read back by the next repair).
    EXPECT_EQ(FormatData::FI_APPLICATION_ID.suffix[0], 64);
    EXPECT_EQ(FormatData::FI_APPLICATION_ID.suffix[1], 0);
    EXPECT_EQ(FormatData::FI_APPLICATION_ID.suffix[2], 64);
    EXPECT_EQ(FormatData::FI_APPLICATION_ID.suffix[3], 0);
    // The revision byte is the sixth constructor argument, 0x12 in this test and 0x11 in the
    // others.
    EXPECT_EQ(FormatData::FI_IMPLEMENTATION_ID.suffix[5], 0x12);
    EXPECT_EQ(layout.getPos(DescriptorEnum::MFFE).ulStart, 8192u);
    EXPECT_EQ(layout.getPos(DescriptorEnum::MFB_MIRROR).ulStart, 20480u);

    layout.init();
    // The metadata size is passed in here instead of being derived as one erase block, so 6000
    // does not have to be a multiple of 4096.
    layout.initDescDataRepair(6000);
    EXPECT_EQ(layout.getMetadataPartitionPos().ulStart, 12288u);
    EXPECT_EQ(layout.getMetadataPartitionPos().ulSectors, 6000u);
    EXPECT_EQ(layout.getLocationList(1).getSize(), 6000u);
    // Unlike a new format, which registers blocks 0 to 2, the repair starts with no metadata block
    // in use.
    EXPECT_TRUE(layout.getLocationList(1).empty());
    // Sequences, integrity, the three metadata entries and the space bitmap; not the bodies.
    EXPECT_EQ(ranges(layout, 0), (std::vector<Range>{{0, 1908}, {4096, 4097}, {4097, 4098}, {12288, 12289}}));
    // The metadata bitmap gets its builder from initMBBODY() below.
    EXPECT_EQ(layout.getDescriptorData(DescriptorEnum::MBB), nullptr);
    EXPECT_EQ(layout.getDescriptorData(DescriptorEnum::MFB), nullptr);
    EXPECT_EQ(layout.getVecAD().size(), 5u);

    layout.initMBBODY(6000);
    const auto* mbb = layout.getDescriptorData(DescriptorEnum::MBB);
    ASSERT_NE(mbb, nullptr);
    // 6000 bits are 750 bytes, plus the 24-byte header. The result fits in one sector, block 4098.
    EXPECT_EQ(mbb->getLength(), 750u + 24);
    EXPECT_EQ(mbb->getLocation(), 4098u);
    // The list is kept in order of position, so the new range goes in front of {12288, 12289}.
    EXPECT_EQ(ranges(layout, 0).at(3), (Range{4098, 4099}));

    // One call has to change the free space, the bitmap size and the partition length together; if
    // they drifted apart, the bitmap would no longer match its partition.
    layout.setMetadataSectors(8192);
    EXPECT_EQ(layout.getFreeSpace(1), 8192u);
    EXPECT_EQ(layout.getMetadataBitmapBits(), 8192u);
    EXPECT_EQ(layout.getMetadataPartitionPos().ulSectors, 8192u);
}

TEST(FormatDataTest, FileTypeClassification) {
    // Type 4, a directory, gives 1 and type 13, a stream directory, gives 2. The four types mapped
    // to 0 form one class, and every type not listed has to give 3.
    std::map<int, int> expected = {{4, 1}, {5, 0}, {8, 0}, {12, 0}, {249, 0}, {13, 2}};
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int type = 0; type < 256; ++type) {
        auto it = expected.find(type);
        EXPECT_EQ(FormatData::checkFileType(static_cast<std::uint8_t>(type)), it == expected.end() ? 3 : it->second)
            << type;
    }
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    // Two hex digits and the terminating zero need three bytes.
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        out += (i ? " " : "") + std::string(b);
    }
    return out;
}

// Views the identifier as raw bytes: flags, 23 bytes of identifier, 8 bytes of suffix. This
// depends on UdfEntityId being laid out without padding, 32 bytes in all.
std::string regid(const kivutill::UdfEntityId& id) { return hex(reinterpret_cast<const std::uint8_t*>(&id), 32); }

TEST(FormatDataTest, Identifiers) {
    // The constructor fills the static identifiers, so the object is needed although nothing is
    // read from it. Constructing another layout replaces them.
    FormatData layout(2048, 4096, 64, 31262719, "KIV-CARD", 0x11, false, {}, fixedTime());
    // "*Tavo QUELN RBTQ", suffix 03 01 00 00 00 11 88 01.
    EXPECT_EQ(regid(FormatData::FI_IMPLEMENTATION_ID),
              "00 2A 54 61 76 6F 20 51 55 45 4C 4E 20 52 42 54 51 00 00 00 00 00 00 00 03 01 00 00 00 11 88 01");
    // "*Tavo KIV-CARD", G = 64, E / G = 64.
    EXPECT_EQ(regid(FormatData::FI_APPLICATION_ID),
              "00 2A 54 61 76 6F 20 4B 49 56 2D 43 41 52 44 00 00 00 00 00 00 00 00 00 40 00 40 00 00 00 00 00");
    // The suffix begins with 50 02, which is 0x0250 stored low byte first: UDF revision 2.50.
    EXPECT_EQ(regid(FormatData::FI_DOMAIN_ID),
              "00 2A 4F 53 54 41 20 55 44 46 20 43 6F 6D 70 6C 69 61 6E 74 00 00 00 00 50 02 00 00 00 00 00 00");
    EXPECT_EQ(regid(FormatData::FI_PARTITION_TYPE_ID),
              "00 2A 55 44 46 20 4D 65 74 61 64 61 74 61 20 50 61 72 74 69 74 69 6F 6E 50 02 03 01 00 00 00 00");
    EXPECT_EQ(regid(FormatData::FI_PARTITION_CONTENTS),
              "00 2B 4E 53 52 30 33 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(regid(FormatData::FI_IUVD_IMPL_ID),
              "00 2A 55 44 46 20 4C 56 20 49 6E 66 6F 00 00 00 00 00 00 00 00 00 00 00 50 02 03 01 00 00 00 00");
    // Each record is a zero type byte, five characters of identifier and version 1, with zeros to
    // the end.
    for (const auto* vsd : {&FormatData::FI_BEA01, &FormatData::FI_NSR03, &FormatData::FI_TEA01}) {
        EXPECT_EQ((*vsd)[0], 0);
        EXPECT_EQ((*vsd)[6], 1);
        EXPECT_TRUE(std::all_of(vsd->begin() + 7, vsd->end(), [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(FormatData::FI_BEA01.data() + 1), 5), "BEA01");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(FormatData::FI_NSR03.data() + 1), 5), "NSR03");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(FormatData::FI_TEA01.data() + 1), 5), "TEA01");
    EXPECT_STREQ(FormatData::FI_PVD_VOLUME_ID, "Tavo QUELN");
    EXPECT_STREQ(FormatData::FI_VOLUME_SET_ID, "QUELN   ");
    EXPECT_STREQ(FormatData::FI_FILE_SET_ID, "QUELN");
    EXPECT_STREQ(FormatData::FI_CHARACTER_SET, "OSTA Compressed Unicode");

    // A product identification longer than the identifier field is cut at 23 bytes.
    FormatData longer(2048, 32768, 256, 1073741823, "ABCDEFGHIJKLMNOPQRSTU", 0x11, false, {}, fixedTime());
    // The six characters of the prefix leave room for 17, so the text ends at Q. In the suffix,
    // page group 256 is 00 01 and 32768 / 256 = 128 is 80 00.
    EXPECT_EQ(regid(FormatData::FI_APPLICATION_ID),
              "00 2A 54 61 76 6F 20 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 00 01 80 00 00 00 00 00");
}

TEST(FormatDataTest, DefaultLabelIsTheRecordingTime) {
    // Starts from no label, so the one found below can only come from the constructor.
    ASSERT_FALSE(FormatData::setVolumeLabel(nullptr));
    {
        // The seventh argument asks for the label made from the recording time.
        FormatData layout(2048, 4096, 64, 31262719, "KIV-CARD", 0x11, true, {}, fixedTime());
        EXPECT_EQ(FormatData::FI_VOLUME_ID[0], 8);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(FormatData::FI_VOLUME_ID.data() + 1), 21),
                  "QUELN 20240305_070809");
        // The text has 21 characters, and the compression byte makes it 22.
        EXPECT_EQ(FormatData::FI_VOLUME_ID[127], 22);
    }
    // Without the flag the label set before stays.
    ASSERT_TRUE(FormatData::setVolumeLabel("CARD"));
    FormatData layout(2048, 4096, 64, 31262719, "KIV-CARD", 0x11, false, {}, fixedTime());
    EXPECT_EQ(FormatData::FI_VOLUME_ID[127], 5);
    // The label is static, so it is cleared here for the tests that run later in the same process.
    FormatData::setVolumeLabel(nullptr);
}

TEST(FormatDataTest, RecordingTimeComesFromTheProcessClock) {
    // In this notation the sign is reversed: "JST-9" is nine hours ahead of UTC. The zone and the
    // clock must both be set before the layout is constructed, because the constructor reads the
    // time.
    foundationtest::ScopedTimeZone zone("JST-9");
    // 2024-03-04 22:08:09 UTC = 2024-03-05 07:08:09 +09:00.
    platform::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1709590089)));
    // Declared after the clock it installs, so it is taken out again before that clock is
    // destroyed.
    platform::ScopedClock installed(clock);
    // Leaves out the factory and the time, so the constructor takes the time from the installed
    // clock.
    FormatData layout(2048, 4096, 64, 31262719, "KIV-CARD", 0x11, true);
    const kivutill::UdfTimestamp& t = layout.getRecordingTime();
    EXPECT_EQ(t.typeAndTimezone, 0x1000 | 540);
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.hour, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(FormatData::FI_VOLUME_ID.data() + 1), 21),
              "QUELN 20240305_070809");
    FormatData::setVolumeLabel(nullptr);
}

TEST(FormatDataTest, CountersStartAsAFreshFormatExpects) {
    FormatData layout(2048, 4096, 64, 31262719, "KIV-CARD", 0x11, false, {}, fixedTime());
    EXPECT_EQ(layout.getSerialNo(), 1);
    // UDF reserves the unique IDs below 16, so the first one free for use is 16.
    EXPECT_EQ(layout.getUniqueID(), 16u);
    EXPECT_EQ(layout.getNumberOfFiles(), 0u);
    EXPECT_EQ(layout.getNumberOfDirectories(), 0u);
    EXPECT_EQ(layout.getFreeSpace(0), 0u);
    EXPECT_EQ(layout.getAllocationCursor(), 0u);
    FormatData::DescritorPos pos;
    // Takes a start and a number of sectors and stores the length in bytes: 3 x 2048 = 6144.
    layout.setPosBySector(pos, 100, 3);
    EXPECT_EQ(pos.ulStart, 100u);
    EXPECT_EQ(pos.ulLength, 6144u);
    // The length is the first member. One byte more than three sectors is rounded up to four.
    EXPECT_EQ(layout.getSectorLen(FormatData::DescritorPos{6145, 0}), 4u);
}

TEST(FormatDataDeathTest, ProgrammingErrors) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which is more reliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 4000 is neither a power of two nor a multiple of the page group of 64.
    EXPECT_DEATH(FormatData(2048, 4000, 64, 31262719, "X", 0x11, false, {}, fixedTime()), "Assertion failed");
    // A zero page group beside a real erase block is refused; only the pair of zeros used by the
    // repair passes.
    EXPECT_DEATH(FormatData(2048, 4096, 0, 31262719, "X", 0x11, false, {}, fixedTime()), "Assertion failed");
    // The layout is built inside the statement, so it exists in the child process only. Reference
    // 2 is none of the three spaces.
    EXPECT_DEATH(
        {
            FormatData layout(2048, 4096, 64, 31262719, "X", 0x11, false, {}, fixedTime());
            layout.inputLocation(0, 1, 2);
        },
        "Assertion failed");
    EXPECT_DEATH(
        {
            FormatData layout(2048, 0, 0, 31262719, "X", 0x12, false, {}, fixedTime());
            layout.initDescData();  // no erase-block size yet
        },
        "Assertion failed");
}

// ---- Layout dumps of three geometries ------------------------------------------------------
// The stored dumps live in golden/ beside this file. After a deliberate layout change, run the
// test once with ORLUNE_UPDATE_GOLDEN=1 to rewrite them, and check the difference by hand.

// From the source folder, not __FILE__: a compiler cache may compile this file under a relative path.
std::filesystem::path goldenDir() { return std::filesystem::path(ORLUNE_SOURCE_DIR) / "tests/engine/udf/golden"; }

struct Geometry {
    // Name of the stored dump in the golden folder; the hand-computed test uses it merely as a
    // label in messages.
    const char* file;
    std::uint32_t eraseBlock;
    std::uint16_t pageGroup;
    std::uint32_t lastLBA;
};

// GoogleTest finds this through the namespace of Geometry, so it has to stay beside the type.
// Without it, failures would show the parameter as raw bytes.
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.file; }

class LayoutDumpTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(LayoutDumpTest, MatchesTheStoredDump) {
    const Geometry& g = GetParam();
    FormatData layout(2048, g.eraseBlock, g.pageGroup, g.lastLBA, "KIV-CARD", 0x11, false, {}, fixedTime());
    layout.init();
    layout.initDescData();
    const std::string dump = kivutill::dumpLayout(layout);
    const std::filesystem::path path = goldenDir() / g.file;
    // The variable may be unset, so the pointer is checked first. Any value that does not begin
    // with 1 leaves the stored dumps alone.
    if (const char* update = std::getenv("ORLUNE_UPDATE_GOLDEN"); update && *update == '1') {
        // The temporary stream is closed at the end of this statement. Binary mode, here and when
        // reading, keeps line ends the same on every platform.
        std::ofstream(path, std::ios::binary) << dump;
        // Leaves the test as skipped, so a run that rewrote the dumps is not reported as a
        // successful comparison.
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    // Stops here, so that a missing file is reported as such and not as a difference from an empty
    // dump.
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(dump, stored.str());
}

INSTANTIATE_TEST_SUITE_P(Geometries, LayoutDumpTest,
                         ::testing::Values(Geometry{"layout-3GiB-E1024-G16.txt", 1024, 16, 1572863},
                                           Geometry{"layout-64GiB-E4096-G64.txt", 4096, 64, 33554431},
                                           Geometry{"layout-2TiB-E32768-G256.txt", 32768, 256, 1073741823}),
                         [](const ::testing::TestParamInfo<Geometry>& param) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so the file name cannot serve. The first geometry
                             // becomes E1024_N1572863.
                             return "E" + std::to_string(param.param.eraseBlock) + "_N" +
                                    std::to_string(param.param.lastLBA);
                         });

// The numbers of the three dumps, worked out by hand from the layout formulas.
TEST(LayoutDumpTest, HandComputedNumbers) {
    struct Case {
        Geometry g;
        // Here b is the size of the space bitmap in sectors and r the same size rounded up to
        // erase blocks. The positions from mffe to mirrorBody are volume sectors, and physicalUsed
        // counts partition blocks.
        std::uint32_t ptn, usbBytes, b, r, mbbBytes, mffe, mfb, mirrorFe, mirrorBody, physicalUsed;
        // First and last sector of each free extent, both included.
        std::uint32_t freeExtents[5][2];
    };
    const Case cases[] = {
        {{"3 GiB", 1024, 16, 1572863},
         1570816, 196376, 96, 1024, 152, 2048, 3072, 4096, 5120, 2148,
         {{20, 255}, {289, 383}, {388, 1023}, {1571840, 1572606}, {1572640, 1572862}}},
        {{"64 GiB", 4096, 64, 33554431},
         33546240, 4193304, 2048, 4096, 536, 8192, 12288, 16384, 20480, 10244,
         {{20, 255}, {289, 383}, {388, 4095}, {33550336, 33554174}, {33554208, 33554430}}},
        {{"2 TiB", 32768, 256, 1073741823},
         1073676288, 134209560, 65533, 65536, 4120, 98304, 131072, 163840, 196608, 131075,
         {{20, 255}, {289, 383}, {388, 32767}, {1073709056, 1073741566}, {1073741600, 1073741822}}},
    };
    for (const Case& c : cases) {
        FormatData layout(2048, c.g.eraseBlock, c.g.pageGroup, c.g.lastLBA, "KIV-CARD", 0x11, false, {}, fixedTime());
        layout.init();
        layout.initDescData();
        const FormatData::SizeDataKiv& s = layout.getSizeData();
        // For 3 GiB, 1572864 / 1024 = 1536 erase blocks; less one at each end, 1534 x 1024 =
        // 1570816.
        EXPECT_EQ(s.getPTN_sects(), c.ptn) << c.g.file;
        EXPECT_EQ(s.getUSB_bytes(), c.usbBytes) << c.g.file;
        EXPECT_EQ(s.getUSB_sects(), c.b) << c.g.file;
        // For 2 TiB the bitmap needs 65533 sectors, which round up to two erase blocks of 32768.
        // The metadata entries therefore begin at 32768 + 65536 = 98304.
        EXPECT_EQ(s.getUSB_alignedSects(), c.r) << c.g.file;
        EXPECT_EQ(s.getMBB_bytes(), c.mbbBytes) << c.g.file;
        EXPECT_EQ(layout.getPos(DescriptorEnum::MFFE).ulStart, c.mffe) << c.g.file;
        EXPECT_EQ(layout.getPos(DescriptorEnum::MBFE).ulStart, c.mffe + 1) << c.g.file;
        // The two file entries and the bitmap body follow each other directly; the metadata body
        // then begins at the next erase block.
        EXPECT_EQ(layout.getPos(DescriptorEnum::MBB).ulStart, c.mffe + 2) << c.g.file;
        EXPECT_EQ(layout.getPos(DescriptorEnum::MFB).ulStart, c.mfb) << c.g.file;
        EXPECT_EQ(layout.getPos(DescriptorEnum::MFFE_MIRROR).ulStart, c.mirrorFe) << c.g.file;
        EXPECT_EQ(layout.getPos(DescriptorEnum::MFB_MIRROR).ulStart, c.mirrorBody) << c.g.file;
        // For 2 TiB the metadata bitmap has 4120 bytes and takes three sectors instead of one:
        // 65533 + 1 + 1 + 3 + 32768 + 1 + 32768 = 131075.
        EXPECT_EQ(layout.getLocationList(0).getUsed(), c.physicalUsed) << c.g.file;
        const auto& extents = layout.getVecAD();
        // Must stop the test when it fails, because the loop below reads five entries without
        // checking.
        ASSERT_EQ(extents.size(), 5u) << c.g.file;
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(extents[i].location, c.freeExtents[i][0]) << c.g.file << " " << i;
            EXPECT_EQ(extents[i].length, (c.freeExtents[i][1] - c.freeExtents[i][0] + 1) * 2048) << c.g.file << " " << i;
        }
    }
}

} // namespace

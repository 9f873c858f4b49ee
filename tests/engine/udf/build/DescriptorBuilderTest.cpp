// The area builders of the Kiv UDF volume on the worked 64 GB example (P 2048, G 64, E 4096,
// N 31262719): what each builder records, checked through the record decoders and against the
// numbers of the layout worked out by hand.
#include "engine/support/DescriptorBuilderTestSupport.h"
#include "engine/support/FoundationFakes.h"

#include "engine/udf/check/AEDDescriptorData.h"
#include "engine/udf/build/AVDPDescriptorData.h"
#include "engine/udf/build/DirDescriptorData.h"
#include "engine/udf/check/FIDCheckDescriptorData.h"
#include "engine/udf/build/FIDDescriptorData.h"
#include "engine/udf/check/FSDCheckDescriptorData.h"
#include "engine/udf/build/FileDescriptorData.h"
#include "engine/udf/build/LSN0Data.h"
#include "engine/udf/build/MBBDescriptorData.h"
#include "engine/udf/build/MBFEDescriptorData.h"
#include "engine/udf/build/MFBDescriptorData.h"
#include "engine/udf/build/MFFEDescriptorData.h"
#include "engine/udf/check/MFFERepairDescriptorData.h"
#include "engine/udf/build/USBDescriptorData.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/ondisk/UdfStrings.h"
#include "engine/udf/build/VDSDescriptorData.h"
#include "engine/udf/build/VDS_USDDescriptorData.h"
#include "engine/udf/build/VRSDescriptorData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

namespace {

using namespace buildertest;
using kivutill::DescriptorDataBase;
using kivutill::UdfEntityId;
namespace k = kivutill;

// The last sector of the example medium, 31262719. The areas at the end of the medium are expected
// relative to it: an anchor at N - 256, the reserve sequence from N - 255 and the last anchor at N
// itself.
constexpr std::uint32_t kN = kExampleLastLBA;
// Length of the physical partition in sectors: 7630 whole erase blocks of 4096. It starts at
// sector 4096, so it ends before 31256576, where the fourth extent of the free space table begins.
// The number is written out instead of taken from the layout so that the tests check the layout's
// arithmetic too.
constexpr std::uint32_t kPTN = 31252480;
constexpr std::uint32_t kSector = 2048;
// In bytes, 4096 * 2048 = 8388608, because the entries record their body lengths in bytes while
// the layout counts sectors.
constexpr std::uint32_t kMetadataBody = 4096 * kSector;  // one erase block
// Used blocks of the physical partition: the space bitmap (1908 sectors), the metadata file
// entry, bitmap entry and bitmap body, the metadata body, the mirror entry and the mirror body.
constexpr std::uint32_t kPhysicalUsed = 1908 + 3 + 4096 + 1 + 4096;

// The recording time of FixedClock(+09:00): 2024-03-05 16:08:09 local.
const Bytes kStamp = {0x1C, 0x12, 0xE8, 0x07, 3, 5, 16, 8, 9, 0, 0, 0};

// Copies n bytes from offset at so that a recorded field can be compared as a whole. Nothing is
// checked against the size of b, so at + n must not pass its end.
Bytes bytesAt(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Builds the 32 bytes an entity identifier takes on the medium: a zero flags byte, the text from
// byte 1, zero padding, and the suffix from byte 24. The text may take at most 23 bytes and the
// suffix at most 8; a longer text would be overwritten by the suffix or run past the buffer.
Bytes regid(std::string_view id, std::initializer_list<std::uint8_t> suffix) {
    Bytes out(32, 0);
    std::memcpy(out.data() + 1, id.data(), id.size());
    std::copy(suffix.begin(), suffix.end(), out.begin() + 24);
    return out;
}

// Offsets where a and b differ (they have the same length).
std::vector<std::size_t> differences(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The offsets count from the start of the spans, not of the area. The loop stops at the
    // shorter span, so a caller for whom the length matters has to compare the sizes itself, as
    // the reserve sequence test does.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            out.push_back(i);
    return out;
}

// True when every difference lies in the checksum byte or the tag location.
bool onlyChecksumAndLocation(const std::vector<std::size_t>& offsets) {
    // Byte 4 is the tag checksum and bytes 12 to 15 the tag location. The descriptor CRC in bytes
    // 8 and 9 covers the body behind the tag, so moving a descriptor leaves it alone, and a
    // difference there means the bodies differ. An empty list passes, so this alone doesn't prove
    // that two descriptors have different locations.
    for (const std::size_t i : offsets)
        if (i != 4 && (i < 12 || i > 15))
            return false;
    return true;
}

// The implementation identifier expected in the sequence members and the metadata entries. The
// 0x11 at byte 24 + 5 is the product identifier byte of the layout, the one the repair test sees
// replaced by 0x12.
const Bytes kImplementationId = regid("*Tavo QUELN RBTQ", {0x03, 0x01, 0, 0, 0, 0x11, 0x88, 0x01});

// Gives each test a fresh layout of the example geometry, a fixed clock and a known volume label.
// Label and metadata cache are static in the engine and outlive a test's own objects, so the label
// is cleared in TearDown, while the cache ends with the layout that filled it.
class BuilderTest : public ::testing::Test {
protected:
    // Runs after the members are made, so the layout already exists when the label is set. The
    // builders still record "KIV CARD", which means the label has to be in place when an area is
    // built, not when the layout is created. A failed assertion here keeps the test body from
    // running.
    void SetUp() override { ASSERT_TRUE(FormatData::setVolumeLabel("KIV CARD")); }
    void TearDown() override { FormatData::setVolumeLabel(nullptr); }

    // Declared before the layout: members are made in this order and destroyed in reverse, so the
    // fixed time is in force for the layout's whole life.
    FixedClock clock;
    std::unique_ptr<FormatData> layout = makeLayout();
};

// ---- Factory --------------------------------------------------------------------------------

TEST_F(BuilderTest, FactoryMakesTheBuilderOfEveryArea) {
    // One expected row an area. For reference 65535 the tag location is the absolute sector; for
    // reference 0 it counts from the start of the physical partition at 4096. MFFE, for example,
    // has tag location 4096 and lies at absolute sector 8192.
    struct Case {
        DescriptorEnum kind;
        // A reference because std::type_info cannot be copied; the objects that typeid names live
        // until the program ends.
        const std::type_info& type;
        std::uint16_t reference;
        std::uint32_t tagLocation;
    };
    const Case cases[] = {
        {DescriptorEnum::LSN0, typeid(k::LSN0Data), 65535, 0},
        {DescriptorEnum::VRS, typeid(k::VRSDescriptorData), 65535, 16},
        {DescriptorEnum::AVDP_256, typeid(k::AVDPDescriptorData), 65535, 256},
        {DescriptorEnum::AVDP_N_256, typeid(k::AVDPDescriptorData), 65535, kN - 256},
        {DescriptorEnum::AVDP_N, typeid(k::AVDPDescriptorData), 65535, kN},
        {DescriptorEnum::MVDS, typeid(k::VDSDescriptorData), 65535, 257},
        {DescriptorEnum::RVDS, typeid(k::VDSDescriptorData), 65535, kN - 255},
        {DescriptorEnum::LVID, typeid(k::LVIDDescriptorData), 65535, 384},
        {DescriptorEnum::MBFE, typeid(k::MBFEDescriptorData), 0, 4097},
        {DescriptorEnum::MFFE, typeid(k::MFFEDescriptorData), 0, 4096},
        {DescriptorEnum::MFFE_MIRROR, typeid(k::MFFEDescriptorData), 0, 12288},
        {DescriptorEnum::MBB, typeid(k::MBBDescriptorData), 0, 4098},
        {DescriptorEnum::MFB, typeid(k::MFBDescriptorData), 0, 8192},
        {DescriptorEnum::MFB_MIRROR, typeid(k::MFBDescriptorData), 0, 16384},
        {DescriptorEnum::USB, typeid(k::USBDescriptorData), 0, 0},
        {DescriptorEnum::NO_LVID, typeid(k::LSN0Data), 65535, 511},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(k::descriptorEnumName(c.kind));
        DescriptorDataBase& b = builder(*layout, c.kind);
        // Given a reference to a polymorphic base, typeid yields the type of the object behind it,
        // so this compares the exact class. A class derived from the expected one would fail,
        // where a dynamic_cast would let it through.
        EXPECT_EQ(typeid(b), c.type);
        EXPECT_EQ(b.getPartitionReference(), c.reference);
        EXPECT_EQ(b.getLocation(), c.tagLocation);
        // Position and length must agree with the layout's own table. The writer and the
        // descriptors that point at an area would otherwise disagree about where it is.
        EXPECT_EQ(b.getAbsoluteLocation(), layout->getPos(c.kind).ulStart);
        EXPECT_EQ(b.getLength(), layout->getPos(c.kind).ulLength);
    }
    // Kinds that share a class are told apart by a constructor argument, which typeid cannot see,
    // so one of each is checked here. The casts go to references: a wrong type throws
    // std::bad_cast and fails the test instead of giving a null pointer.
    EXPECT_EQ(dynamic_cast<k::AVDPDescriptorData&>(builder(*layout, DescriptorEnum::AVDP_N)).getIndex(), 2);
    EXPECT_EQ(dynamic_cast<k::VDSDescriptorData&>(builder(*layout, DescriptorEnum::RVDS)).getMarker(), 1);
    EXPECT_TRUE(dynamic_cast<k::MFFEDescriptorData&>(builder(*layout, DescriptorEnum::MFFE_MIRROR)).isMirror());
    EXPECT_EQ(dynamic_cast<k::MFBDescriptorData&>(builder(*layout, DescriptorEnum::MFB_MIRROR)).getMode(), 1);
}

// ---- Volume structures ----------------------------------------------------------------------

TEST_F(BuilderTest, AnchorsPointAtBothSequencesAndDifferOnlyInTheirTags) {
    // Only the first and the last anchor are built here; the one at N - 256 is covered by the
    // factory test, and its contents by the golden dumps.
    const Bytes first = buildArea(*layout, DescriptorEnum::AVDP_256);
    const Bytes third = buildArea(*layout, DescriptorEnum::AVDP_N);
    const auto avdp = k::decodeAVDP(first);
    ASSERT_TRUE(avdp);
    EXPECT_EQ(avdp->tag.tagLocation, 256u);
    EXPECT_EQ(avdp->tag.tagSerialNumber, 1u);
    // The anchor is a 512-byte record and the CRC leaves out the 16-byte tag: 512 - 16 = 496.
    EXPECT_EQ(avdp->tag.descriptorCRCLength, 496u);
    // 65536 bytes are 32 sectors, so the main sequence takes 257 to 288 and the reserve one N -
    // 255 to N - 224. Both begin directly behind an anchor.
    EXPECT_EQ(avdp->mainVolumeDescriptorSequenceExtent.length, 65536u);
    EXPECT_EQ(avdp->mainVolumeDescriptorSequenceExtent.location, 257u);
    EXPECT_EQ(avdp->reserveVolumeDescriptorSequenceExtent.length, 65536u);
    EXPECT_EQ(avdp->reserveVolumeDescriptorSequenceExtent.location, kN - 255);
    ASSERT_TRUE(k::decodeAVDP(third));
    EXPECT_EQ(k::decodeAVDP(third)->tag.tagLocation, kN);
    // Index 0 and 2: the same bytes but for the checksum (4) and the tag location (12-15).
    const std::vector<std::size_t> differ = differences(first, third);
    EXPECT_TRUE(onlyChecksumAndLocation(differ)) << ::testing::PrintToString(differ);
    // Needed because the helper above also accepts two identical sectors. The location bytes of
    // 256 and N have different sums, so the checksums must differ.
    EXPECT_NE(first[4], third[4]);
}

TEST_F(BuilderTest, MainSequenceRecordsTheLayout) {
    const Bytes vds = buildArea(*layout, DescriptorEnum::MVDS);
    ASSERT_EQ(vds.size(), 65536u);

    // The sequence holds six descriptors, one a sector, at 257 to 262. The sequence number
    // recorded in the first five equals the sector's index in the area, so inserting or reordering
    // a member shifts all the numbers and locations checked below.
    const auto pvd = k::decodePVD(sector(vds, 0));
    ASSERT_TRUE(pvd);
    EXPECT_EQ(pvd->tag.tagLocation, 257u);
    EXPECT_EQ(pvd->volumeDescriptorSequenceNumber, 0u);
    EXPECT_EQ(k::decodeDstring(pvd->volumeIdentifier), u"Tavo QUELN");
    // MakeUniqueTimeVal of 2024-03-05 16:08:09, then "QUELN   ".
    EXPECT_EQ(k::decodeDstring(pvd->volumeSetIdentifier), u"58658104QUELN   ");
    EXPECT_EQ(bytesAt(sector(vds, 0), 344, 32), regid("*Tavo Kiv-PRO", {64, 0, 64, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytesAt(sector(vds, 0), 376, 12), kStamp);
    EXPECT_EQ(bytesAt(sector(vds, 0), 388, 32), kImplementationId);

    const auto iuvd = k::decodeIUVD(sector(vds, 1));
    ASSERT_TRUE(iuvd);
    EXPECT_EQ(iuvd->tag.tagLocation, 258u);
    EXPECT_EQ(iuvd->volumeDescriptorSequenceNumber, 1u);
    EXPECT_EQ(bytesAt(sector(vds, 1), 20, 32), regid("*UDF LV Info", {0x50, 0x02, 3, 1, 0, 0, 0, 0}));
    EXPECT_EQ(k::decodeDstring(iuvd->logicalVolumeIdentifier), u"KIV CARD");
    EXPECT_EQ(bytesAt(sector(vds, 1), 352, 32), kImplementationId);

    const auto pd = k::decodePD(sector(vds, 2));
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->volumeDescriptorSequenceNumber, 2u);
    EXPECT_EQ(pd->partitionFlags, 1u);
    // The bitmap needs 31252480 / 8 = 3906560 bytes plus a 24-byte header, 3906584 in all. That is
    // a little over 1907 sectors, so 1908 are recorded.
    EXPECT_EQ(pd->unallocatedSpaceBitmap.extentLength, 1908u * kSector);  // BM rounded up to sectors
    EXPECT_EQ(pd->unallocatedSpaceBitmap.extentPosition, 0u);
    EXPECT_EQ(pd->accessType, 4u);
    EXPECT_EQ(pd->partitionStartingLocation, 4096u);
    EXPECT_EQ(pd->partitionLength, kPTN);
    EXPECT_EQ(bytesAt(sector(vds, 2), 24, 32), regid("+NSR03", {}));

    const auto lvd = k::decodeLVD(sector(vds, 3));
    ASSERT_TRUE(lvd);
    EXPECT_EQ(lvd->header.volumeDescriptorSequenceNumber, 3u);
    // The CRC covers 424 bytes, which is the 440-byte fixed part without its 16-byte tag, and the
    // two partition maps behind it: 6 bytes for the type 1 map and 64 for the type 2 map.
    EXPECT_EQ(lvd->header.tag.descriptorCRCLength, 424u + 70u);
    EXPECT_EQ(k::decodeDstring(lvd->header.logicalVolumeIdentifier), u"KIV CARD");
    EXPECT_EQ(lvd->header.logicalBlockSize, kSector);
    EXPECT_EQ(bytesAt(sector(vds, 3), 216, 32), regid("*OSTA UDF Compliant", {0x50, 0x02, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(lvd->header.fileSetDescriptorLocation.extentLength, 2 * kSector);
    // Partition references are indexes into the map table checked below: 0 is the physical
    // partition and 1 the metadata partition. The file set lies in the latter, so its block number
    // counts from the start of the metadata body.
    EXPECT_EQ(lvd->header.fileSetDescriptorLocation.extentLocation.partitionReferenceNumber, 1u);
    EXPECT_EQ(lvd->header.integritySequenceExtent.length, 4 * kSector);
    EXPECT_EQ(lvd->header.integritySequenceExtent.location, 384u);
    ASSERT_EQ(lvd->maps.size(), 2u);
    EXPECT_EQ(lvd->maps[0].type, 1);
    const k::UdfMetadataPartitionMap& map = lvd->maps[1].type2;
    EXPECT_EQ(k::entityIdText(map.partitionTypeIdentifier), "*UDF Metadata Partition");
    // These three locations are relative to the physical partition and must equal the tag
    // locations of MFFE, MFFE_MIRROR and MBFE. A reader finds the metadata partition through them,
    // so moving an entry in the layout has to change the map as well.
    EXPECT_EQ(map.metadataFileLocation, 4096u);
    EXPECT_EQ(map.metadataMirrorFileLocation, 12288u);
    EXPECT_EQ(map.metadataBitmapFileLocation, 4097u);
    EXPECT_EQ(map.allocationUnitSize, 4096u);
    EXPECT_EQ(map.alignmentUnitSize, 4096u);
    EXPECT_EQ(map.flags, 1);

    const auto usd = k::decodeUSD(sector(vds, 4));
    ASSERT_TRUE(usd);
    EXPECT_EQ(usd->header.volumeDescriptorSequenceNumber, 4u);
    // First and last free sector of each extent, both included. The gaps are the used areas: 256
    // to 288 (anchor and main sequence), 384 to 387 (integrity sequence), 4096 to 31256575 (the
    // partition), 31262463 to 31262495 (anchor and reserve sequence) and N.
    const std::uint32_t free[5][2] = {{20, 255}, {289, 383}, {388, 4095}, {31256576, 31262462}, {31262496, 31262718}};
    ASSERT_EQ(usd->extents.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(usd->extents[i].location, free[i][0]) << i;
        // The table records sectors but lengths in bytes. For the first extent that is 255 - 20 +
        // 1 = 236 sectors, or 483328 bytes.
        EXPECT_EQ(usd->extents[i].length, (free[i][1] - free[i][0] + 1) * kSector) << i;
    }

    // The terminator at 262 with serial 1: CRC of 496 zero bytes is 0, checksum 4.
    const Bytes td = {0x08, 0x00, 0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF0, 0x01, 0x06, 0x01, 0x00, 0x00};
    // The checksum is the sum of the other tag bytes modulo 256: 8 + 3 + 1 + 0xF0 + 1 + 6 + 1 =
    // 260, which leaves 4. The location bytes 06 01 are sector 262 with the low byte first.
    EXPECT_EQ(bytesAt(sector(vds, 5), 0, 16), td);
    EXPECT_TRUE(allZero(sector(vds, 5).subspan(16)));
    // The rest of the area is zero.
    EXPECT_TRUE(allZero(std::span<const std::uint8_t>(vds).subspan(6 * kSector)));
}

TEST_F(BuilderTest, ReserveSequenceDiffersOnlyInTagLocationsAndChecksums) {
    const Bytes main = buildArea(*layout, DescriptorEnum::MVDS);
    const Bytes reserve = buildArea(*layout, DescriptorEnum::RVDS);
    ASSERT_EQ(main.size(), reserve.size());
    for (std::size_t s = 0; s < 6; ++s) {
        // Offset 12 of each sector is its tag location, here N - 255 for the first descriptor up
        // to N - 250 for the terminator.
        EXPECT_EQ(le32(sector(reserve, s), 12), kN - 255 + s);
        // Sequence numbers, recording times and extents must therefore be the same in both copies,
        // so a reader can use the reserve sequence in place of the main one. The descriptors may
        // not record which copy they belong to, apart from their tag location.
        const std::vector<std::size_t> differ = differences(sector(main, s), sector(reserve, s));
        EXPECT_TRUE(onlyChecksumAndLocation(differ)) << "sector " << s << ": " << ::testing::PrintToString(differ);
    }
    EXPECT_EQ(Bytes(main.begin() + 6 * kSector, main.end()), Bytes(reserve.begin() + 6 * kSector, reserve.end()));
}

TEST_F(BuilderTest, IntegritySequenceOpenAndClosed) {
    // Made-up figures that no build of this layout would give. They show that the integrity
    // builder copies the counts kept in the layout and doesn't work them out, so in a real format
    // the bitmaps and the metadata body must be built before the closing record.
    layout->setNumberOfFiles(3);
    layout->setNumberOfDirectories(2);
    layout->setFreeSpace(0, 1234);
    layout->setFreeSpace(1, 56);
    struct Case {
        bool open, format;
        std::uint32_t type;
        // With two partitions the implementation use begins at 80 + 2 * 8 = 96, and the suffix of
        // its identifier at 96 + 24 = 120. Suffix bytes 2 and 3 are therefore area bytes 122 and
        // 123, and byte 125 below is suffix byte 5, the product identifier.
        std::uint8_t formatByte, repairByte;  // implementation suffix bytes 2 and 3
    };
    // An open record carries 0x80 in one of two bytes to tell an unfinished format from an
    // unfinished repair. A closed one clears both, whichever operation wrote it.
    for (const Case c : {Case{true, true, 0, 0x80, 0}, Case{false, true, 1, 0, 0}, Case{true, false, 0, 0, 0x80},
                         Case{false, false, 1, 0, 0}}) {
        SCOPED_TRACE(std::string(c.open ? "open" : "closed") + (c.format ? " by format" : " by repair"));
        const Bytes area = buildIntegrity(*layout, c.open, c.format);
        ASSERT_EQ(area.size(), 4u * kSector);
        const auto lvid = k::decodeLVID(area);
        ASSERT_TRUE(lvid);
        EXPECT_EQ(lvid->header.tag.tagLocation, 384u);
        EXPECT_EQ(lvid->header.tag.descriptorCRCLength, 202u);
        EXPECT_EQ(bytesAt(area, 16, 12), kStamp);
        EXPECT_EQ(lvid->header.integrityType, c.type);
        EXPECT_EQ(lvid->header.uniqueId, 16u);
        EXPECT_EQ(lvid->freeSpaceTable, (std::vector<std::uint32_t>{1234, 56}));
        // The sizes come from the layout and stay the same in all four cases; only the free counts
        // above were changed by hand.
        EXPECT_EQ(lvid->sizeTable, (std::vector<std::uint32_t>{kPTN, 4096}));
        ASSERT_TRUE(lvid->udfImplementationUse);
        EXPECT_EQ(lvid->udfImplementationUse->numberOfFiles, 3u);
        EXPECT_EQ(lvid->udfImplementationUse->numberOfDirectories, 2u);
        EXPECT_EQ(lvid->udfImplementationUse->minimumUdfReadRevision, 0x250u);
        EXPECT_EQ(area[122], c.formatByte);
        EXPECT_EQ(area[123], c.repairByte);
        EXPECT_EQ(area[125], 0x11);
        // The terminator follows at 385; the last two sectors stay zero.
        const auto td = k::decodeTD(sector(area, 1));
        ASSERT_TRUE(td);
        EXPECT_EQ(td->tag.tagLocation, 385u);
        EXPECT_TRUE(allZero(std::span<const std::uint8_t>(area).subspan(2 * kSector)));
    }
}

TEST_F(BuilderTest, IntegrityRoundsTheMetadataSizeToTheAlignmentUnit) {
    // 5000 sectors need two alignment units of 4096, so the size table gets 8192. The free count
    // isn't rounded: no bitmap has been built after the change, so it is still the 5000 sectors
    // just set.
    layout->setMetadataSectors(5000);
    const auto lvid = k::decodeLVID(buildIntegrity(*layout, false));
    ASSERT_TRUE(lvid);
    EXPECT_EQ(lvid->sizeTable[1], 8192u);
    EXPECT_EQ(lvid->freeSpaceTable[1], 5000u);
}

TEST_F(BuilderTest, RecognitionSequenceAndZeroAreas) {
    const Bytes vrs = buildArea(*layout, DescriptorEnum::VRS);
    ASSERT_EQ(vrs.size(), 4u * kSector);
    EXPECT_EQ(k::decodeVolumeStructure(sector(vrs, 0)), "BEA01");
    EXPECT_EQ(k::decodeVolumeStructure(sector(vrs, 1)), "NSR03");
    EXPECT_EQ(k::decodeVolumeStructure(sector(vrs, 2)), "TEA01");
    // The first 7 bytes of a volume structure descriptor are its type, the five-character
    // identifier and a version; the rest of the sector must be zero.
    EXPECT_TRUE(allZero(sector(vrs, 0).subspan(7)));
    EXPECT_TRUE(allZero(sector(vrs, 3)));

    // The zero areas clear whatever the buffer held.
    for (DescriptorEnum kind : {DescriptorEnum::LSN0, DescriptorEnum::NO_LVID}) {
        // buildArea isn't used here because the point is what happens to a dirty buffer. The 0xA5
        // fill makes a builder that merely returns true without clearing anything fail.
        DescriptorDataBase& b = builder(*layout, kind);
        Bytes area(std::size_t{b.getSectorLength()} * kSector, 0xA5);
        EXPECT_TRUE(b.makeData(area.data()));
        EXPECT_TRUE(allZero(area)) << k::descriptorEnumName(kind);
        EXPECT_EQ(area.size(), kind == DescriptorEnum::LSN0 ? 16u * kSector : kSector);
    }
}

// ---- Metadata entries and bitmaps -------------------------------------------------------------

TEST_F(BuilderTest, MetadataEntriesDescribeTheirBodies) {
    // Tag locations and body blocks both count from the start of the physical partition. The
    // bitmap's body is given in bytes, 24 of header and 4096 / 8 = 512 of bits, 536 in all, which
    // still occupies one block.
    struct Case {
        DescriptorEnum kind;
        std::uint8_t fileType;
        std::uint32_t tagLocation, bodyBytes, bodyBlock, blocks;
    };
    const Case cases[] = {
        {DescriptorEnum::MFFE, 250, 4096, kMetadataBody, 8192, 4096},
        {DescriptorEnum::MFFE_MIRROR, 251, 12288, kMetadataBody, 16384, 4096},
        {DescriptorEnum::MBFE, 252, 4097, 536, 4098, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(k::descriptorEnumName(c.kind));
        const Bytes area = buildArea(*layout, c.kind);
        const auto efe = k::decodeEXFE(area);
        ASSERT_TRUE(efe);
        const k::UdfEXFEHeader& h = efe->header;
        EXPECT_EQ(h.tag.tagLocation, c.tagLocation);
        // The fixed part of an extended file entry is 216 bytes and one 8-byte allocation
        // descriptor follows: 216 + 8 - 16 for the tag = 208. The zero check at the end starts
        // behind both, at 224.
        EXPECT_EQ(h.tag.descriptorCRCLength, 208u);
        EXPECT_EQ(h.icbTag.strategyType, 4u);
        EXPECT_EQ(h.icbTag.maximumNumberOfEntries, 1u);
        EXPECT_EQ(h.icbTag.fileType, c.fileType);
        EXPECT_EQ(h.icbTag.flags, 0u);
        EXPECT_EQ(h.uid, 0xFFFFFFFFu);
        EXPECT_EQ(h.gid, 0xFFFFFFFFu);
        EXPECT_EQ(h.permissions, 0x7FFFu);
        // Zero because no directory names these files; they are reached through the partition map.
        // The root directory and ordinary files are expected to have links.
        EXPECT_EQ(h.fileLinkCount, 0u);
        EXPECT_EQ(h.informationLength, c.bodyBytes);
        EXPECT_EQ(h.objectSize, c.bodyBytes);
        EXPECT_EQ(h.logicalBlocksRecorded, c.blocks);
        // The four times of the entry, 12 bytes each. All of them hold the one fixed recording
        // time.
        for (std::size_t at : {80u, 92u, 104u, 116u})
            EXPECT_EQ(bytesAt(area, at, 12), kStamp) << at;
        EXPECT_EQ(h.checkpoint, 1u);
        EXPECT_EQ(bytesAt(area, 168, 32), kImplementationId);
        EXPECT_EQ(h.uniqueId, 0u);
        EXPECT_EQ(h.lengthOfAllocationDescriptors, 8u);
        const auto ads = k::decodeShortAds(efe->allocationDescriptors);
        ASSERT_TRUE(ads);
        ASSERT_EQ(ads->size(), 1u);
        EXPECT_EQ((*ads)[0].extentLength, c.bodyBytes);
        EXPECT_EQ((*ads)[0].extentPosition, c.bodyBlock);
        EXPECT_TRUE(allZero(std::span<const std::uint8_t>(area).subspan(224)));
    }
}

TEST_F(BuilderTest, BitmapEntryClearsTheHeadOfADirtyBuffer) {
    DescriptorDataBase& b = builder(*layout, DescriptorEnum::MBFE);
    // Only the 216 bytes of the fixed part are made dirty, since that is what the builder is
    // expected to clear. Whatever lies behind the head has to come in zeroed, as buildArea
    // provides it.
    Bytes dirty(kSector, 0);
    std::fill(dirty.begin(), dirty.begin() + 216, std::uint8_t{0x5A});
    ASSERT_TRUE(b.makeData(dirty.data()));
    EXPECT_EQ(dirty, buildArea(*layout, DescriptorEnum::MBFE));
}

TEST_F(BuilderTest, SpaceBitmapsClearTheUsedBlocksAndRecordTheFreeCount) {
    const Bytes metadata = buildArea(*layout, DescriptorEnum::MBB);
    const auto mbb = k::decodeSBD(metadata);
    ASSERT_TRUE(mbb);
    EXPECT_EQ(mbb->header.tag.tagLocation, 4098u);
    // The CRC covers just the two count fields, 24 - 16 = 8 bytes, and not the bits. A changed
    // bitmap therefore doesn't show in the tag check.
    EXPECT_EQ(mbb->header.tag.descriptorCRCLength, 8u);
    EXPECT_EQ(mbb->header.numberOfBits, 4096u);
    EXPECT_EQ(mbb->header.numberOfBytes, 512u);
    EXPECT_EQ(mbb->bitmap[0], 0xF8);  // blocks 0-2: file set descriptor, terminator, root
    for (std::size_t i = 1; i < 512; ++i)
        ASSERT_EQ(mbb->bitmap[i], 0xFF) << i;
    // Building a bitmap also stores its free count in the layout, here 4096 - 3. The integrity
    // record takes its free space table from there.
    EXPECT_EQ(layout->getFreeSpace(1), 4093u);

    const Bytes physical = buildArea(*layout, DescriptorEnum::USB);
    ASSERT_EQ(physical.size(), 1908u * kSector);
    const auto usb = k::decodeSBD(physical);
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->header.tag.tagLocation, 0u);
    EXPECT_EQ(usb->header.numberOfBits, kPTN);
    EXPECT_EQ(usb->header.numberOfBytes, 3906584u - 24u);
    // A set bit means a free block, and the lowest bit of a byte is its first block: 0xF8 above
    // leaves bits 0 to 2 clear, so blocks 0 to 2 are used.
    auto isFree = [&](std::uint32_t block) { return (usb->bitmap[block / 8] >> (block % 8)) & 1; };
    // Half-open ranges of partition blocks: the space bitmap itself; the metadata file entry,
    // bitmap entry and metadata bitmap; the metadata body with the mirror entry right behind it at
    // 12288; and the mirror body.
    const std::uint32_t usedRanges[][2] = {{0, 1908}, {4096, 4099}, {8192, 12289}, {16384, 20480}};
    std::uint32_t cleared = 0;
    // 24576 is one erase block past the last used range, so the bit-by-bit check crosses every
    // boundary. The rest, from byte 3072 on, is compared by whole bytes to keep the test short.
    for (std::uint32_t block = 0; block < 24576; ++block) {
        bool used = false;
        for (const auto& r : usedRanges)
            used = used || (block >= r[0] && block < r[1]);
        ASSERT_EQ(isFree(block), used ? 0 : 1) << "block " << block;
        cleared += used ? 1 : 0;
    }
    EXPECT_EQ(cleared, kPhysicalUsed);
    for (std::size_t i = 24576 / 8; i < usb->bitmap.size(); ++i)
        ASSERT_EQ(usb->bitmap[i], 0xFF) << i;
    // 31252480 - 10104 = 31242376 free blocks. The clear bits were counted separately above, so an
    // error in the stored figure cannot hide behind the same error in the bitmap.
    EXPECT_EQ(layout->getFreeSpace(0), kPTN - kPhysicalUsed);
    // The physical bitmap area is BM bytes; its last sector is padded with zeros.
    EXPECT_TRUE(allZero(std::span<const std::uint8_t>(physical).subspan(3906584)));
}

// Made a piece at a time, in pieces of any number of sectors (some ending inside a used range
// or inside the header's sector), the space bitmaps hold the bytes and record the free count
// of a whole build.
TEST_F(BuilderTest, SpaceBitmapsMadeInPiecesEqualTheWholeArea) {
    for (DescriptorEnum kind : {DescriptorEnum::USB, DescriptorEnum::MBB}) {
        DescriptorDataBase& b = builder(*layout, kind);
        ASSERT_TRUE(b.isStreamed());
        // Index of the partition in the layout's free space table: 0 physical, 1 metadata.
        const std::uint16_t selector = kind == DescriptorEnum::USB ? 0 : 1;
        const Bytes whole = buildArea(*layout, kind);
        const std::uint32_t freeBlocks = layout->getFreeSpace(selector);
        // Sizes that divide the area and sizes that don't. The 1908 sectors of the space bitmap in
        // pieces of 64 give 29 full pieces and one of 52. The metadata bitmap has a single sector,
        // so there each size comes down to one call.
        for (std::uint32_t piece : {1u, 7u, 64u, b.getSectorLength()}) {
            SCOPED_TRACE(std::string(k::descriptorEnumName(kind)) + " in pieces of " + std::to_string(piece));
            // Clears the count that the whole build left, so that the check below passes only if
            // the pieces recorded it again themselves.
            layout->setFreeSpace(selector, 0);
            Bytes pieces(whole.size(), 0);
            for (std::uint32_t first = 0; first < b.getSectorLength(); first += piece) {
                const std::uint32_t count = std::min(piece, b.getSectorLength() - first);
                // The pointer is where this piece goes, not the start of the area, while first
                // tells the builder which sectors to make. The writer can thus reuse a small
                // buffer for a bitmap of several megabytes. The pieces are asked for in ascending
                // order without gaps.
                ASSERT_TRUE(b.makeSectors(pieces.data() + std::size_t{first} * kSector, first, count));
            }
            EXPECT_EQ(pieces, whole);
            EXPECT_EQ(layout->getFreeSpace(selector), freeBlocks);
        }
    }
    // Only the bitmaps are made in pieces.
    EXPECT_FALSE(builder(*layout, DescriptorEnum::MFB).isStreamed());
    EXPECT_FALSE(builder(*layout, DescriptorEnum::MVDS).isStreamed());
}

TEST_F(BuilderTest, BitmapBitsBeyondTheCountStaySet) {
    // 13 bits in 2 bytes: block 0-2 used, bits 13-15 of the last byte stay 1.
    layout->setMetadataSectors(13);
    const Bytes area = buildArea(*layout, DescriptorEnum::MBB);
    const auto mbb = k::decodeSBD(area);
    ASSERT_TRUE(mbb);
    EXPECT_EQ(mbb->header.numberOfBytes, 2u);
    EXPECT_EQ(mbb->bitmap[0], 0xF8);
    EXPECT_EQ(mbb->bitmap[1], 0xFF);
    // The set bits number 5 + 8 = 13, but three of them lie beyond the count. The free blocks are
    // 13 - 3 = 10, so the figure cannot be taken by simply counting ones.
    EXPECT_EQ(layout->getFreeSpace(1), 10u);
}

// ---- Metadata body -----------------------------------------------------------------------

TEST_F(BuilderTest, MetadataBodyHoldsFileSetTerminatorAndRoot) {
    // Building the body raises this count to 1 for the root, as checked at the end. The integrity
    // record reports it, which is one more reason to build the body before the closing record.
    ASSERT_EQ(layout->getNumberOfDirectories(), 0u);
    const Bytes body = buildArea(*layout, DescriptorEnum::MFB);
    ASSERT_EQ(body.size(), kMetadataBody);

    const auto fsd = k::decodeFSD(sector(body, 0));
    ASSERT_TRUE(fsd);
    EXPECT_EQ(fsd->tag.tagLocation, 0u);
    EXPECT_EQ(bytesAt(body, 16, 12), kStamp);
    EXPECT_EQ(fsd->interchangeLevel, 3u);
    EXPECT_EQ(k::decodeDstring(fsd->logicalVolumeIdentifier), u"KIV CARD");
    EXPECT_EQ(k::decodeDstring(fsd->fileSetIdentifier), u"QUELN");
    EXPECT_EQ(fsd->rootDirectoryIcb.extentLength, kSector);
    // The root entry is in block 2, behind the file set descriptor and its terminator. The same
    // number appears as the tag location of the entry and as the target of its parent identifier,
    // since the root is its own parent.
    EXPECT_EQ(fsd->rootDirectoryIcb.extentLocation.logicalBlockNumber, 2u);
    EXPECT_EQ(fsd->rootDirectoryIcb.extentLocation.partitionReferenceNumber, 1u);
    EXPECT_EQ(bytesAt(body, 416, 32), regid("*OSTA UDF Compliant", {0x50, 0x02, 0, 0, 0, 0, 0, 0}));

    const auto td = k::decodeTD(sector(body, 1));
    ASSERT_TRUE(td);
    EXPECT_EQ(td->tag.tagLocation, 1u);

    const auto root = k::decodeEXFE(sector(body, 2));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->header.tag.tagLocation, 2u);
    EXPECT_EQ(root->header.icbTag.fileType, 4);
    EXPECT_EQ(root->header.icbTag.flags, 3u);
    EXPECT_EQ(root->header.fileLinkCount, 1u);
    // The directory's contents are embedded in the entry where allocation descriptors would be, so
    // both lengths are 40 and no block is recorded. The one parent identifier takes 38 bytes,
    // padded to a multiple of 4.
    EXPECT_EQ(root->header.informationLength, 40u);
    EXPECT_EQ(root->header.logicalBlocksRecorded, 0u);
    EXPECT_EQ(root->header.lengthOfAllocationDescriptors, 40u);
    const auto parent = k::decodeFID(root->allocationDescriptors);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->header.tag.tagLocation, 2u);
    // The directory bit 0x02 together with the parent bit 0x08. A parent identifier has no name,
    // hence the zero length that follows.
    EXPECT_EQ(parent->header.fileCharacteristics, 0x0A);
    EXPECT_EQ(parent->header.lengthOfFileIdentifier, 0);
    EXPECT_EQ(parent->header.icb.extentLength, kSector);
    EXPECT_EQ(parent->header.icb.extentLocation.logicalBlockNumber, 2u);
    EXPECT_EQ(parent->header.icb.extentLocation.partitionReferenceNumber, 1u);
    EXPECT_EQ(parent->length, 40u);

    EXPECT_TRUE(allZero(std::span<const std::uint8_t>(body).subspan(3 * kSector)));
    EXPECT_EQ(layout->getNumberOfDirectories(), 1u);
    EXPECT_EQ(layout->getNumberOfFiles(), 0u);
}

TEST_F(BuilderTest, MirrorBodyCopiesTheCacheOnce) {
    // The cache is static, so this also checks that no earlier test in the process left one
    // behind.
    ASSERT_EQ(k::MFBDescriptorData::getStore(), nullptr);
    // Before the main body is built the cache is empty: the mirror stays zero.
    EXPECT_TRUE(allZero(buildArea(*layout, DescriptorEnum::MFB_MIRROR)));

    const Bytes main = buildArea(*layout, DescriptorEnum::MFB);
    // The cache keeps just the sectors in use, the file set descriptor, terminator and root, not
    // the whole 8 MiB body. The mirror builder copies those and leaves the rest of the buffer as
    // it is, which is why that has to come in zeroed.
    EXPECT_EQ(k::MFBDescriptorData::getStoreSize(), 3 * kSector);
    const Bytes mirror = buildArea(*layout, DescriptorEnum::MFB_MIRROR);
    EXPECT_EQ(mirror, main);  // tag locations included: they are relative to the metadata partition
    // The mirror takes the cache away with it. The main body must be built before each mirror; a
    // second mirror without one comes out as zeros, with no error reported.
    EXPECT_EQ(k::MFBDescriptorData::getStore(), nullptr);
    EXPECT_EQ(k::MFBDescriptorData::getStoreSize(), 0u);
    EXPECT_TRUE(allZero(buildArea(*layout, DescriptorEnum::MFB_MIRROR)));
}

TEST_F(BuilderTest, OtherModesCopyTheCacheAndKeepIt) {
    const Bytes main = buildArea(*layout, DescriptorEnum::MFB);
    const DescriptorDataBase& area = builder(*layout, DescriptorEnum::MFB_MIRROR);
    // Mode 2 at the position of the mirror: neither the main body (0) nor the mirror (1). It
    // copies the cache without releasing it, so two runs in a row give the same bytes.
    k::MFBDescriptorData copier(layout.get(), area.getAbsoluteLocation(), area.getLength(), 0, 2);
    for (int i = 0; i < 2; ++i) {
        Bytes copy(area.getLength(), 0);
        EXPECT_TRUE(copier.makeData(copy.data()));
        EXPECT_EQ(copy, main);
    }
    EXPECT_NE(k::MFBDescriptorData::getStore(), nullptr);
}

TEST_F(BuilderTest, CacheLifecycleAcrossAnAbortedFormat) {
    ASSERT_TRUE(FormatData::setVolumeLabel("FIRST"));
    auto first = makeLayout();
    // Leaves the cache filled and owned by the first layout, the state after a format that failed
    // between the two bodies.
    buildArea(*first, DescriptorEnum::MFB);  // the format stops before its mirror
    ASSERT_NE(k::MFBDescriptorData::getStore(), nullptr);

    // The next format's main body replaces the cache; its mirror copies its own bytes.
    ASSERT_TRUE(FormatData::setVolumeLabel("SECOND"));
    auto second = makeLayout();
    const Bytes main = buildArea(*second, DescriptorEnum::MFB);
    // Order matters here: the first layout goes after the second has replaced the cache. If a
    // layout's end freed the cache without asking whose it is, the second format would write an
    // empty mirror.
    first.reset();  // the first layout's end leaves the second one's cache alone
    ASSERT_NE(k::MFBDescriptorData::getStore(), nullptr);
    const Bytes mirror = buildArea(*second, DescriptorEnum::MFB_MIRROR);
    EXPECT_EQ(mirror, main);
    EXPECT_EQ(k::decodeDstring(k::decodeFSD(sector(mirror, 0))->logicalVolumeIdentifier), u"SECOND");
    EXPECT_EQ(k::MFBDescriptorData::getStore(), nullptr);

    // An aborted format's cache ends with its layout: nothing stale reaches a later mirror.
    buildArea(*second, DescriptorEnum::MFB);
    // Now the layout that owns the cache goes, and the cache must go too. Otherwise the third
    // layout's mirror would receive the second volume's label and root.
    second.reset();
    EXPECT_EQ(k::MFBDescriptorData::getStore(), nullptr);
    auto third = makeLayout();
    EXPECT_TRUE(allZero(buildArea(*third, DescriptorEnum::MFB_MIRROR)));
}

TEST_F(BuilderTest, RebuildingTheMainBodyKeepsOneRoot) {
    buildArea(*layout, DescriptorEnum::MFB);
    // The second build has to replace the root entry of the first. Were it appended, the body
    // would hold a fourth sector in use, and the entry count, the cache size and the zero check
    // below would all change.
    const Bytes again = buildArea(*layout, DescriptorEnum::MFB);
    auto& body = dynamic_cast<k::MFBDescriptorData&>(builder(*layout, DescriptorEnum::MFB));
    EXPECT_EQ(body.getEntries().size(), 1u);
    EXPECT_EQ(k::MFBDescriptorData::getStoreSize(), 3 * kSector);
    EXPECT_TRUE(allZero(std::span<const std::uint8_t>(again).subspan(3 * kSector)));
}

// ---- Directory, file and identifier entries ----------------------------------------------

TEST_F(BuilderTest, DirectoryWithOneSubdirectory) {
    // Absolute start of the metadata partition, sector 12288. The builders take absolute sectors
    // and record them relative to their partition, so start + 2 becomes tag location 2.
    const std::uint32_t start = layout->getMetadataPartitionPos().ulStart;
    k::DirDescriptorData dir(layout.get(), start + 2, kSector, 1, 0);
    // Without a name this is the parent identifier. The numbers after the partition reference are
    // the block and byte length of the entry it points at and that entry's unique ID.
    dir.push_backFID(k::FIDDescriptorData(layout.get(), start + 2, 1, 2, kSector, 0));
    dir.push_backFID(k::FIDDescriptorData(layout.get(), start + 2, 1, 3, kSector, 17, true, "SUB"));
    Bytes area(kSector, 0);
    ASSERT_TRUE(dir.makeData(area.data()));
    const auto efe = k::decodeEXFE(area);
    ASSERT_TRUE(efe);
    // One link from the parent entry and one for SUB, whose own parent identifier points back
    // here.
    EXPECT_EQ(efe->header.fileLinkCount, 2u);
    // A named identifier takes 38 bytes, one byte for the character width and the name: 38 + 1 + 3
    // = 42, padded to 44. The CRC length below is the 216-byte fixed part less the tag, 200, plus
    // these 84 bytes.
    EXPECT_EQ(efe->header.informationLength, 40u + 44u);
    EXPECT_EQ(efe->header.lengthOfAllocationDescriptors, 84u);
    EXPECT_EQ(efe->header.tag.descriptorCRCLength, 200u + 84u);

    const auto named = k::decodeFID(efe->allocationDescriptors.subspan(40));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->header.tag.tagLocation, 2u);
    EXPECT_EQ(named->header.fileCharacteristics, 0x02);
    EXPECT_EQ(named->header.lengthOfFileIdentifier, 4);
    EXPECT_EQ(named->length, 44u);
    EXPECT_EQ(bytesAt(named->fileIdentifier, 0, 4), (Bytes{8, 'S', 'U', 'B'}));
    EXPECT_EQ(named->header.icb.extentLocation.logicalBlockNumber, 3u);
    EXPECT_EQ(le32(named->header.icb.implementationUse, 2), 17u);  // low 32 bits of the unique ID

    // A named file does not add a link.
    dir.push_backFID(k::FIDDescriptorData(layout.get(), start + 2, 1, 4, kSector, 18, false, "a.txt"));
    Bytes again(kSector, 0);
    // The same builder is run again after another entry was added, so lengths and links must be
    // worked out in makeData and not remembered from the first run.
    ASSERT_TRUE(dir.makeData(again.data()));
    EXPECT_EQ(k::decodeEXFE(again)->header.fileLinkCount, 2u);
    EXPECT_EQ(k::decodeEXFE(again)->header.informationLength, 40u + 44u + 44u);
}

TEST_F(BuilderTest, NamedIdentifierLengths) {
    struct Case {
        std::string name;
        std::uint32_t length, crcLength;
    };
    // Each length is 38 + 1 + the name's size, rounded up to a multiple of 4, and the CRC length
    // is 16 less. "x" fits 40 exactly, while 254 characters give 293, hence 296. With its width
    // byte that name is 255 long, the most the one-byte length field can hold.
    for (const Case& c : {Case{"x", 40, 24}, Case{"abc", 44, 28}, Case{"123456789", 48, 32},
                          Case{std::string(254, 'n'), 296, 280}}) {
        SCOPED_TRACE(c.name.size());
        k::FIDDescriptorData fid(layout.get(), 12290, 1, 3, kSector, 0, false, c.name);
        EXPECT_EQ(fid.getLength(), c.length);
        EXPECT_EQ(fid.getLengthOfFileIdentifier(), c.name.size() + 1);
        Bytes area(c.length, 0);
        ASSERT_TRUE(fid.makeData(area.data()));
        const auto decoded = k::decodeFID(area);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->header.tag.descriptorCRCLength, c.crcLength);
    }
}

TEST_F(BuilderTest, FileEntry) {
    struct Case {
        std::uint32_t bytes;
        std::uint64_t blocks;
    };
    // The recorded blocks are the size rounded up: 2049 bytes need two. An empty file has none,
    // yet it still gets its one allocation descriptor, with length 0.
    for (const Case c : {Case{1, 1}, Case{kSector, 1}, Case{kSector + 1, 2}, Case{0, 0}}) {
        SCOPED_TRACE(c.bytes);
        k::FileDescriptorData file(layout.get(), 12291, kSector, 1, 33, 24576, c.bytes);
        EXPECT_FALSE(file.isDir());
        Bytes area(kSector, 0);
        ASSERT_TRUE(file.makeData(area.data()));
        const auto efe = k::decodeEXFE(area);
        ASSERT_TRUE(efe);
        EXPECT_EQ(efe->header.tag.tagLocation, 3u);
        EXPECT_EQ(efe->header.icbTag.fileType, 5);
        EXPECT_EQ(efe->header.icbTag.flags, 1u);
        EXPECT_EQ(efe->header.permissions, 0x7BDEu);
        EXPECT_EQ(efe->header.fileLinkCount, 1u);
        EXPECT_EQ(efe->header.informationLength, c.bytes);
        EXPECT_EQ(efe->header.objectSize, c.bytes);
        EXPECT_EQ(efe->header.logicalBlocksRecorded, c.blocks);
        EXPECT_EQ(efe->header.uniqueId, 33u);
        const auto ads = k::decodeLongAds(efe->allocationDescriptors);
        ASSERT_TRUE(ads);
        ASSERT_EQ(ads->size(), 1u);
        EXPECT_EQ((*ads)[0].extentLength, c.bytes);
        EXPECT_EQ((*ads)[0].extentLocation.logicalBlockNumber, 24576u);
        // The file's data lies in the physical partition, reference 0, while its entry is in the
        // metadata partition. The two block numbers, 24576 and 3, therefore count from different
        // places.
        EXPECT_EQ((*ads)[0].extentLocation.partitionReferenceNumber, 0u);
    }
}

// ---- Re-sealing builders of the repair -----------------------------------------------------

TEST_F(BuilderTest, RepairEntryTakesTheRepairIdentifierAndANewTag) {
    const Bytes entry = buildArea(*layout, DescriptorEnum::MFFE);
    // The implementation identifier starts at 168, its suffix 24 bytes later, and byte 5 of that
    // is the product identifier. This confirms the old value before the repair, so that the change
    // to 0x12 below means something.
    ASSERT_EQ(entry[168 + 24 + 5], 0x11);
    auto repair = std::make_unique<FormatData>(2048, kExampleEB, kExamplePG, kN, "Kiv-PRO", 0x12, false,
                                               k::makeKivBuilderFactory());
    repair->init();
    repair->initDescDataRepair(4096);
    const DescriptorDataBase& area = builder(*layout, DescriptorEnum::MFFE);
    k::MFFERepairDescriptorData restamp(repair.get(), area.getAbsoluteLocation(), kSector, 0);
    Bytes restamped = entry;
    // checkData looks at the tag as found, makeData then changes the entry in place and seals it
    // again. The order can't be swapped: after sealing, the tag matches whatever the body holds,
    // and damage would no longer show.
    ASSERT_TRUE(restamp.checkData(restamped.data()));
    ASSERT_TRUE(restamp.makeData(restamped.data()));
    EXPECT_TRUE(k::decodeEXFE(restamped));
    // The body differs in the product identifier byte of the implementation identifier only.
    EXPECT_EQ(differences(std::span<const std::uint8_t>(restamped).subspan(16),
                          std::span<const std::uint8_t>(entry).subspan(16)),
              std::vector<std::size_t>{168 + 24 + 5 - 16});
    EXPECT_EQ(restamped[168 + 24 + 5], 0x12);

    // An entry too short to hold the identifier is not touched.
    k::MFFERepairDescriptorData tiny(repair.get(), area.getAbsoluteLocation(), 120, 0);
    // The identifier ends at 168 + 32 = 200, beyond these 120 bytes. The 0x33 fill shows that a
    // refused entry is left alone, its tag included.
    Bytes small(120, 0x33);
    EXPECT_FALSE(tiny.makeData(small.data()));
    EXPECT_EQ(small, Bytes(120, 0x33));
}

TEST_F(BuilderTest, CheckBuildersResealChangedBodies) {
    const std::uint32_t start = layout->getMetadataPartitionPos().ulStart;
    // A file identifier moved to another place and a file set descriptor with a new root.
    const Bytes body = buildArea(*layout, DescriptorEnum::MFB);
    {
        // The root's parent identifier, cut out of the entry in block 2: it starts behind the
        // 216-byte fixed part and is 40 bytes long.
        Bytes fid(body.begin() + 2 * kSector + 216, body.begin() + 2 * kSector + 256);
        k::FIDCheckDescriptorData check(layout.get(), start + 7, 40, 1);
        // Accepted although the tag still says block 2 and the builder stands for block 7.
        // checkData tests the tag's form and CRC but doesn't compare the location; makeData is
        // what corrects it.
        EXPECT_TRUE(check.checkData(fid.data()));
        ASSERT_TRUE(check.makeData(fid.data()));
        const auto decoded = k::decodeFID(fid);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->header.tag.tagLocation, 7u);
    }
    {
        Bytes fsd(body.begin(), body.begin() + kSector);
        // The low byte of the root's block number, behind the 4-byte extent length at 400. The
        // change leaves the CRC stale, so the check fails until makeData seals the new contents.
        fsd[404] = 9;  // root block 9
        k::FSDCheckDescriptorData check(layout.get(), start, kSector, 1);
        EXPECT_FALSE(check.checkData(fsd.data()));
        ASSERT_TRUE(check.makeData(fsd.data()));
        EXPECT_TRUE(check.checkData(fsd.data()));
        EXPECT_EQ(k::decodeFSD(fsd)->rootDirectoryIcb.extentLocation.logicalBlockNumber, 9u);
    }
    {
        // An allocation extent descriptor with two short_ads, then cut to one.
        Bytes aed(kSector, 0);
        // Byte 20 is the low byte of the length of the allocation descriptors: 16 bytes hold two
        // short ones. The header takes 24 bytes, so the CRC length is 24 - 16 + 16 = 24, and 16
        // once the length is cut to 8.
        aed[20] = 16;
        k::AEDDescriptorData check(layout.get(), start + 5, kSector, 1);
        ASSERT_TRUE(check.makeData(aed.data()));
        ASSERT_TRUE(k::decodeAED(aed));
        EXPECT_EQ(k::decodeAED(aed)->header.tag.descriptorCRCLength, 24u);
        aed[20] = 8;
        EXPECT_FALSE(check.checkData(aed.data()));
        ASSERT_TRUE(check.makeData(aed.data()));
        EXPECT_EQ(k::decodeAED(aed)->header.tag.descriptorCRCLength, 16u);
        EXPECT_EQ(k::decodeAED(aed)->header.tag.tagLocation, 5u);
        // A length field that runs past the area cannot be sealed.
        aed[20] = 0xFF;
        aed[21] = 0xFF;
        // The length now reads 65535, far more than the 2024 bytes behind the header in this
        // sector. Sealing would have to run the CRC past the buffer, so makeData must return
        // false.
        EXPECT_FALSE(check.makeData(aed.data()));
    }
}

// ---- Checks -----------------------------------------------------------------------------

TEST_F(BuilderTest, CheckDataTestsTagAndCrc) {
    foundationtest::RecordingLog log;
    // Each damage must reach its own step of the check: tag identifier, checksum, CRC length, then
    // the CRC itself. The check stops at the first failure, so exactly one line is logged.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        bool accepted;
        const char* logged;
    };
    const Case cases[] = {
        {"valid", [](Bytes&) {}, true, nullptr},
        {"zero sector", [](Bytes& b) { std::fill(b.begin(), b.end(), std::uint8_t{0}); }, false, "Tag ID error"},
        {"checksum byte", [](Bytes& b) { b[4] ^= 1; }, false, "Check Sum error"},
        {"CRC length 2040", [](Bytes& b) {
             b[10] = 2040 & 0xFF;
             b[11] = 2040 >> 8;
             // The checksum is made right again after the length was changed, with its own byte
             // left out of the sum. Otherwise the check would stop at the checksum and the length
             // test wouldn't run. 16 + 2040 is 2056, more than a sector.
             b[4] = 0;
             for (std::size_t i = 0; i < 16; ++i)
                 if (i != 4) b[4] = static_cast<std::uint8_t>(b[4] + b[i]);
         },
         false, "CRC Length error"},
        {"body byte", [](Bytes& b) { b[20] ^= 0x40; }, false, "CRC error"},
    };
    // Byte 20, the one damaged in the last case, must lie under the CRC of each kind listed. The
    // metadata bitmap is the tightest, as its CRC covers bytes 16 to 23 only.
    const DescriptorEnum kinds[] = {DescriptorEnum::AVDP_256, DescriptorEnum::MFFE, DescriptorEnum::MBFE,
                                    DescriptorEnum::MBB};
    for (DescriptorEnum kind : kinds) {
        DescriptorDataBase& b = builder(*layout, kind);
        const Bytes built = buildArea(*layout, kind);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k::descriptorEnumName(kind)) + " " + c.what);
            Bytes copy = built;
            // buildArea returns whole sectors, so the copy is cut to the builder's own byte
            // length, 536 for the metadata bitmap. An oversized CRC length is thus tested against
            // the real end of the record.
            copy.resize(b.getLength(), 0);
            c.damage(copy);
            log.lines.clear();
            EXPECT_EQ(b.checkData(copy.data()), c.accepted);
            if (c.logged) {
                ASSERT_EQ(log.lines.size(), 1u);
                EXPECT_NE(log.lines[0].text.find(c.logged), std::string::npos) << log.lines[0].text;
                EXPECT_EQ(log.lines[0].level, foundationtest::RecordingLog::Error);
            }
        }
    }
    // Builders without a tag of their own accept anything.
    const Bytes noise(65536, 0x77);
    for (DescriptorEnum kind : {DescriptorEnum::LSN0, DescriptorEnum::VRS, DescriptorEnum::MVDS, DescriptorEnum::MFB})
        EXPECT_TRUE(builder(*layout, kind).checkData(noise.data())) << k::descriptorEnumName(kind);
}

TEST_F(BuilderTest, SequenceMembersCheckTheirOwnSectors) {
    const Bytes vds = buildArea(*layout, DescriptorEnum::MVDS);
    auto& sequence = dynamic_cast<k::VDSDescriptorData&>(builder(*layout, DescriptorEnum::MVDS));
    for (std::size_t i = 0; i < k::VDSDescriptorData::kDescriptorCount; ++i) {
        EXPECT_TRUE(sequence.getDescriptor(i).checkData(vds.data() + i * kSector)) << i;
        EXPECT_EQ(sequence.getDescriptor(i).getLocation(), 257 + i);
        // The neighbour's sector has another tag identifier.
        const std::size_t other = (i + 1) % k::VDSDescriptorData::kDescriptorCount;
        EXPECT_FALSE(sequence.getDescriptor(i).checkData(vds.data() + other * kSector)) << i;
    }
}

// ---- Programming errors -------------------------------------------------------------------

struct DeathCase {
    const char* what;
    // Used as part of a regular expression, so a dot stands for one character of any kind. That is
    // how "sizeof.UDF_DESC_TAG" matches the text with its parenthesis.
    const char* failed;  // part of the broken invariant's text
    // Runs in the child process of the death test. Each case makes its own layout there, so a
    // layout spoiled on purpose cannot affect the next case.
    std::function<void()> run;
};

// A plain test without the fixture, so it sets the clock and label itself and has to clear the
// label at the end.
TEST(BuilderDeathTest, BrokenInvariantsEndTheProcess) {
    FixedClock clock;
    FormatData::setVolumeLabel("X");
    const std::vector<DeathCase> cases = {
        {"plain makeData of the integrity builder", "is the only form",
         [] {
             auto layout = makeLayout();
             Bytes b(4 * kSector, 0);
             // The integrity record needs to know whether it is open or closed and who writes it,
             // which makeData has no way to say. buildIntegrity, used in the tests above, passes
             // both.
             builder(*layout, DescriptorEnum::LVID).makeData(b.data());
         }},
        {"named identifier without a name", "m_name.empty",
         [] {
             auto layout = makeLayout();
             k::FIDDescriptorData fid(layout.get(), 12290, 1, 3, kSector, 0, true, "");
             Bytes b(40, 0);
             fid.makeData(b.data());
         }},
        {"partition descriptor without the bitmap builder", "builder != nullptr",
         [] {
             auto layout = makeLayout();
             // Takes the builder out of the layout. The partition descriptor records the length of
             // the space bitmap and asks its builder for it, so the sequence cannot be made
             // without it.
             layout->setDescriptorData(DescriptorEnum::USB, nullptr);
             Bytes b(65536, 0);
             builder(*layout, DescriptorEnum::MVDS).makeData(b.data());
         }},
        {"more free extents than one sector holds", "bytes <= m_pFormatData->getPageSize",
         [] {
             auto layout = makeLayout();
             // Every other sector of the first erase block used: 254 free extents.
             for (std::uint32_t s = 390; s < 390 + 2 * 260; s += 2)
                 layout->inputLocation(s, 1, 65535);
             // A sector has room for (2048 - 24) / 8 = 253 extents behind the descriptor's 24-byte
             // head. The table cannot continue in another sector, so more free extents than that
             // end the process instead of being cut off.
             k::VDS_USDDescriptorData usd(layout.get(), 261, kSector, 65535, 4);
             Bytes b(kSector, 0);
             usd.makeData(b.data());
         }},
        {"bitmap longer than its area", "m_ulBytes >= ",
         [] {
             auto layout = makeLayout();
             k::USBDescriptorData usb(layout.get(), 4096, 4096, 0);  // PTN bits need ~3.9 MB
             Bytes b(4096, 0);
             usb.makeData(b.data());
         }},
        {"metadata entries without their bodies", "builder != nullptr",
         [] {
             auto layout = makeLayout();
             // The metadata file entry records the place and size of its body and gets them from
             // the body's builder, which is missing here.
             layout->setDescriptorData(DescriptorEnum::MFB, nullptr);
             Bytes b(kSector, 0);
             builder(*layout, DescriptorEnum::MFFE).makeData(b.data());
         }},
        {"sequence area shorter than six sectors", "kDescriptorCount",
         [] {
             auto layout = makeLayout();
             k::VDSDescriptorData vds(layout.get(), 257, 5 * kSector, 65535, 0);
         }},
        {"builder shorter than a tag", "sizeof.UDF_DESC_TAG", [] {
             // The size is checked in the constructor, so no makeData call is needed; 15 bytes are
             // one less than a descriptor tag.
             auto layout = makeLayout();
             k::LSN0Data zero(layout.get(), 0, 15, 65535);
         }},
    };
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The process must end with a failed assertion that names the expected condition. A crash
        // for another reason ends it as well but doesn't match the text, so it fails the case.
        EXPECT_DEATH(c.run(), std::string("Assertion failed: .*") + c.failed);
    }
    FormatData::setVolumeLabel(nullptr);
}

} // namespace

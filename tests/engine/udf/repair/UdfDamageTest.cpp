// The damage helpers put exactly the named fault into a generated volume: the damaged record
// fails (or reads back) as intended, the records around it stay sound, and the copy not named
// stays as it was.
#include "engine/support/DeviceTestSupport.h"
#include "engine/support/UdfDamage.h"
#include "engine/support/UdfOracles.h"
#include "engine/support/UdfTreeFixture.h"

#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

namespace k = kivutill;
using namespace udftree;

// A view into the partition without a copy or a bounds check: offset + size must lie inside the
// partition, and the partition must outlive the span.
std::span<const std::uint8_t> at(const Partition& p, std::uint64_t offset, std::size_t size) {
    return {p.data() + offset, size};
}
// The block number is widened before the multiplication; in 32 bits the product with 2048 would
// wrap from block 2097152 on.
std::span<const std::uint8_t> blockOf(const Partition& p, std::uint32_t block) {
    return at(p, std::uint64_t{block} * kBlock, kBlock);
}

// The volume is built once for the suite and kept as a pristine image and its in-memory form.
// Tests must not change either: they damage a copy of the bytes or the file that fresh() returns.
class UdfDamageTest : public ::testing::Test {
protected:
    // The directory comes first because the image is written into it, and the tree before the
    // image that is made from it.
    static void SetUpTestSuite() {
        s_dir = std::make_unique<devtest::TempDir>();
        s_tree = std::make_unique<Tree>(sampleTree());
        s_mi = std::make_unique<MetadataImage>(makeVolumeImage(*s_dir / "pristine.img", *s_tree));
    }
    // Released in the reverse order, so the directory goes last, and at the end of the suite
    // instead of at program exit.
    static void TearDownTestSuite() {
        s_mi.reset();
        s_tree.reset();
        s_dir.reset();
    }
    // A fresh copy of the pristine volume.
    std::string fresh() {
        // The name is the same on each call, so a new copy replaces the former one and a path
        // obtained earlier then shows the new copy. Use one copy at a time.
        const std::string image = *s_dir / "work.img";
        EXPECT_EQ(runCommand("cp --sparse=always " + shellQuote(*s_dir / "pristine.img") + " " + shellQuote(image)).status, 0);
        return image;
    }
    static const MetadataImage& mi() { return *s_mi; }
    // The path must exist in the sample tree, since the result of find is used directly as an
    // index.
    static const EntryPlace& place(const std::string& path) { return mi().entries[static_cast<std::size_t>(mi().find(path))]; }

    static std::unique_ptr<devtest::TempDir> s_dir;
    static std::unique_ptr<Tree> s_tree;
    static std::unique_ptr<MetadataImage> s_mi;
};

std::unique_ptr<devtest::TempDir> UdfDamageTest::s_dir;
std::unique_ptr<Tree> UdfDamageTest::s_tree;
std::unique_ptr<MetadataImage> UdfDamageTest::s_mi;

// Each row damages one record and then checks two sides: the named record fails or holds the new
// value, and a neighbour still decodes. The same damage runs on a copy in memory and on the main
// copy of an image, and the two results must agree byte for byte.
TEST_F(UdfDamageTest, TreeDamageBreaksOnlyTheNamedRecordOfTheNamedCopy) {
    struct Row {
        const char* name;
        std::function<void(Partition&)> damage;
        std::function<void(const Partition&)> check;
    };
    // These references point into the shared pristine image. Damage changes bytes in a copy and
    // not this table, so the places stay valid for the checks.
    const EntryPlace& readme = place("/README.TXT");   // named in the embedded root
    const EntryPlace& clip = place("/MANY/clip_0005.bin");  // named in a short-AD directory
    const EntryPlace& leafDir = place("/CONTENTS/A/B/C");
    const EntryPlace& root = mi().entries[0];
    const EntryPlace& many = place("/MANY");
    // Decodes the identifier by which the parent directory names the entry. It lies in the
    // parent's data, so it can break while the entry stays sound, and the reverse.
    auto fid = [](const Partition& p, const EntryPlace& e) { return k::decodeFID(at(p, e.fidOffset, e.fidLength)); };
    // Decodes the entry itself, which starts at the beginning of its own block.
    auto efe = [](const Partition& p, std::uint32_t block) { return k::decodeEXFE(blockOf(p, block)); };
    const std::vector<Row> rows = {
        {"entry tag", [&](Partition& p) { damageBlockTag(p, clip.icb, TagDamage::Crc); },
         [&](const Partition& p) { EXPECT_FALSE(efe(p, clip.icb)); EXPECT_TRUE(fid(p, clip)); }},
        {"FSD tag", [&](Partition& p) { damageBlockTag(p, 0, TagDamage::Identifier); },
         [&](const Partition& p) { EXPECT_FALSE(k::decodeFSD(blockOf(p, 0))); EXPECT_TRUE(k::decodeTD(blockOf(p, 1))); }},
        {"entry lengths", [&](Partition& p) { setEntryLengths(p, mi(), "/README.TXT", 99, 100); },
         [&](const Partition& p) {
             // The decoder refuses an entry with a wrong CRC, as the first row shows. That it
             // accepts this one means the new lengths were sealed with a matching CRC.
             const auto e = efe(p, readme.icb);
             ASSERT_TRUE(e);
             EXPECT_EQ(e->header.informationLength, 99u);
             EXPECT_EQ(e->header.objectSize, 100u);
         }},
        {"embedded FID tag", [&](Partition& p) { damageFid(p, mi(), "/README.TXT", FidDamage::Tag); },
         [&](const Partition& p) { EXPECT_FALSE(fid(p, readme)); EXPECT_TRUE(efe(p, root.icb)); }},
        {"short-AD FID tag", [&](Partition& p) { damageFid(p, mi(), "/MANY/clip_0005.bin", FidDamage::Tag); },
         [&](const Partition& p) { EXPECT_FALSE(fid(p, clip)); EXPECT_TRUE(efe(p, many.icb)); }},
        {"FID length", [&](Partition& p) { damageFid(p, mi(), "/README.TXT", FidDamage::Length); },
         [&](const Partition& p) {
             // The record as a whole is refused while its tag, of identifier 257, still passes the
             // tag check over the same bytes. This separates a wrong length inside the record from
             // a broken tag.
             EXPECT_FALSE(fid(p, readme));
             EXPECT_TRUE(k::inspectUdfTag(at(p, readme.fidOffset, readme.fidLength), 257, readme.fidLength));
             EXPECT_TRUE(efe(p, root.icb));
         }},
        {"FID partition reference", [&](Partition& p) { damageFid(p, mi(), "/MANY/clip_0005.bin", FidDamage::PartitionRef); },
         [&](const Partition& p) {
             // The identifier stays decodable but now refers to partition 0 instead of partition
             // map 1, which is the metadata partition.
             const auto f = fid(p, clip);
             ASSERT_TRUE(f);
             EXPECT_EQ(f->header.icb.extentLocation.partitionReferenceNumber, 0u);
         }},
        {"second parent FID", [&](Partition& p) { damageFid(p, mi(), "/CONTENTS/A/B/C", FidDamage::DuplicateParent); },
         [&](const Partition& p) {
             // 0x0A is the directory bit 0x02 plus the parent bit 0x08: the identifier that named
             // the directory now claims to be a parent entry as well.
             const auto f = fid(p, leafDir);
             ASSERT_TRUE(f);
             EXPECT_EQ(f->header.fileCharacteristics, 0x0A);
         }},
        {"no parent FID", [&](Partition& p) { damageFid(p, mi(), "/CONTENTS/A/B/C", FidDamage::MissingParent); },
         [&](const Partition& p) {
             // A parent identifier has no name: 38 fixed bytes, padded to a multiple of 4, make
             // 40. With the parent bit 0x08 cleared, the directory bit 0x02 is what remains.
             const auto f = k::decodeFID(at(p, leafDir.parentFidOffset, 40));
             ASSERT_TRUE(f);
             EXPECT_EQ(f->header.fileCharacteristics, 0x02);
             EXPECT_TRUE(efe(p, leafDir.icb));
         }},
        {"cycle", [&](Partition& p) { pointFidAt(p, mi(), "/CONTENTS/A/B/C", "/CONTENTS/A"); },
         [&](const Partition& p) {
             // The identifier of C now leads to A, one of its own ancestors, so a walk that
             // follows it would come round again.
             const auto f = fid(p, leafDir);
             ASSERT_TRUE(f);
             EXPECT_EQ(f->header.icb.extentLocation.logicalBlockNumber, place("/CONTENTS/A").icb);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // In memory.
        Partition p = mi().bytes;
        // The damage must alter at least one byte, otherwise the checks of the sound neighbours
        // would pass without testing anything.
        row.damage(p);
        EXPECT_NE(p, mi().bytes);
        row.check(p);
        // On the image: the main copy only.
        const std::string image = fresh();
        // The main copy read back must equal the bytes damaged in memory, and the mirror must
        // equal the pristine bytes. A helper that wrote to both copies would fail on the second
        // comparison.
        damageMetadata(image, mi(), Copy::Main, row.damage);
        const Partition main = readMetadata(image, mi(), Copy::Main);
        EXPECT_EQ(main, p);
        EXPECT_EQ(readMetadata(image, mi(), Copy::Mirror), mi().bytes);
    }
}

// The entry of the clip is edited so that its first allocation descriptor starts at the first data
// block of README.TXT. The entry must still decode, as the fault lies in the sharing of blocks and
// not in the record.
TEST_F(UdfDamageTest, OverlappingDataPointsAtTheOtherFilesBlocks) {
    Partition p = mi().bytes;
    overlapFileData(p, mi(), "/CONTENTS/CLIP/CLIP0002.MXF", "/README.TXT");
    const auto e = k::decodeEXFE(blockOf(p, place("/CONTENTS/CLIP/CLIP0002.MXF").icb));
    ASSERT_TRUE(e);
    const auto ads = k::decodeLongAds(e->allocationDescriptors);
    ASSERT_TRUE(ads && !ads->empty());
    EXPECT_EQ((*ads)[0].extentLocation.logicalBlockNumber, place("/README.TXT").data[0].block);
    // An empty file has no data to share, and a path the tree lacks is no entry.
    EXPECT_THROW(overlapFileData(p, mi(), "/README.TXT", "/empty.dat"), std::invalid_argument);
    EXPECT_THROW(setEntryLengths(p, mi(), "/nothing", 1, 1), std::invalid_argument);
}

// Each row breaks one structure outside the directory tree. The row's check shows that the fault
// is in place, and then the engine's own volume check must report something other than "no error".
TEST_F(UdfDamageTest, VolumeDamageMakesTheVolumeInconsistentWithOneFault) {
    // The sector numbers used in the checks come from the default geometry, the one the pristine
    // image is made with.
    const Areas a = areasOf(Geometry{});
    struct Row {
        const char* name;
        std::function<void(const std::string&)> damage;
        std::function<void(const std::string&)> check;
    };
    auto sector = [](const std::string& image, std::uint64_t s) { return readSectors(image, s, 1); };
    const std::vector<Row> rows = {
        {"anchor 0 checksum", [](const std::string& i) { damageAnchor(i, 0, TagDamage::Checksum); },
         [&](const std::string& i) {
             EXPECT_FALSE(k::decodeAVDP(sector(i, a.anchors[0])));
             EXPECT_TRUE(k::decodeAVDP(sector(i, a.anchors[1])));
         }},
        {"anchor N CRC", [](const std::string& i) { damageAnchor(i, 2, TagDamage::Crc); },
         [&](const std::string& i) { EXPECT_FALSE(k::decodeAVDP(sector(i, a.anchors[2]))); }},
        {"LVID missing", [](const std::string& i) { damageLvid(i, LvidDamage::Missing); },
         [&](const std::string& i) { EXPECT_FALSE(k::decodeLVID(sector(i, a.lvid))); }},
        {"LVID open", [](const std::string& i) { damageLvid(i, LvidDamage::Open); },
         [&](const std::string& i) {
             // The descriptor still decodes; integrity type 0 marks the volume as open, where 1
             // would mean closed.
             const auto l = k::decodeLVID(sector(i, a.lvid));
             ASSERT_TRUE(l);
             EXPECT_EQ(l->header.integrityType, 0u);
         }},
        {"metadata entry without extents", [](const std::string& i) { damageMetadataEntry(i, false, MetadataAdDamage::None); },
         [&](const std::string& i) {
             // The entry remains a valid record with an empty descriptor list, so a reader has to
             // test for emptiness before it takes the first extent.
             const std::vector<std::uint8_t> bytes = sector(i, a.mffe);
             const auto e = k::decodeEXFE(bytes);
             ASSERT_TRUE(e);
             EXPECT_TRUE(e->allocationDescriptors.empty());
         }},
        {"metadata entry first extent misplaced",
         [](const std::string& i) { damageMetadataEntry(i, false, MetadataAdDamage::MisplacedFirst); },
         [&](const std::string& i) {
             const std::vector<std::uint8_t> bytes = sector(i, a.mffe);
             const auto e = k::decodeEXFE(bytes);
             ASSERT_TRUE(e);
             // The first extent belongs at the metadata body. Extent positions count from the
             // start of the partition, hence the subtraction, and the damage moves it one erase
             // block further.
             EXPECT_EQ(k::decodeShortAds(e->allocationDescriptors)->at(0).extentPosition,
                       a.body - a.partitionStart + a.eraseBlock);
         }},
        {"no LVD in the main sequence", [](const std::string& i) { removeFromMainVds(i, 6); },
         [&](const std::string& i) {
             const auto vds = readSectors(i, a.mvds, a.vdsSectors);
             // Byte 0 of a descriptor is the low byte of its tag identifier, and 6 is a logical
             // volume descriptor. The primary volume descriptor in the first sector must survive.
             for (std::uint32_t n = 0; n < a.vdsSectors; ++n) EXPECT_NE(vds[n * kBlock], 6);
             EXPECT_TRUE(k::decodePVD(sector(i, a.mvds)));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = fresh();
        row.damage(image);
        row.check(image);
        // volumeStatus returning true means that the check could be run; the verdict is in
        // MountStatus.
        platform::mountinfo_t info{};
        ASSERT_TRUE(volumeStatus(image, info));
        EXPECT_NE(info.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
    }
}

// Faults the volume check may let pass (the repair reads them): each is in place and alone.
TEST_F(UdfDamageTest, IntegrityAndPartitionMapEditsKeepTheirDescriptorsSound) {
    const Areas a = areasOf(Geometry{});
    const std::string image = fresh();
    // Both edits go to the same descriptor, one after the other, and it must still decode
    // afterwards.
    damageLvid(image, LvidDamage::Foreign);
    setLvidVersions(image, 0x80, 0x00, 0x13);
    const auto l = k::decodeLVID(readSectors(image, a.lvid, 1));
    ASSERT_TRUE(l);
    const std::vector<std::uint8_t> s = readSectors(image, a.lvid, 1);
    // With two partitions, 80 fixed bytes and 16 bytes of tables put the implementation identifier
    // at 96. Its flags byte comes first, so the name starts at 97. The suffix starts at 120, which
    // makes bytes 122, 123 and 125 its bytes 2, 3 and 5.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data() + 97), 17), "*Other UDF Writer");
    EXPECT_EQ(s[122], 0x80);
    EXPECT_EQ(s[123], 0x00);
    EXPECT_EQ(s[125], 0x13);

    // The first pass swaps the locations in the main sequence and leaves the reserve as it was;
    // the second swaps both.
    for (bool reserveToo : {false, true}) {
        const std::string img = fresh();
        swapMetadataLocations(img, reserveToo);
        const auto main = k::decodeLVD(readSectors(img, a.mvds + 3, 1));
        const auto reserve = k::decodeLVD(readSectors(img, a.rvds + 3, 1));
        ASSERT_TRUE(main && reserve);
        // After the swap the field for the metadata file holds the mirror's entry and the other
        // way round, both counted from the partition start.
        EXPECT_EQ(main->maps.at(1).type2.metadataFileLocation, a.mirrorFE - a.partitionStart);
        EXPECT_EQ(main->maps.at(1).type2.metadataMirrorFileLocation, a.mffe - a.partitionStart);
        // The comparison yields whether the reserve still has its original location, which must be
        // true exactly when reserveToo is false.
        EXPECT_EQ(reserve->maps.at(1).type2.metadataFileLocation == a.mffe - a.partitionStart, !reserveToo);
    }
    // Here both fields name the mirror's entry, so the main metadata file can no longer be found
    // through this descriptor.
    const std::string img = fresh();
    setMetadataLocations(img, a.mirrorFE - a.partitionStart, a.mirrorFE - a.partitionStart);
    const auto lvd = k::decodeLVD(readSectors(img, a.mvds + 3, 1));
    ASSERT_TRUE(lvd);
    EXPECT_EQ(lvd->maps.at(1).type2.metadataFileLocation, lvd->maps.at(1).type2.metadataMirrorFileLocation);
}

} // namespace

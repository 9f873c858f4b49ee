// The tree volumes the repair tests start from, held against the independent tools: udfinfo's
// integrity, revision and counts, 7zz's listing and contents, and the engine's own check.
#include "engine/support/DeviceTestSupport.h"
#include "engine/support/FormatterTestSupport.h"
#include "engine/support/UdfOracles.h"
#include "engine/support/UdfTreeFixture.h"

#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace k = kivutill;
using namespace udftree;

// Every entry, identifier and allocation extent descriptor of the in-memory form decodes with
// the engine's validating decoders and says what the tree says.
void expectDecodable(const MetadataImage& mi) {
    // Collects the unique IDs seen so far; the insertion below fails on a repeat.
    std::set<std::uint64_t> ids;
    for (const EntryPlace& e : mi.entries) {
        SCOPED_TRACE(e.path);
        // A fatal check, because the next line reads the block at this number.
        ASSERT_LT(e.icb, mi.usedBlocks);
        const auto efe = k::decodeEXFE(std::span<const std::uint8_t>(mi.block(e.icb), kBlock));
        ASSERT_TRUE(efe.has_value());
        // A tag records the block it was written for, so this catches an entry that is sound in
        // itself but lies in the wrong place.
        EXPECT_EQ(efe->header.tag.tagLocation, e.icb);
        EXPECT_EQ(efe->header.uniqueId, e.uniqueId);
        EXPECT_TRUE(ids.insert(e.uniqueId).second) << "unique ID used twice";
        // The next free ID has to be above those in use, or a file added later could receive one
        // that is taken.
        EXPECT_LT(e.uniqueId, mi.nextUniqueId);
        const std::uint8_t type = efe->header.icbTag.fileType;
        // File types of the on-disk standard: 5 is a plain sequence of bytes, 4 a directory, 13 a
        // stream directory.
        switch (e.kind) {
        case EntryPlace::Kind::File: EXPECT_EQ(type, 5); break;
        case EntryPlace::Kind::Directory: EXPECT_EQ(type, 4); break;
        case EntryPlace::Kind::StreamDirectory: EXPECT_EQ(type, 13); break;
        }
        EXPECT_EQ(efe->header.informationLength, e.size);
        // The root has no parent that names it, and a stream directory is reached from its owner's
        // entry and not through an identifier, so neither has one to decode.
        if (e.parent >= 0 && e.kind != EntryPlace::Kind::StreamDirectory) {
            const auto fid = k::decodeFID(std::span<const std::uint8_t>(mi.bytes.data() + e.fidOffset, e.fidLength));
            ASSERT_TRUE(fid.has_value());
            EXPECT_EQ(fid->header.icb.extentLocation.logicalBlockNumber, e.icb);
            // fidOffset counts bytes from the partition start, while the tag holds the block in
            // which the identifier begins: an offset of 5000 gives block 2.
            EXPECT_EQ(fid->header.tag.tagLocation, static_cast<std::uint32_t>(e.fidOffset / kBlock));
        }
        for (std::uint32_t aed : e.aeds)
            EXPECT_TRUE(k::decodeAED(std::span<const std::uint8_t>(mi.block(aed), kBlock)).has_value());
    }
    // The file set descriptor is in block 0 and the terminating descriptor in block 1 of the
    // metadata partition.
    ASSERT_TRUE(k::decodeFSD(std::span<const std::uint8_t>(mi.block(0), kBlock)).has_value());
    ASSERT_TRUE(k::decodeTD(std::span<const std::uint8_t>(mi.block(1), kBlock)).has_value());
}

// Builds the metadata in memory without an image. Besides decoding it, the test pins down the
// shapes that the repair tests rely on, so a change of the sample tree that loses one shows up
// here.
TEST(UdfTreeFixture, InMemoryFormHoldsEveryEntryOfTheSampleTree) {
    const Tree tree = sampleTree(true);
    const MetadataImage mi = buildMetadataImage(tree, Geometry{});
    expectDecodable(mi);
    // The root entry follows directly after the two descriptors in blocks 0 and 1.
    EXPECT_EQ(mi.entries[0].icb, 2u);
    const Counts c = countTree(tree);
    EXPECT_EQ(mi.counts.files, c.files);
    EXPECT_EQ(mi.counts.directories, c.directories);
    // The metadata partition is padded to whole erase blocks.
    EXPECT_EQ(mi.blocks() % Geometry{}.eraseBlock, 0u);
    // The shapes the repair must meet are all there.
    const EntryPlace& many = mi.entries[static_cast<std::size_t>(mi.find("/MANY"))];
    // /MANY keeps its identifiers outside the entry, with the descriptors fitting into it. /LONG
    // has so many extents that one extra block of allocation descriptors is needed.
    EXPECT_FALSE(many.embedded);
    EXPECT_TRUE(many.aeds.empty());
    const EntryPlace& longDir = mi.entries[static_cast<std::size_t>(mi.find("/LONG"))];
    EXPECT_FALSE(longDir.embedded);
    EXPECT_EQ(longDir.aeds.size(), 1u);
    EXPECT_GT(longDir.stream.size(), 2u);
    // A colon separates a file or directory from a named stream attached to it.
    EXPECT_GE(mi.find("/CONTENTS/CLIP/CLIP0001.MXF:thumb"), 0);
    EXPECT_GE(mi.find("/STREAMED:icon"), 0);
    EXPECT_GE(mi.systemStreamDirectory, 0);
}

// A volume image checked by udfinfo, 7zz and the engine. 7zz reads a metadata partition of one
// extent only: sevenZip false leaves it out for bigger ones.
void expectConsistent(const std::string& image, const Tree& tree, const std::string& work, bool sevenZip = true) {
    // The expected counts come from the tree and not from the image, so an entry lost while
    // writing does not cancel out.
    const Counts c = countTree(tree);
    const UdfInfo info = runUdfinfo(image);
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.field("integrity"), "closed");
    EXPECT_EQ(info.field("udfrev"), "2.50");
    EXPECT_EQ(info.number("numfiles"), c.files);
    EXPECT_EQ(info.number("numdirs"), c.directories);

    platform::mountinfo_t status{};
    ASSERT_TRUE(volumeStatus(image, status));
    EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_NO_ERROR);

    // Without 7zz, the names and the contents of the files are not compared; the integrity, the
    // counts and the engine's verdict still are.
    if (!sevenZip) return;
    const Listing listing = listImage(image);
    ASSERT_TRUE(listing.ok);
    EXPECT_EQ(listing.items, expectedListing(tree));
    const auto hashes = extractHashes(image, work);
    ASSERT_TRUE(hashes.has_value());
    EXPECT_EQ(*hashes, expectedHashes(tree));
}

TEST(UdfTreeFixture, PlainImageOfTheSampleTreeIsConsistentForEveryTool) {
    devtest::TempDir dir;
    const Tree tree = sampleTree();
    makeVolumeImage(dir / "vol.img", tree);
    expectConsistent(dir / "vol.img", tree, dir / "x");
}

// A tree whose metadata does not fit into one erase block. The further extents of both metadata
// files must lie in the file extent area, the mirror's behind the main one's, and joined together
// they must hold the same partition.
TEST(UdfTreeFixture, MetadataPastOneEraseBlockGetsExtraExtentsInTheFileExtentArea) {
    devtest::TempDir dir;
    const Tree tree = wideTree(1500, 3000);
    const MetadataImage mi = makeVolumeImage(dir / "wide.img", tree);
    // Guards the premise: if the tree became small enough for one erase block, there would be no
    // second extent to look at.
    ASSERT_GT(mi.blocks(), Geometry{}.eraseBlock);
    ASSERT_EQ(mi.mainExtents.size(), 2u);
    ASSERT_EQ(mi.mirrorExtents.size(), 2u);
    const Areas a = areasOf(Geometry{});
    EXPECT_GE(mi.mainExtents[1].block, a.fileExtentArea);
    // Lengths are in bytes and positions in blocks, so the length is divided before it is added to
    // find the end of the main extent.
    EXPECT_GE(mi.mirrorExtents[1].block, mi.mainExtents[1].block + mi.mainExtents[1].length / kBlock);
    expectConsistent(dir / "wide.img", tree, dir / "x", false);
    // Both metadata files hold the partition, block for block.
    for (const std::vector<Extent>* list : {&mi.mainExtents, &mi.mirrorExtents}) {
        std::vector<std::uint8_t> read;
        for (const Extent& e : *list) {
            // Extent positions count from the partition start, while readSectors takes sectors of
            // the image.
            const std::vector<std::uint8_t> part = readSectors(dir / "wide.img", a.partitionStart + e.block, e.length / kBlock);
            read.insert(read.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(read == mi.bytes);
    }
}

TEST(UdfTreeFixture, LargerEraseBlocksKeepTheSameTreeReadableBy7zz) {
    devtest::TempDir dir;
    // An erase block of 32768 sectors is 64 MiB, which takes the metadata of 1500 entries in one
    // extent, so 7zz can check this volume too.
    const Geometry big{64, 32768, 1572863};
    const Tree tree = wideTree(1500, 10);
    const MetadataImage mi = makeVolumeImage(dir / "big.img", tree, big);
    EXPECT_EQ(mi.mainExtents.size(), 1u);
    expectConsistent(dir / "big.img", tree, dir / "x");
}

// The tree is laid onto a volume made by the formatter instead of the fixture's own. The engine
// checks it through the simulated device, and the outside tools then read the image behind it.
TEST(UdfTreeFixture, TreeOnACardFormattedByTheFormatFlowIsConsistent) {
    flowtest::CardRig rig(flowtest::Transport::DeviceNode);
    rig.format(false);
    const Tree tree = sampleTree();
    rig.disk->clearLog();
    layTree(rig.card->spec().image, tree);
    k::DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(false);
    platform::mountinfo_t info{};
    ASSERT_TRUE(k::checkKivVolumeStatus(drive, info));
    EXPECT_EQ(info.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
    drive.close();
    const UdfInfo udf = runUdfinfo(rig.card->spec().image);
    EXPECT_EQ(udf.field("integrity"), "closed");
    EXPECT_EQ(udf.number("numfiles"), countTree(tree).files);
    EXPECT_EQ(listImage(rig.card->spec().image).items, expectedListing(tree));
}

// Proves the comparison that the repair tests use to show that file data is untouched: a change
// inside the metadata areas must not appear, and one in file data must appear as exactly that
// sector.
TEST(UdfTreeFixture, SectorSnapshotSeesOnlyChangesOutsideTheMetadataAreas) {
    devtest::TempDir dir;
    const Tree tree = sampleTree();
    const MetadataImage mi = makeVolumeImage(dir / "vol.img", tree);
    const std::vector<SectorRange> areas = metadataAreas(Geometry{}, mi);
    const SectorSnapshot before = snapshotSectors(dir / "vol.img", areas);
    EXPECT_FALSE(before.sectors.empty());  // the file data
    const Areas a = areasOf(Geometry{});
    writeSectors(dir / "vol.img", a.mffe, std::vector<std::uint8_t>(kBlock, 0x5A));
    EXPECT_TRUE(changedSectors(before, snapshotSectors(dir / "vol.img", areas)).empty());
    // File data is recorded relative to the partition, while snapshots use sector numbers of the
    // image, so the start is added.
    const std::uint64_t data = a.partitionStart + mi.fileData.front().block;
    writeSectors(dir / "vol.img", data, std::vector<std::uint8_t>(kBlock, 0x5A));
    EXPECT_EQ(changedSectors(before, snapshotSectors(dir / "vol.img", areas)), std::vector<std::uint64_t>{data});
}

} // namespace

// Damaged generated volumes on a simulated card: one row per damage with the code the repair
// ends with, or the volume it leaves. A failure never writes, and remounts the card.
#include "engine/udf/repair/RepairTestSupport.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ProcessCallback.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace repairtest;
using flowtest::logged;
using flowtest::tail;

// The repair ends with a repaired volume.
constexpr std::uint64_t kRepaired = 0;

// One damaged volume and how its repair ends. An empty damage leaves the volume intact. For a
// failure, text must be in the error; for kRepaired it must be in the log, and an empty text skips
// that check. The first answer and the product are part of the row because they steer which
// descriptor sequence and which geometry the repair uses.
struct Row {
    const char* what;
    Damage damage;
    std::uint64_t code;   // kRepaired or the code the repair ends with
    std::string text;     // part of the error text, or a log line of the repair
    FirstAnswer first{};
    std::string product = "Kiv-PRO";
};

// Upper case without leading zeros, as the repair logs locations: 0x180 becomes "180".
std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}
// The same with zeros up to eight digits, as lengths appear in the error texts: 0x180 becomes
// "00000180".
std::string hex8(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Whether a line of the log holds part.
bool loggedPart(const foundationtest::RecordingLog& log, const std::string& part) {
    for (const auto& l : log.lines)
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

// The repair ends with a volume the engine's check calls consistent after the remount (else
// the repair itself fails with 0x300008), closed for udfinfo with the tree's counts, and no
// sector outside the metadata areas changed.
void expectRepaired(RepairRig& r, const std::string& logPart) {
    // A throw ends this function here with the end of the log; the caller goes on with its next
    // row.
    ASSERT_NO_THROW(r.repair()) << tail(r.rig->log, 40);
    EXPECT_EQ(k::gProgressRepair.get(), nullptr);
    if (!logPart.empty()) {
        EXPECT_TRUE(loggedPart(r.rig->log, logPart)) << logPart << tail(r.rig->log, 60);
    }
    // The expected counts come from the tree the volume was made from, so a repair that dropped an
    // entry fails even if the volume is closed.
    const udftree::UdfInfo info = udftree::runUdfinfo(r.image);
    EXPECT_EQ(info.field("integrity"), "closed");
    EXPECT_EQ(info.number("numfiles"), udftree::countTree(r.tree).files);
    EXPECT_EQ(info.number("numdirs"), udftree::countTree(r.tree).directories);
    // The areas are those of the volume as it was made, the same ones that the snapshot before the
    // repair leaves out.
    const auto after = udftree::snapshotSectors(r.image, udftree::metadataAreas(r.geometry, r.made));
    EXPECT_TRUE(udftree::changedSectors(r.before, after).empty());
}

// Sectors of the main sequence's descriptors.
constexpr std::uint32_t kPvd = 0, kLvd = 3;

// Adds a second allocation descriptor to the main metadata file entry (no extended attributes).
void addSecondAd(const std::string& image, std::uint32_t sector, std::uint32_t length, std::uint32_t block) {
    // The descriptors start at 216 plus the length at 208 and take up the length at 212. With no
    // attributes and one descriptor of 8 bytes, the new one goes to 216 + 0 + 8 = 224 and the
    // length becomes 16. It is written before the length is raised, as the old length gives its
    // place. A repeated call appends a further one.
    patchDescriptor(image, sector, [&](Bytes& b) {
        const std::uint32_t at = 216 + get32(b, 208) + get32(b, 212);
        put32(b, at, length);
        put32(b, at + 4, block);
        put32(b, 212, get32(b, 212) + 8);
    });
}

// Builds the table on each call. Several expected texts contain locations computed from the
// default geometry, so the rows hold for volumes of that geometry.
std::vector<Row> rows() {
    using udftree::Copy;
    using udftree::MetadataAdDamage;
    using udftree::TagDamage;
    const Areas areas = udftree::areasOf(Geometry{});
    const std::uint32_t e = areas.eraseBlock;
    // Locations in the partition map count from the partition start, which is one erase block into
    // the volume.
    const std::uint32_t mBlock = areas.mffe - e, rBlock = areas.mirrorFE - e;
    // Returns a damage for the tag of the root directory's entry. The returned lambda copies both
    // arguments because it runs after this call is over; the inner one may use references, as it
    // is finished before damageMetadata returns.
    const auto rootTag = [](Copy copy, TagDamage damage) {
        return [copy, damage](auto& img, auto&, auto& mi) {
            udftree::damageMetadata(img, mi, copy, [&](udftree::Partition& p) {
                udftree::damageBlockTag(p, udftree::entryBlock(mi, "/"), damage);
            });
        };
    };
    // The damages run after this function has returned, so a row that needs mBlock or rBlock
    // captures a copy; the other positions come from the areas handed to the damage.
    return {
        {"intact volume", nullptr, kRepaired, "dirty flag OFF"},
        {"no logical volume descriptor", [](auto& img, auto&, auto&) { udftree::removeFromMainVds(img, 6); },
         k::KIV_ERR_REPAIR_NO_LVD, "Error: Valid LVD is not exist in master VDS"},
        {"no primary volume descriptor, geometry from the volume",
         [](auto& img, auto&, auto&) { udftree::removeFromMainVds(img, 1); }, k::KIV_ERR_REPAIR_NO_PVD,
         "Error: Valid PVD is not exist in master VDS", {}, "Camcorder-X"},
        {"geometry from the volume", nullptr, kRepaired, "", {}, "Camcorder-X"},
        {"main sequence damaged, mounted from the reserve one",
         [](auto& img, auto&, auto&) { udftree::removeFromMainVds(img, 6); }, kRepaired, "Primary VDS is RVDS",
         FirstAnswer{platform::MOUNT_STATUS_INCONSISTED_VOLUME, platform::WP_DRIVER_RESTRICTION, 1}},
        {"primary volume descriptor of another geometry",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mvds + kPvd, [](Bytes& b) { put16(b, 368, 3); }); },
         k::KIV_ERR_PAGE_GROUP_SIZE, "Error: Invalid Page Group Size 3 sectors", {}, "Camcorder-X"},
        {"file set descriptor outside the metadata partition",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mvds + kLvd, [](Bytes& b) { put16(b, 256, 0); }); },
         k::KIV_ERR_REPAIR_FSD_PARTITION, "Error: FSD is not in Metadata Partition (Partition Reference Number=0)"},
        {"swapped metadata locations", [](auto& img, auto&, auto&) { udftree::swapMetadataLocations(img); }, kRepaired,
         "Primary Metadata File Location=0x" + hex(rBlock)},
        {"both locations at the mirror",
         [=](auto& img, auto&, auto&) { udftree::setMetadataLocations(img, rBlock, rBlock); }, kRepaired,
         "Primary Metadata File Location=0x" + hex(rBlock)},
        {"both locations elsewhere", [](auto& img, auto&, auto&) { udftree::setMetadataLocations(img, 7, 7); },
         k::KIV_ERR_REPAIR_METADATA_LOCATION,
         "Error: Invalid Metadata File Location & Metadata Mirror File Location(0x00000007)"},
        {"locations elsewhere", [=](auto& img, auto&, auto&) { udftree::setMetadataLocations(img, mBlock, 7); },
         k::KIV_ERR_REPAIR_METADATA_LOCATION, "and/or Metadata Mirror File Location(0x00000007)"},
        {"integrity descriptor 0x80/0x00 of product 0x13",
         [](auto& img, auto&, auto&) { udftree::setLvidVersions(img, 0x80, 0, 0x13); }, k::KIV_ERR_REPAIR_PRODUCT_ID,
         "Error: Unsupported Product Identifier(0x13)"},
        {"integrity descriptor 0x80/0x00 of product 0x12",
         [](auto& img, auto&, auto&) { udftree::setLvidVersions(img, 0x80, 0, 0x12); }, kRepaired, ""},
        {"integrity descriptor of format version 0x01",
         [](auto& img, auto&, auto&) { udftree::setLvidVersions(img, 0x01, 0, 0x11); }, k::KIV_ERR_REPAIR_VERSION,
         "Error: Unsupported FS Format Version(0x01) and/or FS Repair Version(0x00)"},
        {"integrity descriptor 0x00/0x00 of any product",
         [](auto& img, auto&, auto&) { udftree::setLvidVersions(img, 0, 0, 0x77); }, kRepaired, ""},
        {"integrity descriptor of another implementation",
         [](auto& img, auto&, auto&) { udftree::damageLvid(img, udftree::LvidDamage::Foreign); }, kRepaired,
         "LVID save to LSN=511"},
        {"integrity descriptor missing",
         [](auto& img, auto&, auto&) { udftree::damageLvid(img, udftree::LvidDamage::Missing); }, kRepaired,
         "Invalid LVID"},
        {"integrity extent of length 0: nothing read, nothing saved",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mvds + kLvd, [](Bytes& b) { put32(b, 432, 0); }); },
         kRepaired, "LVID location=0x180 length=0x0"},
        {"metadata extents adding up to more than the partition",
         [](auto& img, auto& a, auto&) {
             // 524287 blocks of 2048 bytes are 1073739776 bytes, the largest whole number of
             // blocks below 2^30, since the top two bits of a length hold the extent type. Four of
             // them and the first extent of 1024 blocks exceed 2^32 bytes, so a sum kept in 32
             // bits of bytes would wrap to a small and plausible size.
             for (int i = 0; i < 4; ++i) addSecondAd(img, a.mffe, 524287 * kBlock, a.fileExtentArea);
         },
         k::KIV_ERR_REPAIR_METADATA_AD_RANGE, "out of File Extent Area"},
        {"both metadata file entries bad",
         [](auto& img, auto& a, auto&) {
             // The two entries fail for different reasons, one by checksum and one by CRC, and
             // neither may be used.
             udftree::damageTagAt(img, a.mffe, TagDamage::Checksum);
             udftree::damageTagAt(img, a.mirrorFE, TagDamage::Crc);
         },
         k::KIV_ERR_REPAIR_METADATA_FE, "Error: Invalid Primary Metadata FE & Secondary Metadata FE"},
        {"primary metadata file entry bad: the secondary is promoted",
         [](auto& img, auto& a, auto&) { udftree::damageTagAt(img, a.mffe, TagDamage::Crc); }, kRepaired,
         "Primary Metadata FE error, Secondary promoted to Primary"},
        {"metadata file entry without extents",
         [](auto& img, auto&, auto&) { udftree::damageMetadataEntry(img, false, MetadataAdDamage::None); },
         k::KIV_ERR_REPAIR_METADATA_NO_AD, "Error: Invalid Metadata FE no Allocation Descriptors"},
        {"first extent misplaced",
         [](auto& img, auto&, auto&) { udftree::damageMetadataEntry(img, false, MetadataAdDamage::MisplacedFirst); },
         k::KIV_ERR_REPAIR_METADATA_AD_LOCATION, "Error: Invalid Metadata FE 1st Allocation Descriptor Location"},
        {"first extent over an erase block",
         [](auto& img, auto&, auto&) { udftree::damageMetadataEntry(img, false, MetadataAdDamage::OversizedFirst); },
         k::KIV_ERR_REPAIR_METADATA_AD_LENGTH, "1st Allocation Descriptor Length(=0x" + hex8((e + 1) * kBlock)},
        {"extent outside the file extent area",
         [](auto& img, auto&, auto&) { udftree::damageMetadataEntry(img, false, MetadataAdDamage::OutsideFileArea); },
         k::KIV_ERR_REPAIR_METADATA_AD_RANGE, "out of File Extent Area"},
        {"metadata file of two blocks",
         [=](auto& img, auto& a, auto&) {
             // 216 plus the attribute length is the first allocation descriptor, whose first four
             // bytes are its length. Two blocks are one short of the three that the repair
             // demands.
             patchDescriptor(img, a.mffe, [&](Bytes& b) { put32(b, 216 + get32(b, 208), 2 * kBlock); });
         },
         k::KIV_ERR_REPAIR_METADATA_AD_LENGTH, "Error: Invalid Metadata FE size(=0x00000002 blocks) under 0x00000003"},
        {"extent beyond the partition: a bad entry, the secondary is promoted",
         [](auto& img, auto& a, auto&) { addSecondAd(img, a.mffe, kBlock, a.partitionLength); }, kRepaired,
         "Secondary promoted to Primary"},
        {"extent of another type: a bad entry, the secondary is promoted",
         [](auto& img, auto& a, auto&) { addSecondAd(img, a.mffe, kBlock | 0x40000000u, a.fileExtentArea + 5000); },
         kRepaired, "Secondary promoted to Primary"},
        {"allocation descriptors past the entry's block",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mffe, [](Bytes& b) { put32(b, 212, 4096); }); },
         kRepaired, "Secondary promoted to Primary"},
        {"file set descriptor bad, secondary good",
         [](auto& img, auto& a, auto&) { udftree::damageTagAt(img, a.body, TagDamage::Crc); }, kRepaired,
         "secondary checkFSD start"},
        {"file set descriptor bad, no secondary",
         [](auto& img, auto& a, auto&) {
             // The descriptor in the main copy is bad, and with the mirror's file entry bad too
             // there is no second copy to take it from. The error text therefore names the primary
             // alone.
             udftree::damageTagAt(img, a.body, TagDamage::Crc);
             udftree::damageTagAt(img, a.mirrorFE, TagDamage::Crc);
         },
         k::KIV_ERR_REPAIR_FSD, "Error: Invalid FSD Primary"},
        {"file set descriptor bad in both copies",
         [](auto& img, auto& a, auto&) {
             // Here both file entries are good, so the repair does reach the second copy, finds
             // that descriptor bad as well and names both in the error.
             udftree::damageTagAt(img, a.body, TagDamage::Identifier);
             udftree::damageTagAt(img, a.mirrorBody, TagDamage::Crc);
         },
         k::KIV_ERR_REPAIR_FSD, "Error: Invalid FSD Primary & Secondary"},
        {"file set descriptor beyond the metadata file",
         [](auto& img, auto& a, auto&) {
             // The volume descriptor holds the address of the file set descriptor as a length at
             // 248, a block at 252 and a partition at 256. This block number is far beyond the
             // metadata file, and since both copies are read at the same address, the secondary
             // cannot help.
             patchDescriptor(img, a.mvds + kLvd, [](Bytes& b) { put32(b, 252, 0x7FFFFFF0); });
         },
         k::KIV_ERR_REPAIR_FSD, "Error: Invalid FSD Primary & Secondary"},
        {"root entry bad: read again from the secondary", rootTag(Copy::Main, TagDamage::Crc), kRepaired,
         "copy to OnMemory form Secondary"},
        {"root entry's CRC alone wrong in both copies: re-sealed", rootTag(Copy::Both, TagDamage::Crc), kRepaired,
         "re-sealed folder / (its entry's tag checksum or CRC was wrong)"},
        {"root entry's tag identifier wrong in both copies", rootTag(Copy::Both, TagDamage::Identifier),
         k::KIV_ERR_REPAIR_ROOT, "Error: Root Directory EFE error"},
    };
}

// Each row gets its own rig and thus a freshly made volume, so no damage carries over. A row with
// an error code must leave the card unwritten and mounted again; the others go through
// expectRepaired.
TEST(VolumeDamageTest, EachDamageEndsInItsCodeOrARepairedVolume) {
    const udftree::Tree tree = udftree::sampleTree();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        RepairRig r(tree, row.damage, row.first, row.product);
        if (row.code != kRepaired) {
            cardtest::expectKivError(row.code, {row.text}, [&] { r.repair(); });
            // Checked on the device's log: the code could be right and the volume still half
            // rewritten.
            EXPECT_TRUE(r.writes().empty());
            EXPECT_TRUE(logged(r.rig->log, "mount in catch"));
            EXPECT_EQ(k::gProgressRepair.get(), nullptr);
            continue;
        }
        expectRepaired(r, row.text);
    }
}

} // namespace

namespace {

// A metadata file whose first extent ends before the mirror's: after the reallocation the
// mirror describes exactly the metadata file's blocks, and the metadata bitmap has one bit a
// block of it.
TEST(VolumeDamageTest, MirrorTrimmedToTheMetadataFile) {
    // Blocks that stay in the first extent, out of the 1024 of an erase block.
    constexpr std::uint32_t kKept = 600;
    const Damage damage = [](auto& img, auto& a, auto&) {
        patchDescriptor(img, a.mffe, [&](Bytes& b) {
            // The place of the first allocation descriptor, after the extended attributes.
            const std::uint32_t at = 216 + get32(b, 208);
            // The first extent shrinks to 600 blocks, 1228800 bytes. A second one takes the other
            // 424, so the file keeps its size of 1024 blocks. It lies two erase blocks before the
            // end of the partition, and the length of 16 covers two descriptors of 8 bytes.
            put32(b, at, kKept * kBlock);
            put32(b, at + 8, (a.eraseBlock - kKept) * kBlock);
            put32(b, at + 12, a.partitionLength - 2 * a.eraseBlock);
            put32(b, 212, 16);
        });
        // The file set descriptor is taken from the mirror: the metadata is rewritten.
        udftree::damageTagAt(img, a.body, udftree::TagDamage::Crc);
    };
    RepairRig r(udftree::sampleTree(), damage);
    ASSERT_NO_THROW(r.repair()) << tail(r.rig->log, 40);
    // Both entries must end with a single descriptor of 600 blocks: the second extent is gone from
    // the metadata file, and the mirror, which had its full erase block, is cut to match.
    for (const std::uint32_t sector : {r.areas.mffe, r.areas.mirrorFE}) {
        const Bytes entry = udftree::readSectors(r.image, sector, 1);
        EXPECT_EQ(get32(entry, 212), 8u) << sector;
        EXPECT_EQ(get32(entry, 216 + get32(entry, 208)), kKept * kBlock) << sector;
    }
    // The bit count follows the 16-byte tag of the bitmap descriptor. With 1024 bits here, the
    // bitmap would describe 424 blocks that the metadata file no longer has.
    const Bytes bitmap = udftree::readSectors(r.image, r.areas.mbb, 1);
    EXPECT_EQ(get32(bitmap, 16), kKept);  // number of bits
    EXPECT_EQ(udftree::runUdfinfo(r.image).field("integrity"), "closed");
}

} // namespace

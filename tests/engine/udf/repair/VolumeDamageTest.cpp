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

// The repair goes through every check of the volume's structures and walks the tree.
constexpr std::uint64_t kRepaired = 0;

struct Row {
    const char* what;
    Damage damage;
    std::uint64_t code;   // kRepaired or the code the repair ends with
    std::string text;     // part of the error text, or a log line of the repair
    FirstAnswer first{};
    std::string product = "Kiv-PRO";
};

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}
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

// The repair went through every check of the volume's structures and the tree walk, and left a
// volume the engine's own check calls consistent, with the sectors outside the metadata areas
// unchanged and every file of the tree still listed.
void expectRepaired(RepairRig& r, const std::string& logPart) {
    EXPECT_NO_THROW(r.repair()) << tail(r.rig->log, 60);
    EXPECT_TRUE(logged(r.rig->log, "Root Directory checkEFE start")) << tail(r.rig->log);
    if (!logPart.empty()) {
        EXPECT_TRUE(loggedPart(r.rig->log, logPart)) << logPart << tail(r.rig->log, 60);
    }
    EXPECT_FALSE(r.writes().empty());
    EXPECT_EQ(k::gProgressRepair.get(), nullptr);
    platform::mountinfo_t info{};
    ASSERT_TRUE(udftree::volumeStatus(r.image, info));
    EXPECT_EQ(info.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
    EXPECT_TRUE(udftree::changedSectors(r.before, udftree::snapshotSectors(r.image, udftree::metadataAreas(r.geometry, r.made)))
                    .empty());
    const udftree::Listing listing = udftree::listImage(r.image);
    EXPECT_TRUE(listing.ok);
    EXPECT_EQ(listing.items, udftree::expectedListing(r.tree));
}

// Sectors of the main sequence's descriptors.
constexpr std::uint32_t kPvd = 0, kLvd = 3;

void setLvid(const std::string& image, std::uint8_t format, std::uint8_t repair, std::uint8_t product) {
    patchDescriptor(image, 384, [&](Bytes& b) {
        b[122] = format;
        b[123] = repair;
        b[125] = product;
    });
}

void setLocations(const std::string& image, const Areas& a, std::uint32_t m, std::uint32_t r) {
    patchDescriptor(image, a.mvds + kLvd, [&](Bytes& b) {
        put32(b, 486, m);
        put32(b, 490, r);
    });
}

// The first allocation descriptor of the metadata file entry at sector (no extended attributes).
void setFirstAd(const std::string& image, std::uint32_t sector, std::uint32_t length, std::uint32_t block) {
    patchDescriptor(image, sector, [&](Bytes& b) {
        put32(b, 216 + get32(b, 208), length);
        put32(b, 220 + get32(b, 208), block);
    });
}

void addSecondAd(const std::string& image, std::uint32_t sector, std::uint32_t length, std::uint32_t block) {
    patchDescriptor(image, sector, [&](Bytes& b) {
        const std::uint32_t at = 216 + get32(b, 208) + get32(b, 212);
        put32(b, at, length);
        put32(b, at + 4, block);
        put32(b, 212, get32(b, 212) + 8);
    });
}

std::vector<Row> rows() {
    const Areas areas = udftree::areasOf(Geometry{});
    const std::uint32_t e = areas.eraseBlock;
    const std::uint32_t mBlock = areas.mffe - e, rBlock = areas.mirrorFE - e;
    return {
        {"intact volume", nullptr, kRepaired, ""},
        {"no valid logical volume descriptor", [](auto& img, auto& a, auto&) { breakTag(img, a.mvds + kLvd); },
         k::KIV_ERR_REPAIR_NO_LVD, "Error: Valid LVD is not exist in master VDS"},
        {"no valid primary volume descriptor, geometry from the volume",
         [](auto& img, auto& a, auto&) { breakTag(img, a.mvds + kPvd); }, k::KIV_ERR_REPAIR_NO_PVD,
         "Error: Valid PVD is not exist in master VDS", {}, "Camcorder-X"},
        {"geometry from the volume", nullptr, kRepaired, "", {}, "Camcorder-X"},
        {"primary volume descriptor of another geometry",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mvds + kPvd, [](Bytes& b) { put16(b, 368, 3); }); },
         k::KIV_ERR_PAGE_GROUP_SIZE, "Error: Invalid Page Group Size 3 sectors", {}, "Camcorder-X"},
        {"file set descriptor outside the metadata partition",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mvds + kLvd, [](Bytes& b) { put16(b, 256, 0); }); },
         k::KIV_ERR_REPAIR_FSD_PARTITION, "Error: FSD is not in Metadata Partition (Partition Reference Number=0)"},
        {"swapped metadata locations", [=](auto& img, auto& a, auto&) { setLocations(img, a, rBlock, mBlock); },
         kRepaired, "Primary Metadata File Location=0x" + hex(rBlock)},
        {"both locations at the mirror", [=](auto& img, auto& a, auto&) { setLocations(img, a, rBlock, rBlock); },
         kRepaired, "Primary Metadata File Location=0x" + hex(rBlock)},
        {"both locations elsewhere", [=](auto& img, auto& a, auto&) { setLocations(img, a, 7, 7); },
         k::KIV_ERR_REPAIR_METADATA_LOCATION, "Error: Invalid Metadata File Location & Metadata Mirror File Location(0x00000007)"},
        {"locations elsewhere", [=](auto& img, auto& a, auto&) { setLocations(img, a, mBlock, 7); },
         k::KIV_ERR_REPAIR_METADATA_LOCATION, "and/or Metadata Mirror File Location(0x00000007)"},
        {"integrity descriptor 0x80/0x00 of product 0x13", [](auto& img, auto&, auto&) { setLvid(img, 0x80, 0, 0x13); },
         k::KIV_ERR_REPAIR_PRODUCT_ID, "Error: Unsupported Product Identifier(0x13)"},
        {"integrity descriptor 0x80/0x00 of product 0x12", [](auto& img, auto&, auto&) { setLvid(img, 0x80, 0, 0x12); },
         kRepaired, ""},
        {"integrity descriptor of format version 0x01", [](auto& img, auto&, auto&) { setLvid(img, 0x01, 0, 0x11); },
         k::KIV_ERR_REPAIR_VERSION, "Error: Unsupported FS Format Version(0x01) and/or FS Repair Version(0x00)"},
        {"integrity descriptor 0x00/0x00 of any product", [](auto& img, auto&, auto&) { setLvid(img, 0, 0, 0x77); },
         kRepaired, ""},
        {"integrity descriptor of another implementation",
         [](auto& img, auto&, auto&) { patchDescriptor(img, 384, [](Bytes& b) { b[98] = 'X'; }); }, kRepaired,
         "LVID Identifier=\"*Xavo QUELN RBTQ\""},
        {"integrity descriptor damaged", [](auto& img, auto&, auto&) { breakTag(img, 384); }, kRepaired, "Invalid LVID"},
        {"both metadata file entries bad",
         [](auto& img, auto& a, auto&) {
             breakTag(img, a.mffe);
             breakTag(img, a.mirrorFE);
         },
         k::KIV_ERR_REPAIR_METADATA_FE, "Error: Invalid Primary Metadata FE & Secondary Metadata FE"},
        {"primary metadata file entry bad: the secondary is promoted",
         [](auto& img, auto& a, auto&) { breakTag(img, a.mffe); }, kRepaired,
         "Primary Metadata FE error, Secondary promoted to Primary"},
        {"metadata file entry without extents",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mffe, [](Bytes& b) { put32(b, 212, 0); }); },
         k::KIV_ERR_REPAIR_METADATA_NO_AD, "Error: Invalid Metadata FE no Allocation Descriptors"},
        {"first extent misplaced", [=](auto& img, auto& a, auto&) { setFirstAd(img, a.mffe, e * kBlock, a.body - e + 1); },
         k::KIV_ERR_REPAIR_METADATA_AD_LOCATION, "1st Allocation Descriptor Location(=0x" + hex8(areas.body - e + 1)},
        {"first extent over an erase block",
         [=](auto& img, auto& a, auto&) { setFirstAd(img, a.mffe, (e + 1) * kBlock, a.body - e); },
         k::KIV_ERR_REPAIR_METADATA_AD_LENGTH, "1st Allocation Descriptor Length(=0x" + hex8((e + 1) * kBlock)},
        {"metadata file of two blocks", [=](auto& img, auto& a, auto&) { setFirstAd(img, a.mffe, 2 * kBlock, a.body - e); },
         k::KIV_ERR_REPAIR_METADATA_AD_LENGTH, "Error: Invalid Metadata FE size(=0x00000002 blocks) under 0x00000003"},
        {"extent outside the file extent area",
         [](auto& img, auto& a, auto&) { addSecondAd(img, a.mffe, kBlock, 100); }, k::KIV_ERR_REPAIR_METADATA_AD_RANGE,
         "(Location:0x00000064 Length:0x00000800) out of File Extent Area"},
        {"extent beyond the partition: a bad entry, the secondary is promoted",
         [](auto& img, auto& a, auto&) { addSecondAd(img, a.mffe, kBlock, a.partitionLength); }, kRepaired,
         "Secondary promoted to Primary"},
        {"extent of another type: a bad entry, the secondary is promoted",
         [](auto& img, auto& a, auto&) { addSecondAd(img, a.mffe, kBlock | 0x40000000u, a.fileExtentArea + 5000); },
         kRepaired, "Secondary promoted to Primary"},
        {"allocation descriptors past the entry's block",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mffe, [](Bytes& b) { put32(b, 212, 4096); }); },
         kRepaired, "Secondary promoted to Primary"},
        {"file set descriptor bad, secondary good", [](auto& img, auto& a, auto&) { breakTag(img, a.body); }, kRepaired,
         "secondary checkFSD start"},
        {"file set descriptor bad, no secondary",
         [](auto& img, auto& a, auto&) {
             breakTag(img, a.body);
             breakTag(img, a.mirrorFE);
         },
         k::KIV_ERR_REPAIR_FSD, "Error: Invalid FSD Primary"},
        {"file set descriptor bad in both copies",
         [](auto& img, auto& a, auto&) {
             breakTag(img, a.body);
             breakTag(img, a.mirrorBody);
         },
         k::KIV_ERR_REPAIR_FSD, "Error: Invalid FSD Primary & Secondary"},
        {"file set descriptor beyond the metadata file",
         [](auto& img, auto& a, auto&) { patchDescriptor(img, a.mvds + kLvd, [](Bytes& b) { put32(b, 248 + 4, 0x7FFFFFF0); }); },
         k::KIV_ERR_REPAIR_FSD, "Error: Invalid FSD Primary & Secondary"},
    };
}

TEST(VolumeDamageTest, EachDamageEndsInItsCodeOrARepairedVolume) {
    const udftree::Tree tree = udftree::sampleTree();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        RepairRig r(tree, row.damage, row.first, row.product);
        if (row.code != kRepaired) {
            cardtest::expectKivError(row.code, {row.text}, [&] { r.repair(); });
            EXPECT_TRUE(r.writes().empty());
            EXPECT_TRUE(logged(r.rig->log, "mount in catch"));
            EXPECT_EQ(k::gProgressRepair.get(), nullptr);
            continue;
        }
        expectRepaired(r, row.text);
    }
}

} // namespace

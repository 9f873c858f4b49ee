// Damage below the volume's top-level structures, which its mount status does not read: a file
// entry of garbage, an identifier bad in both copies, a space or metadata bitmap zeroed or all
// ones, a wrong root length, the mirror's first extent away from its body. The mount status
// still calls each volume sound; the repair's own reading finds the damage, the repair the
// user asks for (its status sound) mends it, and after it udfinfo, 7zz (the hash of every kept
// file) and our checks agree on the tree that is left.
#include "engine/udf/repair/RepairTestSupport.h"

#include "engine/base/ErrorCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace repairtest;
using flowtest::tail;
using udftree::Copy;

struct Row {
    const char* what;
    Damage damage;
    std::string finding;            // part of one of the findings
    std::vector<std::string> lost;  // paths of the files the repair removes ("MANY/clip_0150.bin")
};

// A partition edit of the metadata (Copy::Both: a damage the mirror cannot mend).
Damage inMetadata(Copy copy, std::function<void(udftree::Partition&, const udftree::MetadataImage&)> edit) {
    return [copy, edit](auto& img, auto&, auto& mi) {
        udftree::damageMetadata(img, mi, copy, [&](udftree::Partition& p) { edit(p, mi); });
    };
}


// A space bitmap descriptor (the unallocated space or the metadata bitmap) of sectors at
// sector: zeroed whole, or every bit set (header kept, tag sealed again).
Damage bitmap(bool metadata, bool ones) {
    return [metadata, ones](auto& img, auto& a, auto&) {
        const std::uint32_t sector = metadata ? a.mbb : a.usb;
        const std::uint32_t sectors = metadata ? 1 : a.usbSectors;
        patch(
            img, sector,
            [&](Bytes& b) {
                if (!ones) {
                    std::fill(b.begin(), b.end(), std::uint8_t{0});
                    return;
                }
                const std::uint32_t bytes = get32(b, 20);
                ASSERT_LE(24u + bytes, b.size());
                std::fill(b.begin() + 24, b.begin() + 24 + bytes, std::uint8_t{0xFF});
                ASSERT_TRUE(udftree::resealTag(b.data(), b.size()));
            },
            sectors);
    };
}

constexpr const char* kVictim = "/MANY/clip_0150.bin";

std::vector<Row> rows() {
    return {
        {"a file entry of garbage in both copies",
         inMetadata(Copy::Both, [](auto& p, auto& mi) { udftree::scrambleBlock(p, udftree::entryBlock(mi, kVictim)); }),
         "directory tree damaged", {kVictim}},
        {"a file entry of garbage in the main copy, taken from the mirror",
         inMetadata(Copy::Main, [](auto& p, auto& mi) { udftree::scrambleBlock(p, udftree::entryBlock(mi, kVictim)); }),
         "directory tree damaged", {}},
        {"one identifier of 300 with a bad checksum in both copies (re-sealed, kept)",
         inMetadata(Copy::Both,
                    [](auto& p, auto& mi) { udftree::damageFid(p, mi, kVictim, udftree::FidDamage::Tag); }),
         "directory tree damaged", {}},
        {"space bitmap zeroed", bitmap(false, false), "space bitmap differs", {}},
        {"space bitmap all ones", bitmap(false, true), "space bitmap differs", {}},
        {"metadata bitmap zeroed", bitmap(true, false), "metadata bitmap differs", {}},
        {"metadata bitmap all ones", bitmap(true, true), "metadata bitmap differs", {}},
        {"root length wrong in both copies",
         inMetadata(Copy::Both,
                    [](auto& p, auto& mi) {
                        udftree::setEntryLengths(p, mi, "/", mi.entries[0].size + 40, std::nullopt);
                    }),
         "directory tree damaged", {}},
        {"mirror's first extent misplaced",
         [](auto& img, auto&, auto&) {
             udftree::damageMetadataEntry(img, true, udftree::MetadataAdDamage::MisplacedFirst);
         },
         "secondary metadata file extents misplaced", {}},
    };
}

bool hasFinding(const std::vector<std::string>& findings, const std::string& part) {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

TEST(DeepDamageTest, TheCheckFindsWhatTheRepairMendsAndTheToolsAgreeAfterIt) {
    const udftree::Tree tree = udftree::sampleTree();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        // Before the card appears: the mount status calls the volume sound, the repair's reading
        // does not.
        const Damage damage = [&](const std::string& img, const Areas& a, udftree::MetadataImage& mi) {
            row.damage(img, a, mi);
            platform::mountinfo_t status{};
            ASSERT_TRUE(udftree::volumeStatus(img, status));
            EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
            const auto findings = udftree::repairFindings(img);
            ASSERT_TRUE(findings.has_value());
            EXPECT_TRUE(hasFinding(*findings, row.finding)) << testing::PrintToString(*findings);
        };
        RepairRig r(tree, damage);
        if (testing::Test::HasFatalFailure()) return;
        // No card file system: every mount-information request is the engine's own check.
        r.rig->disk->setMountInfoResponder([](platform::mountinfo_t&) { return ENOTTY; });
        ASSERT_NO_THROW(r.repair()) << tail(r.rig->log, 60);
        const auto after = udftree::snapshotSectors(r.image, udftree::metadataAreas(r.geometry, r.made));
        EXPECT_TRUE(udftree::changedSectors(r.before, after).empty());
        r.rig.reset();

        udftree::Tree kept = tree;
        for (const std::string& path : row.lost) removeNode(kept.root, path);
        ASSERT_NO_FATAL_FAILURE(expectSoundVolumeHolding(r.image, kept, r.tmp / "x"));
        const udftree::Listing listing = udftree::listImage(r.image);
        ASSERT_TRUE(listing.ok);
        EXPECT_EQ(listing.items, udftree::expectedListing(kept));
    }
}

// A volume its mount status calls sound, which the repair's reading finds sound too, has
// nothing to repair: nothing is unmounted or written, and the repair ends (100) without error.
TEST(DeepDamageTest, ASoundVolumeHasNothingToRepair) {
    RepairRig r(udftree::sampleTree());
    r.rig->disk->setMountInfoResponder([](platform::mountinfo_t&) { return ENOTTY; });
    k::RepairerImpl repairer;
    k::RepairReport report;
    ASSERT_NO_THROW(report = repairer.Repair("/dev/sdb", &r.rig->answers)) << tail(r.rig->log, 40);
    EXPECT_TRUE(report.nothingToRepair);
    EXPECT_TRUE(report.entries.empty());
    EXPECT_FALSE(repairer.cancelled());
    EXPECT_TRUE(r.writes().empty());
    EXPECT_TRUE(r.rig->arbiter().calls().empty());
    EXPECT_EQ(r.rig->answers.reports, (std::vector<unsigned>{0, 100}));
}

// A volume its mount status calls sound is not repaired when the repair's reading finds damage
// the repair cannot mend (an extent of the main metadata file before the file extent area): not
// repairable, nothing written, no progress but the first.
TEST(DeepDamageTest, WithoutDamageItCanMendTheVolumeIsNotRepairable) {
    struct Case {
        const char* what;
        Damage damage;
        std::string finding;  // what the repair's reading answers: "" none
    };
    const Case cases[] = {
        {"main metadata file's extent before the file extent area",
         [](auto& img, auto&, auto&) {
             udftree::damageMetadataEntry(img, false, udftree::MetadataAdDamage::OutsideFileArea);
             platform::mountinfo_t status{};
             ASSERT_TRUE(udftree::volumeStatus(img, status));
             EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
         },
         "code=0x40000F Error: Invalid Metadata FE Allocation Descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Damage damage = [&](const std::string& img, const Areas& a, udftree::MetadataImage& mi) {
            if (c.damage) c.damage(img, a, mi);
            const auto findings = udftree::repairFindings(img);
            ASSERT_TRUE(findings.has_value());
            if (c.finding.empty()) {
                EXPECT_TRUE(findings->empty()) << testing::PrintToString(*findings);
            } else {
                EXPECT_TRUE(hasFinding(*findings, c.finding)) << testing::PrintToString(*findings);
            }
        };
        RepairRig r(udftree::sampleTree(), damage);
        r.rig->disk->setMountInfoResponder([](platform::mountinfo_t&) { return ENOTTY; });
        cardtest::expectKivError(k::KIV_ERR_NOT_REPAIRABLE, {"Error: Not Repairable MountStatus=0x00000000"},
                                 [&] { r.repair(); });
        EXPECT_TRUE(r.writes().empty());
        EXPECT_EQ(r.rig->answers.reports, (std::vector<unsigned>{0}));
    }
}

} // namespace

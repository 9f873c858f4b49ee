// The check reports everything the repair acts on, whatever the integrity descriptor says: a
// zeroed recognition sequence (the first 64 KiB), deep damage on a volume left open (a card
// pulled), damage in the mirror alone. Each is found before (the mount status or the repair's
// reading), the repair mends it, and after it our checks, udfinfo and 7zz (the hash of every
// kept file) agree on the tree that is left.
#include "engine/udf/repair/RepairTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace repairtest;
using flowtest::tail;
using udftree::Copy;

constexpr const char* kVictim = "/CONTENTS/CLIP/CLIP0002.MXF";

Damage garbageEntry(Copy copy) {
    return [copy](const std::string& img, const Areas&, udftree::MetadataImage& mi) {
        udftree::damageMetadata(img, mi, copy, [&](udftree::Partition& p) {
            const std::uint32_t block = udftree::entryBlock(mi, kVictim);
            std::mt19937 random(block);
            for (std::size_t i = 0; i < kBlock; ++i)
                p[std::size_t{block} * kBlock + i] = static_cast<std::uint8_t>(random());
        });
    };
}

bool hasFinding(const std::vector<std::string>& findings, const std::string& part) {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

TEST(CheckReportsAllTest, WhatTheRepairMendsIsReportedBeforeAndGoneAfter) {
    struct Row {
        const char* what;
        Damage damage;
        bool soundStatus;              // what the mount status says before the repair
        std::string finding;           // part of one of the repair reading's findings ("" none)
        std::vector<std::string> lost;  // 7zz's paths of the files the repair removes
    };
    const Row rows[] = {
        {"first 64 KiB zeroed (system area and recognition sequence)",
         [](auto& img, auto&, auto&) { udftree::writeSectors(img, 0, Bytes(32 * kBlock, 0)); }, false,
         "volume recognition sequence damaged", {}},
        {"integrity descriptor open and a file entry of garbage in both copies",
         [](const std::string& img, const Areas& a, udftree::MetadataImage& mi) {
             garbageEntry(Copy::Both)(img, a, mi);
             udftree::damageLvid(img, udftree::LvidDamage::Open);
         },
         false, "directory tree damaged", {"CONTENTS/CLIP/CLIP0002.MXF"}},
        {"a file entry of garbage in the mirror alone", garbageEntry(Copy::Mirror), true,
         "metadata mirror differs from the metadata file", {}},
    };
    const udftree::Tree tree = udftree::sampleTree();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Damage damage = [&](const std::string& img, const Areas& a, udftree::MetadataImage& mi) {
            row.damage(img, a, mi);
            platform::mountinfo_t status{};
            ASSERT_TRUE(udftree::volumeStatus(img, status));
            EXPECT_EQ(status.MountStatus == platform::MOUNT_STATUS_NO_ERROR, row.soundStatus);
            const auto findings = udftree::repairFindings(img);
            ASSERT_TRUE(findings.has_value());
            if (!row.finding.empty()) {
                EXPECT_TRUE(hasFinding(*findings, row.finding)) << testing::PrintToString(*findings);
            }
        };
        RepairRig r(tree, damage);
        if (testing::Test::HasFatalFailure()) return;
        r.rig->disk->setMountInfoResponder([](platform::mountinfo_t&) { return ENOTTY; });
        ASSERT_NO_THROW(r.repair()) << tail(r.rig->log, 60);
        r.rig.reset();

        platform::mountinfo_t status{};
        ASSERT_TRUE(udftree::volumeStatus(r.image, status));
        EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
        const auto findings = udftree::repairFindings(r.image);
        ASSERT_TRUE(findings.has_value());
        EXPECT_TRUE(findings->empty()) << testing::PrintToString(*findings);
        const udftree::UdfInfo info = udftree::runUdfinfo(r.image);
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.field("integrity"), "closed");
        auto expected = udftree::expectedHashes(tree);
        for (const std::string& path : row.lost) EXPECT_EQ(expected.erase(path), 1u) << path;
        const auto hashes = udftree::extractHashes(r.image, r.tmp / "x");
        ASSERT_TRUE(hashes.has_value());
        EXPECT_EQ(*hashes, expected);
    }
}

} // namespace

// A repair stopped after any one of its writes (the card pulled, the tool killed), followed by
// a second repair: the volume keeps exactly the files that one uninterrupted repair keeps, and
// is consistent. The write that fails is swept over every write of the repair, for damage that
// makes the repair compact a directory stream (the folder's entry and its identifiers in
// separate blocks, below the top level), for damage it mends from the mirror and for damage in
// the mirror alone.
#include "engine/udf/repair/RepairTestSupport.h"

#include "engine/base/ErrorCodes.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace repairtest;
using flowtest::tail;
using udftree::Copy;

constexpr const char* kVictim = "/DCIM/CLIPS/C0003.MXF";

// A folder below the top level whose identifiers lie in a short-AD extent of their own, so that
// its entry and its stream are separate blocks.
udftree::Tree smallTree() {
    std::vector<udftree::Node> clips;
    for (std::uint32_t i = 1; i <= 70; ++i)
        clips.push_back(udftree::file(udftree::numbered("C", i, 4) + ".MXF", 1000 + 70 * i, 40 + i));
    udftree::Node folder = udftree::dir("CLIPS", std::move(clips));
    folder.shortAds = true;
    udftree::Tree t;
    t.root = udftree::dir("");
    t.root.children.push_back(udftree::dir("DCIM", {std::move(folder), udftree::file("INDEX.XML", 3000, 7)}));
    t.root.children.push_back(udftree::file("README.TXT", 100, 8));
    return t;
}

Damage garbageEntry(Copy copy, const char* path) {
    return [copy, path](const std::string& img, const Areas&, udftree::MetadataImage& mi) {
        udftree::damageMetadata(img, mi, copy,
                                [&](udftree::Partition& p) { udftree::scrambleBlock(p, udftree::entryBlock(mi, path)); });
    };
}

// The volume on image after the repairs: consistent by our checks, and what 7zz lists of it.
std::map<std::string, udftree::ListedItem> keptTree(const std::string& image) {
    platform::mountinfo_t status{};
    EXPECT_TRUE(udftree::volumeStatus(image, status));
    EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
    const auto findings = udftree::repairFindings(image);
    EXPECT_TRUE(findings && findings->empty()) << (findings ? testing::PrintToString(*findings) : "no check");
    const udftree::Listing listing = udftree::listImage(image);
    EXPECT_TRUE(listing.ok);
    return listing.items;
}

// A card of 128 KiB page groups: a metadata body of one erase block is 16 writes (the sweep
// stays short), and the folder's entry and its identifiers (70 entries later) lie in different
// ones.
Geometry sweepGeometry() {
    Geometry g;
    g.pageGroup = 64;
    return g;
}

// A damaged volume on an image, and the card over it.
struct Volume {
    Volume(const udftree::Tree& tree, const Damage& damage) {
        made = udftree::makeVolumeImage(image, tree, geometry);
        damage(image, udftree::areasOf(geometry), made);
    }
    // The card again, its first mount-information answer scripted (sound: the repair reads the
    // volume first as its check does, and takes that walk).
    void newCard(bool statusSound) {
        rig.reset();
        rig = std::make_unique<flowtest::CardRig>(flowtest::Transport::DeviceNode, [&](sim::KivCardSpec& s) {
            s.image = image;
            s.product = "Kiv-PRO";
            s.pageGroupPages = geometry.pageGroup;
            s.eraseBlockPages = geometry.eraseBlock;
            s.capacityBytes = (std::uint64_t{geometry.lastLBA} + 1) * kBlock;
        });
        FirstAnswer first;
        if (statusSound) first.status = platform::MOUNT_STATUS_NO_ERROR;
        scriptMountInfo(*rig->disk, first, ENOTTY);
    }
    // Repairs the card; answers the writes it made, {first sector, sectors}, whether it
    // succeeded or not. removedPaths: what it removed, or had decided to remove when it failed
    // (7zz's paths).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> repair(bool& succeeded) {
        rig->disk->clearLog();
        succeeded = false;
        removedPaths.clear();
        k::RepairerImpl repairer;
        k::RepairReport report;
        try {
            report = repairer.Repair("/dev/sdb", &rig->answers);
            succeeded = true;
        } catch (const k::KivUtilityException& e) {
            EXPECT_EQ(e.code(), k::KIV_ERR_WRITE) << e.what();
            report = repairer.decided();
        }
        for (const k::RepairedEntry& e : report.entries)
            if (e.action == k::RepairedEntry::Action::Removed) removedPaths.push_back(e.path.substr(1));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const sim::LogEntry& e : rig->disk->log())
            if (e.wrote()) out.emplace_back(e.offset / kBlock, e.length / kBlock);
        return out;
    }

    Geometry geometry = sweepGeometry();
    devtest::TempDir tmp;
    std::string image = tmp / "card.img";
    udftree::MetadataImage made;
    std::unique_ptr<flowtest::CardRig> rig;
    std::vector<std::string> removedPaths;
};

using Writes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Puts back the sectors of writes from pristine into image.
void restore(const std::string& pristine, const std::string& image, const Writes& writes) {
    for (const auto& [first, count] : writes) udftree::writeSectors(image, first, udftree::readSectors(pristine, first, count));
}

TEST(InterruptedRepairTest, ASecondRepairKeepsWhatOneUninterruptedRepairKeeps) {
    const udftree::Tree tree = smallTree();
    struct Case {
        const char* what;
        Damage damage;
        std::vector<std::string> lost;  // 7zz's paths
        bool statusSound = false;       // the first mount status calls the volume sound
    };
    const Case cases[] = {
        {"a file entry of garbage in both copies (its identifier is removed)", garbageEntry(Copy::Both, kVictim),
         {"DCIM/CLIPS/C0003.MXF"}},
        {"a file entry of garbage in the main copy (taken from the mirror), the status sound",
         garbageEntry(Copy::Main, kVictim), {}, true},
        {"a file entry of garbage in the mirror alone", garbageEntry(Copy::Mirror, kVictim), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(tree, c.damage);
        const std::string pristine = v.tmp / "pristine.img";
        ASSERT_EQ(udftree::runCommand("cp --sparse=always " + udftree::shellQuote(v.image) + " " +
                                      udftree::shellQuote(pristine))
                      .status,
                  0);

        // One uninterrupted repair: what it keeps, file by file.
        bool succeeded = false;
        v.newCard(c.statusSound);
        const Writes all = v.repair(succeeded);
        ASSERT_TRUE(succeeded) << tail(v.rig->log, 40);
        EXPECT_EQ(v.removedPaths, c.lost);
        if (c.statusSound) {
            EXPECT_TRUE(flowtest::logged(v.rig->log, "the check's walk of the tree is taken: the metadata reads the same"));
        }
        v.rig.reset();
        auto expected = udftree::expectedHashes(tree);
        for (const std::string& path : c.lost) ASSERT_EQ(expected.erase(path), 1u) << path;
        const auto hashes = udftree::extractHashes(v.image, v.tmp / "x");
        ASSERT_TRUE(hashes.has_value());
        ASSERT_EQ(*hashes, expected);
        const auto kept = keptTree(v.image);
        restore(pristine, v.image, all);
        ASSERT_GT(all.size(), 10u);

        // The same repair stopped after each of its writes (the next one fails), then repaired
        // again.
        for (std::size_t n = 1; n <= all.size(); ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(all.size()) + " fails");
            v.newCard(c.statusSound);
            sim::Faults f = v.rig->disk->faults();
            f.failWriteAt = static_cast<int>(n);
            v.rig->disk->setFaults(f);
            Writes written = v.repair(succeeded);
            EXPECT_FALSE(succeeded);
            // The failed repair still names what it was removing: the next one will not find it.
            EXPECT_EQ(v.removedPaths, c.lost);
            f.failWriteAt = 0;
            v.rig->disk->setFaults(f);
            const Writes second = v.repair(succeeded);
            ASSERT_TRUE(succeeded) << tail(v.rig->log, 60);
            written.insert(written.end(), second.begin(), second.end());
            v.rig.reset();
            EXPECT_EQ(keptTree(v.image), kept);
            if (testing::Test::HasFailure()) return;
            restore(pristine, v.image, written);
        }
    }
}

// A caller that asks the repair to stop (its callback answers false, as kivformat's after a
// Ctrl-C) is honoured up to the end of the read-only part: the repair stops before its first
// write, the card is mounted again unchanged, and 100 is never reported.
TEST(InterruptedRepairTest, AStopAskedBeforeTheFirstWriteCancelsTheRepair) {
    RepairRig r(smallTree(), garbageEntry(Copy::Both, kVictim));
    r.rig->answers.refuseAll = true;
    r.rig->disk->clearLog();
    k::RepairerImpl repairer;
    k::RepairReport report;
    ASSERT_NO_THROW(report = repairer.Repair("/dev/sdb", &r.rig->answers)) << tail(r.rig->log, 40);
    EXPECT_TRUE(repairer.cancelled());
    EXPECT_FALSE(report.nothingToRepair);
    EXPECT_TRUE(report.entries.empty());
    EXPECT_TRUE(r.writes().empty());
    EXPECT_EQ(flowtest::arbiterCalls(r.rig->arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
    ASSERT_FALSE(r.rig->answers.reports.empty());
    EXPECT_EQ(r.rig->answers.reports.back(), 80u);
    EXPECT_EQ(k::gProgressRepair.get(), nullptr);
}

} // namespace

// Repairs that succeed, held against what must hold after every one of them: user data and
// every sector outside the metadata areas unchanged, nothing written before the rewrite and the
// integrity descriptor's close written last, a second repair that finds the volume clean, and
// the independent tools (udfinfo, 7zz) reading the tree as it was made. A write failure at any
// step of the rewrite propagates, remounts the card and leaves the volume marked open.
#include "engine/udf/repair/RepairTestSupport.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ProcessCallback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace repairtest;
using flowtest::arbiterCalls;
using flowtest::join;
using flowtest::logged;
using flowtest::tail;

// The integrity descriptor's first sector (the volume's integrity sequence).
constexpr std::uint64_t kLvid = 384;

bool writesTo(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& writes, std::uint64_t first,
              std::uint64_t count) {
    return std::any_of(writes.begin(), writes.end(),
                       [&](const auto& w) { return w.first < first + count && first < w.first + w.second; });
}

struct Row {
    const char* what;
    Damage damage;
    bool primaryBodyRewritten;
    bool primaryIsMirror = false;  // the primary metadata file is the mirror (swapped or promoted)
};

std::vector<Row> rows() {
    return {
        {"intact volume", nullptr, false},
        {"integrity descriptor left open",
         [](auto& img, auto&, auto&) {
             patchDescriptor(img, kLvid, [](Bytes& b) {
                 put32(b, 28, 0);
                 b[122] |= 0x80;
             });
         },
         false},
        {"integrity descriptor of another implementation",
         [](auto& img, auto&, auto&) { patchDescriptor(img, kLvid, [](Bytes& b) { b[98] = 'X'; }); }, false},
        {"swapped metadata locations",
         [](auto& img, auto& a, auto&) {
             patchDescriptor(img, a.mvds + 3, [&](Bytes& b) {
                 put32(b, 486, a.mirrorFE - a.eraseBlock);
                 put32(b, 490, a.mffe - a.eraseBlock);
             });
         },
         false, true},
        {"primary metadata file entry bad", [](auto& img, auto& a, auto&) { breakTag(img, a.mffe); }, false, true},
        {"file set descriptor bad", [](auto& img, auto& a, auto&) { breakTag(img, a.body); }, true},
        {"reserve sequence and an anchor damaged",
         [](auto& img, auto& a, auto&) {
             breakTag(img, a.rvds + 3);
             breakTag(img, a.anchors[1]);
         },
         false},
    };
}

// The independent tools read the tree that was made.
void expectReadable(const RepairRig& r) {
    const udftree::Counts c = udftree::countTree(r.tree);
    const udftree::UdfInfo info = udftree::runUdfinfo(r.image);
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.field("integrity"), "closed");
    EXPECT_EQ(info.field("udfrev"), "2.50");
    EXPECT_EQ(info.number("numfiles"), c.files);
    EXPECT_EQ(info.number("numdirs"), c.directories);
    const udftree::Listing listing = udftree::listImage(r.image);
    ASSERT_TRUE(listing.ok);
    EXPECT_EQ(listing.items, udftree::expectedListing(r.tree));
    const auto hashes = udftree::extractHashes(r.image, r.tmp / "x");
    ASSERT_TRUE(hashes.has_value());
    EXPECT_EQ(*hashes, udftree::expectedHashes(r.tree));
}

TEST(RepairRoundTripTest, RepairedVolumesKeepTheirDataAndAreClean) {
    const udftree::Tree tree = udftree::sampleTree();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        RepairRig r(tree, row.damage);
        ASSERT_NO_THROW(r.repair()) << tail(r.rig->log, 40);
        EXPECT_EQ(k::gProgressRepair.get(), nullptr);
        const std::vector<unsigned>& p = r.rig->answers.reports;
        ASSERT_GE(p.size(), 12u) << join(p);
        EXPECT_EQ(std::vector<unsigned>(p.begin(), p.begin() + 8),
                  (std::vector<unsigned>{0, 10, 15, 20, 25, 30, 35, 40}))
            << join(p);
        EXPECT_EQ(std::vector<unsigned>(p.end() - 4, p.end()), (std::vector<unsigned>{70, 80, 90, 100})) << join(p);
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << join(p);
        EXPECT_EQ(arbiterCalls(r.rig->arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));

        // The integrity descriptor opens the rewrite (after a foreign one is saved) and closes it.
        const auto w = r.writes();
        ASSERT_GE(w.size(), 2u);
        const bool foreign = std::string(row.what).find("another") != std::string::npos;
        EXPECT_EQ(w.front().first, foreign ? 511u : kLvid);
        if (foreign) {
            EXPECT_EQ(w[1].first, kLvid);
            EXPECT_EQ(udftree::readSectors(r.image, 511, 1)[98], 'X');
        }
        EXPECT_EQ(w.back().first, kLvid);
        // The secondary body is always written; the primary one only when it changed.
        const std::uint64_t primaryBody = row.primaryIsMirror ? r.areas.mirrorBody : r.areas.body;
        const std::uint64_t secondaryBody = row.primaryIsMirror ? r.areas.body : r.areas.mirrorBody;
        EXPECT_EQ(writesTo(w, primaryBody, 3), row.primaryBodyRewritten);
        EXPECT_TRUE(writesTo(w, secondaryBody, 3));

        // Nothing outside the metadata areas changed.
        const auto after = udftree::snapshotSectors(r.image, udftree::metadataAreas(r.geometry, r.made));
        EXPECT_TRUE(udftree::changedSectors(r.before, after).empty());
        expectReadable(r);

        // A second repair finds nothing to mend and leaves the primary body alone.
        scriptMountInfo(*r.rig->disk, FirstAnswer{}, 0);
        r.rig->log.lines.clear();
        cardtest::expectKivError(k::KIV_ERR_MOUNT_STATUS, {}, [&] { r.repair(); });  // the script says inconsistent
        EXPECT_TRUE(logged(r.rig->log, "dirty flag OFF")) << tail(r.rig->log, 40);
        EXPECT_FALSE(writesTo(r.writes(), r.areas.body, r.areas.eraseBlock));
        r.rig.reset();
        platform::mountinfo_t status{};
        ASSERT_TRUE(udftree::volumeStatus(r.image, status));
        EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
    }
}

// A write failure at each step of the rewrite: the device's error reaches the caller, the card
// is mounted again, and from the first write on (the open integrity descriptor) the volume
// stays marked open, so the check calls it inconsistent.
TEST(RepairRoundTripTest, WriteFailureAtEachRewriteStep) {
    const udftree::Tree tree = udftree::sampleTree();
    const Damage damage = [](auto& img, auto& a, auto&) { breakTag(img, a.body); };
    // The first sector of each step's writes, in the rewrite order. The file set descriptor is
    // taken from the secondary copy, which stays whole until the primary is rewritten.
    const Areas a = udftree::areasOf(Geometry{});
    const std::vector<std::pair<const char*, std::uint64_t>> steps = {
        {"LVIS(open) write", kLvid},
        {"Primary Metadata FE withdraw", a.mffe},
        {"Primary Metadata write", a.body},
        {"Primary Metadata FE write", a.mffe},
        {"Secondary Metadata FE withdraw", a.mirrorFE},
        {"Secondary Metadata write", a.mirrorBody},
        {"Secondary Metadata FE write", a.mirrorFE},
        {"Metadata Bitmap FE write", a.mbfe},
        {"Metadata Bitmap write", a.mbb},   {"USB write", a.usb},
        {"Secondary VDS write", a.rvds},    {"Primary VDS write", a.mvds},
        {"N AVDP write", a.anchors[2]},     {"N-255 AVDP write", a.anchors[1]},
        {"255 AVDP write", a.anchors[0]},   {"VRS write", a.vrs},
        {"LVIS(close) write", kLvid},
    };
    // The write number of each step's first write in a repair that succeeds.
    std::vector<std::size_t> firstWrite;
    {
        RepairRig r(tree, damage);
        r.repair();
        const auto w = r.writes();
        std::size_t from = 0;
        for (const auto& [name, sector] : steps) {
            std::size_t i = from;
            while (i < w.size() && w[i].first != sector) ++i;
            ASSERT_LT(i, w.size()) << name;
            firstWrite.push_back(i + 1);
            from = i + 1;
        }
    }
    for (std::size_t s = 0; s < steps.size(); ++s) {
        SCOPED_TRACE(steps[s].first);
        RepairRig r(tree, damage);
        sim::Faults f = r.rig->disk->faults();
        f.failWriteAt = static_cast<int>(firstWrite[s]);
        r.rig->disk->setFaults(f);
        cardtest::expectKivError(k::KIV_ERR_WRITE, {}, [&] { r.repair(); });
        EXPECT_TRUE(logged(r.rig->log, steps[s].first)) << tail(r.rig->log);
        EXPECT_TRUE(logged(r.rig->log, "mount in catch"));
        EXPECT_EQ(arbiterCalls(r.rig->arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
        EXPECT_EQ(k::gProgressRepair.get(), nullptr);
        r.rig.reset();
        platform::mountinfo_t status{};
        ASSERT_TRUE(udftree::volumeStatus(r.image, status));
        EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_INCONSISTED_VOLUME);
        if (s > 0) {
            const Bytes lvid = udftree::readSectors(r.image, kLvid, 1);
            EXPECT_EQ(get32(lvid, 28), 0u);          // integrity type open
            EXPECT_NE(lvid[123] & 0x80, 0);          // opened by a repair
        }
    }
}

} // namespace

namespace {

// After a repair that wrote the volume: the remount and the final mount status. These come
// after the volume is written, so no second mount follows them. A system that cannot mount the
// volume's kind at all (no UDF driver) leaves it unmounted; the final status still judges it.
TEST(RepairRoundTripTest, RemountAndFinalMountStatus) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> mountRefusal;  // the service's status for the mount
        int laterErrno;  // the requests after the first: ENOTTY the engine's check, 0 inconsistent again
        std::uint64_t code;  // 0: repaired
        std::string text;
    };
    const Case cases[] = {
        {"mount refused", platform::kDiskStatusError, ENOTTY, k::KIV_ERR_MOUNT, "mount error"},
        {"no driver for the volume, repaired", platform::kDiskStatusUnsupported, ENOTTY, 0, ""},
        {"no driver for the volume, still inconsistent", platform::kDiskStatusUnsupported, 0, k::KIV_ERR_MOUNT_STATUS,
         "MountStatus error: 0x80000001"},
        {"status cannot be read", std::nullopt, EIO, k::KIV_ERR_IOCTL_MOUNTINFO,
         "ioctl error: KIVFSIOC_GETMOUNTINFO errno=5"},
        {"still inconsistent", std::nullopt, 0, k::KIV_ERR_MOUNT_STATUS, "MountStatus error: 0x80000001"},
    };
    const udftree::Tree tree = udftree::sampleTree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RepairRig r(tree);
        if (c.mountRefusal)
            r.rig->arbiter().setAnswer(platform::DiskOp::Mount, "sdb",
                                       platform::sim::SimDiskAnswer::refuse(*c.mountRefusal, "udf: unsupported"));
        scriptMountInfo(*r.rig->disk, FirstAnswer{}, c.laterErrno);
        if (c.code == 0)
            ASSERT_NO_THROW(r.repair()) << tail(r.rig->log, 40);
        else
            cardtest::expectKivError(c.code, {c.text}, [&] { r.repair(); });
        EXPECT_FALSE(r.writes().empty());
        EXPECT_FALSE(logged(r.rig->log, "mount in catch"));
        EXPECT_EQ(logged(r.rig->log, "mount error: the volume cannot be mounted on this system (udf: unsupported)"),
                  c.mountRefusal == platform::kDiskStatusUnsupported)
            << tail(r.rig->log);
        EXPECT_EQ(arbiterCalls(r.rig->arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
        EXPECT_EQ(join(r.rig->answers.reports).substr(0, 2), "0 ");
        EXPECT_EQ(r.rig->answers.reports.back(), c.code == 0 ? 100u : 90u);
        EXPECT_EQ(k::gProgressRepair.get(), nullptr);
    }
}

} // namespace

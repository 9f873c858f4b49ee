// What a repair keeps: damage below the top level of a card holding a tree (in the 300-file
// folder, in nested folders), and damage the check must report whatever the integrity
// descriptor says (the recognition sequence, deep damage on a volume left open, the mirror
// alone), one row each. Before the repair the check finds the damage; the
// repair succeeds; after it the check finds the volume sound, udfinfo accepts it, 7zz extracts
// every original file but those the row allows to be lost, and the repair's own list names
// exactly what it removed, re-sealed, shortened or mended.
#include "engine/udf/repair/RepairTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace repairtest;
using flowtest::tail;
using udftree::Copy;
using A = k::RepairedEntry::Action;

// One entry of the repair's list: what it did and to which path.
using Named = std::pair<A, std::string>;

struct Row {
    const char* what;
    Damage damage;
    // The repair's list, in walk order. The files it removes are the ones allowed to be lost.
    std::vector<Named> named;
    // The mount status calls the volume sound before the repair (which then takes the walk of
    // its own check); false: the status already calls it inconsistent.
    bool statusSound = true;
};

// A partition edit of both metadata copies: damage the mirror cannot mend.
Damage inBothCopies(std::function<void(udftree::Partition&, const udftree::MetadataImage&)> edit) {
    return [edit](auto& img, auto&, auto& mi) {
        udftree::damageMetadata(img, mi, Copy::Both, [&](udftree::Partition& p) { edit(p, mi); });
    };
}

const udftree::EntryPlace& place(const udftree::MetadataImage& mi, const std::string& path) {
    const std::int64_t i = mi.find(path);
    if (i < 0) throw std::invalid_argument("no " + path);
    return mi.entries[static_cast<std::size_t>(i)];
}

// The recorded link count of path's entry, its tag sealed again.
void setLinkCount(udftree::Partition& p, const udftree::MetadataImage& mi, const std::string& path,
                  std::uint16_t links) {
    std::uint8_t* e = p.data() + std::size_t{place(mi, path).icb} * kBlock;
    std::memcpy(e + 48, &links, 2);
    ASSERT_TRUE(udftree::resealTag(e, kBlock));
}

constexpr const char* kVictim = "/MANY/clip_0150.bin";
constexpr const char* kClip = "/CONTENTS/CLIP/CLIP0002.MXF";

constexpr const char* kFolder = "/CONTENTS/A";

std::vector<Row> rows() {
    return {
        // Re-seal, don't delete.
        {"a file entry whose tag CRC alone is wrong",
         inBothCopies([](auto& p, auto& mi) {
             udftree::damageBlockTag(p, udftree::entryBlock(mi, kVictim), udftree::TagDamage::Crc);
         }),
         {{A::Resealed, kVictim}}},
        {"a folder entry whose tag checksum alone is wrong",
         inBothCopies([](auto& p, auto& mi) {
             udftree::damageBlockTag(p, udftree::entryBlock(mi, kFolder), udftree::TagDamage::Checksum);
         }),
         {{A::Resealed, kFolder}}},
        {"a file identifier whose tag checksum alone is wrong",
         inBothCopies([](auto& p, auto& mi) { udftree::damageFid(p, mi, kVictim, udftree::FidDamage::Tag); }),
         {{A::Resealed, kVictim}}},
        {"a file identifier whose tag CRC alone is wrong",
         inBothCopies([](auto& p, auto& mi) {
             udftree::damageTag(p.data() + place(mi, kVictim).fidOffset, udftree::TagDamage::Crc);
         }),
         {{A::Resealed, kVictim}}},
        // Resynchronise after a length that cannot be trusted: one identifier's bytes dropped.
        {"a file identifier with an impossible implementation-use length",
         inBothCopies([](auto& p, auto& mi) { udftree::damageFid(p, mi, kVictim, udftree::FidDamage::Length); }),
         {{A::Removed, kVictim}}},
        // Cross links: the entry whose data overlaps several others' is the one dropped.
        {"a file walked first whose data was pointed over many later files'",
         inBothCopies([](auto& p, auto& mi) {
             udftree::overlapFileData(p, mi, "/CONTENTS/CLIP/CLIP0002.MXF", "/MANY/clip_0001.bin");
         }),
         {{A::Removed, "/CONTENTS/CLIP/CLIP0002.MXF"}}},
        {"a file walked last whose data was pointed over several earlier files'",
         inBothCopies([](auto& p, auto& mi) {
             udftree::overlapFileData(p, mi, "/MANY/clip_0300.bin", "/MANY/clip_0001.bin");
         }),
         {{A::Removed, "/MANY/clip_0300.bin"}}},
        {"two files overlapping only each other: the later in the walk",
         inBothCopies([](auto& p, auto& mi) {
             udftree::overlapFileData(p, mi, "/MANY/clip_0011.bin", "/MANY/clip_0010.bin");
         }),
         {{A::Removed, "/MANY/clip_0011.bin"}}},
        // Link counts compared and mended.
        {"a folder recorded with 9 links and a file with 0",
         inBothCopies([](auto& p, auto& mi) {
             setLinkCount(p, mi, kFolder, 9);
             setLinkCount(p, mi, kVictim, 0);
         }),
         {{A::Mended, kFolder}, {A::Mended, kVictim}}},
        // Whatever the integrity descriptor says, what the repair acts on is found.
        {"the first 64 KiB zeroed (the recognition sequence gone)",
         [](auto& img, auto&, auto&) { udftree::writeSectors(img, 0, Bytes(32 * kBlock, 0)); },
         {},
         false},
        {"the integrity descriptor open (a card pulled) and a file entry of garbage in both copies",
         [](const std::string& img, const Areas& a, udftree::MetadataImage& mi) {
             inBothCopies([](auto& p, auto& m) { udftree::scrambleBlock(p, udftree::entryBlock(m, kClip)); })(img, a, mi);
             udftree::damageLvid(img, udftree::LvidDamage::Open);
         },
         {{A::Removed, kClip}},
         false},
        // The mirror alone: reported, and mended from the primary.
        {"a file entry of garbage in the mirror alone",
         [](auto& img, auto&, auto& mi) {
             udftree::damageMetadata(img, mi, Copy::Mirror,
                                     [&](udftree::Partition& p) { udftree::scrambleBlock(p, udftree::entryBlock(mi, kClip)); });
         },
         {}},
    };
}

TEST(RepairKeepsFilesTest, DamageBelowTheTopLevelCostsOnlyWhatItMustAndEveryLossIsNamed) {
    const udftree::Tree tree = udftree::sampleTree();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        // Before: the check finds the damage (its mount status alone does not).
        const Damage damage = [&](const std::string& img, const Areas& a, udftree::MetadataImage& mi) {
            row.damage(img, a, mi);
            platform::mountinfo_t status{};
            ASSERT_TRUE(udftree::volumeStatus(img, status));
            EXPECT_EQ(status.MountStatus == platform::MOUNT_STATUS_NO_ERROR, row.statusSound);
            const auto findings = udftree::repairFindings(img);
            ASSERT_TRUE(findings.has_value());
            EXPECT_FALSE(findings->empty());
        };
        RepairRig r(tree, damage);
        if (testing::Test::HasFatalFailure()) return;
        r.rig->disk->setMountInfoResponder([](platform::mountinfo_t&) { return ENOTTY; });
        k::RepairReport report;
        ASSERT_NO_THROW(report = r.repair()) << tail(r.rig->log, 60);
        // The repair takes the walk its own check made before the unmount: the tree is walked once.
        if (row.statusSound) {
            EXPECT_TRUE(
                flowtest::logged(r.rig->log, "the check's walk of the tree is taken: the metadata reads the same"));
        }
        r.rig.reset();

        std::vector<Named> named;
        udftree::Tree kept = tree;
        for (const k::RepairedEntry& e : report.entries) {
            named.emplace_back(e.action, e.path);
            if (e.action == A::Removed) removeNode(kept.root, e.path);
        }
        EXPECT_EQ(named, row.named);

        // After: sound to the check, udfinfo and 7zz, every kept file's bytes as made.
        ASSERT_NO_FATAL_FAILURE(expectSoundVolumeHolding(r.image, kept, r.tmp / "x"));
    }
}

} // namespace

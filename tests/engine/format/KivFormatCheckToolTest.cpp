// The kivformat tool's check and repair of a lab card, run as their own process: check on a
// blank, a freshly formatted and a damaged card (exit 0 only for the sound volume), the repair's
// coded error printed like a format's with the card left as it was, and bad arguments refused.
#include "engine/support/FatImageSupport.h"
#include "engine/support/KivFormatToolSupport.h"
#include "engine/support/UdfDamage.h"
#include "engine/support/UdfOracles.h"
#include "engine/support/UdfTreeFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace {

using tooltest::kivformat;

constexpr int kInconsistent = 3;  // check's exit status for a volume that is not consistent
constexpr std::uint64_t kSector = 2048;

// A lab of one 4 GiB card in the PCIe slot and one on the shelf.
constexpr const char* kLab = R"({
  "pcie": { "slot": { "card": "card-c" }, "controller": "none" },
  "cards": [
    { "id": "card-c", "product": "Kiv 4GB", "capacityBytes": 4294967296, "pageBytes": 2048,
      "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0011223344556677" },
    { "id": "card-shelf", "product": "Kiv 4GB", "capacityBytes": 4294967296, "pageBytes": 2048,
      "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "8899AABBCCDDEEFF" }
  ]
})";

// What a write to a file changes: its modification time and its allocated blocks (the card's
// image is sparse and large, so its bytes are not read). Taken once what was written is on disk:
// the file system allocates extent blocks at writeback, so before it the blocks change without
// any write.
std::string writeStamp(const std::string& path) {
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "(missing)";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_blocks);
}

class LabCardTest : public ::testing::Test {
protected:
    devtest::TempDir dir;
    std::string lab;    // "--lab DIR"
    std::string image;  // card-c's image

    void SetUp() override {
        std::ofstream(dir / "lab.json") << kLab;
        lab = "--lab " + fattest::quote(dir.path());
        image = dir / "media/card-c.img";
    }

    fattest::ToolResult tool(const std::string& arguments) const { return fattest::run(kivformat(arguments)); }

    // Inverts the bits of the image's byte at offset.
    void flipByte(std::uint64_t offset) const {
        const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << image;
        unsigned char byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        byte = static_cast<unsigned char>(~byte);
        ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        ::close(fd);
    }
};

// A formatted card is consistent; a byte of its integrity descriptor or of an anchor broken makes
// it inconsistent (exit 3, the six words still printed), and mended again it is consistent.
TEST_F(LabCardTest, CheckTellsASoundVolumeFromADamagedOne) {
    const fattest::ToolResult formatted = tool("card " + lab + " --card card-c");
    ASSERT_EQ(formatted.rc, 0) << formatted.output;

    const fattest::ToolResult sound = tool("check " + lab + " --card card-c");
    EXPECT_EQ(sound.rc, 0) << sound.output;
    for (const char* line : {"MountStatus              0x00000000 NO_ERROR\n", "WriteProtectReasonFlags  0x00000000\n",
                             "Reserved                 0x00000000\n", "MountFlags               0x00000000 main sequence\n",
                             "MasterVDSExtentLength    0x00010000\n", "MasterVDSExtentLocation  0x00000101\n"})
        EXPECT_NE(sound.output.find(line), std::string::npos) << line << sound.output;
    EXPECT_NE(sound.output.find("simulated card card-c (lab " + dir.path() + ", node /dev/sdb): the volume is consistent\n"),
              std::string::npos)
        << sound.output;

    struct Damage {
        const char* what;
        std::uint64_t offset;
    };
    const Damage damages[] = {
        {"integrity descriptor tag identifier", 384 * kSector},
        {"integrity descriptor body", 384 * kSector + 20},
        {"first anchor's main sequence extent", 256 * kSector + 20},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        flipByte(d.offset);
        const fattest::ToolResult damaged = tool("check " + lab + " --card card-c");
        EXPECT_EQ(damaged.rc, kInconsistent) << damaged.output;
        EXPECT_NE(damaged.output.find("MountStatus              0x80000001 INCONSISTED_VOLUME\n"), std::string::npos)
            << damaged.output;
        EXPECT_NE(damaged.output.find("the volume is not consistent (MountStatus is not NO_ERROR)"), std::string::npos)
            << damaged.output;
        flipByte(d.offset);
        EXPECT_EQ(tool("check " + lab + " --card card-c").rc, 0) << "mended again";
    }
}

// Damage below the volume's top-level structures, which its mount status calls sound: check
// reports it (exit 3, a "Damage" line), repair mends it, and after it check, udfinfo and 7zz
// (the hash of every kept file) agree on the tree that is left.
TEST_F(LabCardTest, CheckReportsDamageBelowTheMountStatusAndRepairMendsIt) {
    ASSERT_EQ(tool("card " + lab + " --card card-c").rc, 0);
    const udftree::Tree tree = udftree::sampleTree();
    const udftree::MetadataImage made = udftree::layTree(image, tree);
    const std::string pristine = dir / "pristine.img";
    // The card's image is large and sparse: copied as such.
    const auto copySparse = [](const std::string& from, const std::string& to) {
        const udftree::CommandResult r = udftree::runCommand("cp --sparse=always " + udftree::shellQuote(from) + " " +
                                                             udftree::shellQuote(to));
        ASSERT_EQ(r.status, 0) << r.output;
    };
    copySparse(image, pristine);
    const udftree::Areas areas = udftree::areasOf(udftree::readGeometry(image));
    const std::string victim = "/MANY/clip_0150.bin";
    // What a write or a mount changes: every entry of the lab (the card's image included) with
    // its size and modification time.
    const auto labState = [&] {
        return udftree::runCommand("find " + udftree::shellQuote(dir.path()) + " -printf '%P %y %s %T@\\n' | sort").output;
    };

    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* finding;
        bool victimLost;
    };
    const Case cases[] = {
        {"a file entry of garbage in both copies",
         [&] {
             udftree::damageMetadata(image, made, udftree::Copy::Both, [&](udftree::Partition& p) {
                 const std::size_t at = std::size_t{udftree::entryBlock(made, victim)} * udftree::kBlock;
                 for (std::size_t i = 0; i < udftree::kBlock; ++i) p[at + i] = static_cast<std::uint8_t>(i * 131 + 7);
             });
         },
         "directory tree damaged", true},
        {"one identifier of 300 with a bad checksum in both copies: re-sealed, kept",
         [&] {
             udftree::damageMetadata(image, made, udftree::Copy::Both, [&](udftree::Partition& p) {
                 udftree::damageFid(p, made, victim, udftree::FidDamage::Tag);
             });
         },
         "directory tree damaged", false},
        {"space bitmap zeroed",
         [&] {
             udftree::writeSectors(image, areas.usb,
                                   std::vector<std::uint8_t>(std::size_t{areas.usbSectors} * udftree::kBlock, 0));
         },
         "space bitmap differs from the blocks in use", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        copySparse(pristine, image);
        c.damage();
        const std::string beforeCheck = labState();
        const fattest::ToolResult damaged = tool("check " + lab + " --card card-c");
        EXPECT_EQ(labState(), beforeCheck) << "check wrote to the card or mounted it";
        EXPECT_EQ(damaged.rc, kInconsistent) << damaged.output;
        EXPECT_NE(damaged.output.find("MountStatus              0x00000000 NO_ERROR\n"), std::string::npos)
            << damaged.output;
        EXPECT_NE(damaged.output.find(std::string("Damage                   ") + c.finding + "\n"), std::string::npos)
            << damaged.output;
        EXPECT_NE(damaged.output.find("the volume is not consistent (damage below the mount status, which the repair "
                                      "mends)"),
                  std::string::npos)
            << damaged.output;

        const fattest::ToolResult repaired = tool("repair " + lab + " --card card-c");
        ASSERT_EQ(repaired.rc, 0) << repaired.output;
        const fattest::ToolResult after = tool("check " + lab + " --card card-c");
        EXPECT_EQ(after.rc, 0) << after.output;
        EXPECT_EQ(after.output.find("Damage"), std::string::npos) << after.output;

        udftree::Tree kept = tree;
        if (c.victimLost) {
            auto& many = *std::find_if(kept.root.children.begin(), kept.root.children.end(),
                                       [](const udftree::Node& n) { return n.name == "MANY"; });
            const auto before = many.children.size();
            std::erase_if(many.children, [](const udftree::Node& n) { return n.name == "clip_0150.bin"; });
            ASSERT_EQ(many.children.size() + 1, before);
        }
        const udftree::UdfInfo info = udftree::runUdfinfo(image);
        EXPECT_EQ(info.field("integrity"), "closed");
        EXPECT_EQ(info.number("numfiles"), udftree::countTree(kept).files);
        EXPECT_EQ(info.number("numdirs"), udftree::countTree(kept).directories);
        const auto hashes = udftree::extractHashes(image, dir / "x");
        ASSERT_TRUE(hashes.has_value());
        EXPECT_EQ(*hashes, udftree::expectedHashes(kept));
    }

    // Damage the repair cannot mend: check names the repair's failure, the repair refuses.
    copySparse(pristine, image);
    udftree::damageMetadataEntry(image, false, udftree::MetadataAdDamage::OutsideFileArea);
    const std::string beforeUnmendable = labState();
    const fattest::ToolResult unmendable = tool("check " + lab + " --card card-c");
    EXPECT_EQ(labState(), beforeUnmendable) << "check wrote to the card or mounted it";
    EXPECT_EQ(unmendable.rc, kInconsistent) << unmendable.output;
    EXPECT_NE(unmendable.output.find("the volume is not consistent (damage the repair cannot mend: code=0x40000F "
                                     "Error: Invalid Metadata FE Allocation Descriptor"),
              std::string::npos)
        << unmendable.output;
    const fattest::ToolResult refused = tool("repair " + lab + " --card card-c");
    EXPECT_EQ(refused.rc, 1) << refused.output;
    EXPECT_NE(refused.output.find("code=0x300009"), std::string::npos) << refused.output;
}

// A card that was never formatted holds no volume: never reported consistent. (Its information
// is either an inconsistent volume or none at all, a coded error.)
TEST_F(LabCardTest, CheckOfABlankCardFails) {
    const fattest::ToolResult blank = tool("check " + lab + " --card card-c");
    EXPECT_TRUE(blank.rc == kInconsistent || blank.rc == 1) << blank.output;
    EXPECT_EQ(blank.output.find("the volume is consistent"), std::string::npos) << blank.output;
    if (blank.rc == 1) {
        EXPECT_NE(blank.output.find("kivformat: code=0x"), std::string::npos) << blank.output;
        EXPECT_NE(blank.output.find("(no Kiv UDF volume on this card)"), std::string::npos) << blank.output;
    }
}

// Ctrl-C during a repair names the repair and says what happened to the card: a first one
// before the repair writes (its read-only part) cancels it with the card unchanged; one after
// it began writing cannot stop it, and it completes. Which of the two a signal meets depends on
// timing: the sentences must match what the card holds.
TEST_F(LabCardTest, CtrlCDuringARepairSaysWhatHappened) {
    ASSERT_EQ(tool("card " + lab + " --card card-c").rc, 0);
    flipByte(384 * kSector);  // the integrity descriptor's tag
    const std::string before = writeStamp(image);
    tooltest::ToolChild child({"repair", "--lab", dir.path(), "--card", "card-c", "--progress"});
    ASSERT_TRUE(child.waitFor("progress 0%\n")) << child.output();
    child.signal(SIGINT);
    const int rc = child.finish();
    const std::string out = child.output();
    for (const char* wrong : {"this format", "the format", "too late"})
        EXPECT_EQ(out.find(wrong), std::string::npos) << out;
    if (rc == 130) {
        EXPECT_NE(out.find("kivformat: cancelling: the repair stops at the next step that allows it"), std::string::npos)
            << out;
        EXPECT_NE(out.find("kivformat: cancelled before anything was written: the medium is unchanged"), std::string::npos)
            << out;
        EXPECT_EQ(writeStamp(image), before) << "a cancelled repair wrote to the card";
        EXPECT_EQ(tool("check " + lab + " --card card-c").rc, kInconsistent);
    } else {
        EXPECT_EQ(rc, 0) << out;
        EXPECT_TRUE(out.find("the repair has begun writing and cannot be stopped midway") != std::string::npos ||
                    out.find("the repair has written all it writes and is finishing") != std::string::npos)
            << out;
        EXPECT_EQ(tool("check " + lab + " --card card-c").rc, 0) << "the repair did not end";
    }
}

// A sound volume has nothing to repair: the repair says so, ends with 0 and writes nothing.
TEST_F(LabCardTest, RepairOfASoundCardWritesNothing) {
    ASSERT_EQ(tool("card " + lab + " --card card-c").rc, 0);
    const std::string before = writeStamp(image);

    const fattest::ToolResult r = tool("repair " + lab + " --card card-c --progress");
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find(": nothing to repair, the volume is sound (nothing was written)\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("repaired"), std::string::npos) << r.output;
    EXPECT_EQ(writeStamp(image), before) << "a repair of a sound card wrote to it";
}

TEST_F(LabCardTest, BadArgumentsAreRefused) {
    const std::string img = fattest::quote(dir / "x.img");
    struct Case {
        std::string arguments;
        const char* message;
    };
    const Case cases[] = {
        {"check " + lab, "check: --card ID is needed"},
        {"repair " + lab, "repair: --card ID is needed"},
        {"check " + img + " " + lab + " --card card-c", "check takes no target"},
        {"repair " + img + " " + lab + " --card card-c", "repair takes no target"},
        {"check " + lab + " --card nope", "no card \"nope\" in the lab"},
        {"repair " + lab + " --card card-shelf", "\"card-shelf\" is on the shelf"},
        {"check " + lab + " --card card-c --progress", "--progress is not an option of check"},
        {"repair " + lab + " --card card-c --physical", "--physical is not an option of repair"},
        {"repair " + lab + " --card card-c --label X", "--label is not an option of repair"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const fattest::ToolResult r = tool(c.arguments);
        EXPECT_EQ(r.rc, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

} // namespace

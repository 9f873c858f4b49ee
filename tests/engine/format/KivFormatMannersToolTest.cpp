// The kivformat tool as a new user meets it: a usage error is one line and a hint, -h is help,
// the reason behind an engine code is printed without --log, an image the run made is removed
// when the run fails, Ctrl-C cancels where the flow allows it and ends the tool the second
// time, each saying what state the medium is in, progress is printed once per percentage, and
// the default lab lives in the user's data folder.
#include "engine/support/FatImageSupport.h"
#include "engine/support/KivFormatToolSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using tooltest::reports;

using fattest::quote;
using tooltest::kivformat;
using tooltest::ToolChild;

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(KivFormatMannersToolTest, UsageErrorIsOneLineAndAHint) {
    devtest::TempDir dir;
    const std::string img = quote(dir / "x.img");
    const std::pair<std::string, std::string> cases[] = {
        {"", "no format given"},
        {"disk " + img + " --fs fat32 --size 64M --bogus", "unknown option --bogus"},
        {"udf " + img + " --size", "--size needs a value"},
        {"card --card", "--card needs a value"},
        {"udf " + img + " --size --fsync", "--size needs a value, not the option --fsync"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(arguments);
        const fattest::ToolResult r = fattest::run(kivformat(arguments));
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.output, "kivformat: " + message + "\nTry 'kivformat --help'.\n");
    }
    for (const char* help : {"-h", "--help", "disk -h"}) {
        SCOPED_TRACE(help);
        const fattest::ToolResult r = fattest::run(kivformat(help));
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.output.rfind("usage: kivformat FORMAT", 0), 0u) << r.output;
    }
}

// The reasons the engine logs behind its coded errors, and the size limits the tool names
// before anything is made; an image the failed run made is gone afterwards.
TEST(KivFormatMannersToolTest, ReasonsArePrintedAndTheImageOfAFailedRunIsRemoved) {
    devtest::TempDir dir;
    const std::string img = quote(dir / "x.img");
    struct Case {
        std::string arguments;
        int rc;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"disk " + img + " --fs fat32 --size 3T", 1,
         {"kivformat: code=0x3 action-code 003-0030 Error: Parameter Error",
          "kivformat: reason: FAT32 layout refused: more than 2^32 sectors",
          "kivformat: failed before anything was written: the image " + dir / "x.img" + " this run made is removed"}},
        {"disk " + img + " --fs exfat --size 64M --label $'\\xff\\xfe'", 1,
         {"iconv error errno=84", "kivformat: reason: the label is not valid UTF-8"}},
        // A FAT32 label is ASCII or code page 932: what it cannot hold is named, valid UTF-8 as it is.
        {"disk " + img + " --fs fat32 --size 64M --label 'é日本'", 1,
         {"iconv error errno=84",
          "kivformat: reason: a FAT32 label holds ASCII and the characters of code page 932 (Shift JIS) only; "
          "\"é\" has no form there"}},
        {"disk " + img + " --fs fat32 --size 64M --label $'A\\xff'", 1,
         {"iconv error errno=84", "kivformat: reason: the label is not valid UTF-8"}},
        {"disk " + img + " --fs exfat --size 64M --label 'TWELVE CHARS'", 1,
         {"Error: Volume Label too long (TWELVE CHARS)"}},
        {"disk " + img + " --fs fat32 --size 8M", 2,
         {"kivformat: the medium of 8388608 bytes is smaller than a FAT32 disk of 512-byte sectors can be (at least "
          "34 MiB)"}},
        {"fat32 " + img + " --size 200M --sector-size 4096", 2,
         {"is smaller than a FAT32 disk of 4096-byte sectors can be (at least "}},
        {"exfat " + img + " --size 1M", 2, {"is smaller than an exFAT disk of 512-byte sectors can be"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const fattest::ToolResult r = fattest::run("bash -c " + quote(kivformat(c.arguments)));
        EXPECT_EQ(r.rc, c.rc) << r.output;
        for (const std::string& line : c.lines) EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
        EXPECT_FALSE(exists(dir / "x.img")) << "the failed run left its image";
    }
}

// A FAT32 label that is not ASCII is recorded in code page 932 (Shift JIS) in the boot sector
// and in the root directory's label entry, and blkid reads the volume with that label. (fsck.fat
// 4.2 calls every label with a byte above 0x7F not valid, whatever its code page.)
TEST(KivFormatMannersToolTest, NonAsciiFat32LabelIsWrittenInCodePage932) {
    devtest::TempDir dir;
    const std::string image = dir / "label.img";
    const fattest::ToolResult r = fattest::run(kivformat("fat32 " + quote(image) + " --size 64M --label '日本'"));
    ASSERT_EQ(r.rc, 0) << r.output;
    constexpr std::uint64_t kVolume = 2048 * 512;  // the partition's first byte
    const std::string cp932("\x93\xFA\x96\x7B       ", 11);
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint8_t> boot(512);
    in.seekg(static_cast<std::streamoff>(kVolume));
    in.read(reinterpret_cast<char*>(boot.data()), 512);
    EXPECT_EQ(std::string(boot.begin() + 71, boot.begin() + 82), cp932) << "the boot sector's label";
    const std::uint64_t root = kVolume + (fattest::le16(boot, 14) + 2ull * fattest::le32(boot, 36)) * 512;
    std::vector<std::uint8_t> entry(32);
    in.seekg(static_cast<std::streamoff>(root));
    in.read(reinterpret_cast<char*>(entry.data()), 32);
    EXPECT_EQ(std::string(entry.begin(), entry.begin() + 11), cp932) << "the root directory's label entry";
    EXPECT_EQ(entry[11], 0x08);
    if (const std::string blkid = fattest::tool("blkid"); !blkid.empty()) {
        const std::string volume = dir / "volume.img";
        fattest::cutOut(image, kVolume, (64ull << 20) - kVolume, volume);
        const fattest::ToolResult probed = fattest::run(blkid + " -p -o udev " + quote(volume));
        EXPECT_NE(probed.output.find("ID_FS_TYPE=vfat"), std::string::npos) << probed.output;
        EXPECT_NE(probed.output.find("ID_FS_LABEL_ENC=\\x93\\xfa\\x96\\x7b"), std::string::npos) << probed.output;
    }
}

// A lab of one 4 GiB card whose physical format never finishes.
const char* const kNeverFinishingLab = R"({
  "pcie": { "slot": { "card": "card-n" }, "controller": "none" },
  "cards": [
    { "id": "card-n", "product": "Kiv 4GB", "capacityBytes": 4294967296, "pageBytes": 2048,
      "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0011223344556677" }
  ],
  "faults": { "card-n": { "formatNeverFinishes": true } }
})";

// Ctrl-C during the zero-fill of a 64 GiB volume: the flow stops at its next report (it is asked
// whether to go on every 64 MiB) and the volume is left part-written. (A whole disk's flow
// would then wait out the mount time-out for the partition the zero-fill wiped.)
TEST(KivFormatMannersToolTest, CtrlCCancelsAVolumeFormatAndSaysWhatIsLeft) {
    if (fattest::tool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
    devtest::TempDir dir;
    const std::string image = dir / "volume.img";
    fattest::SparseImage made(dir / "made.img", 64ull << 30);
    ASSERT_EQ(::link(made.path().c_str(), image.c_str()), 0);
    const fattest::ToolResult table =
        fattest::run("printf 'label: dos\\nstart=2048, type=83\\n' | " + fattest::tool("sfdisk") + " -q " + quote(image));
    ASSERT_EQ(table.rc, 0) << table.output;

    ToolChild child({"volume", image, "--zero-fill", "--progress"});
    ASSERT_TRUE(child.waitFor("progress 10%\n")) << child.output();
    child.signal(SIGINT);
    EXPECT_EQ(child.finish(), 130) << child.output();
    EXPECT_NE(child.output().find("kivformat: cancelling: the format stops at the next step that allows it"),
              std::string::npos)
        << child.output();
    EXPECT_NE(child.output().find("kivformat: cancelled after writing began: the medium holds an incomplete volume\n"),
              std::string::npos)
        << child.output();
    EXPECT_EQ(child.output().find("progress 100%"), std::string::npos) << child.output();
    EXPECT_LT(made.allocatedBytes(), 1ull << 30) << "the zero-fill went on";
}

// Ctrl-C during a card's physical format (which never finishes here): the card flow cannot stop,
// the tool says so and goes on, printing each percentage once while the card repeats its last;
// the second Ctrl-C ends the tool and names the card's state.
TEST(KivFormatMannersToolTest, CtrlCTwiceEndsACardFormatThatCannotStop) {
    devtest::TempDir lab;
    std::ofstream(lab / "lab.json") << kNeverFinishingLab;
    ToolChild child({"card", "--lab", lab.path(), "--card", "card-n", "--physical", "--progress"});
    // 74%: the card's register stops moving there; it is polled again and again.
    ASSERT_TRUE(child.waitFor("progress 74%\n")) << child.output();
    child.signal(SIGINT);
    ASSERT_TRUE(child.waitFor("this format cannot be stopped midway and goes on")) << child.output();
    // The flow goes on polling (five times a second) after the first Ctrl-C.
    ::usleep(600 * 1000);
    child.signal(SIGINT);
    EXPECT_EQ(child.finish(), 130) << child.output();
    EXPECT_NE(child.output().find("kivformat: stopped after writing began: the medium holds an incomplete volume\n"),
              std::string::npos)
        << child.output();
    const std::vector<unsigned> seen = reports(child.output());
    EXPECT_EQ(std::set<unsigned>(seen.begin(), seen.end()).size(), seen.size()) << child.output();
    EXPECT_EQ(seen, (std::vector<unsigned>{0, 5, 10, 26, 42, 58, 74})) << child.output();
}

// Without --lab the card command copies the default lab into the user's data folder and its
// media are made there; the card is named as simulated, with the label it now holds (an empty
// one is replaced by the engine's dated label).
TEST(KivFormatMannersToolTest, DefaultLabLivesInTheUsersDataFolder) {
    if (fattest::tool("udfinfo").empty()) GTEST_SKIP() << "udfinfo (udftools) is missing";
    devtest::TempDir data;
    const std::string lab = data / "orlune/lab";
    const std::string env = "XDG_DATA_HOME=" + quote(data.path()) + " ";
    struct Case {
        std::string label;  // as given
        std::string printedPrefix;
    };
    const Case cases[] = {{"--label 'MY CARD'", "Kiv UDF \"MY CARD\""}, {"--label ''", "Kiv UDF \"QUELN "}};
    const std::string inSource = std::string(ORLUNE_SOURCE_DIR) + "/resources/lab/media/card-b.img";
    const bool wasInSource = exists(inSource);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fattest::ToolResult r = fattest::run(env + kivformat("card --card card-b " + c.label));
        ASSERT_EQ(r.rc, 0) << r.output;
        EXPECT_NE(r.output.find("simulated card card-b (lab " + lab + ", node /dev/sd"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.printedPrefix), std::string::npos) << r.output;
        // The label printed is the one udfinfo reads.
        const fattest::ToolResult info = fattest::run(fattest::tool("udfinfo") + " " + quote(lab + "/media/card-b.img"));
        const std::size_t at = info.output.find("\nlabel=");
        ASSERT_NE(at, std::string::npos) << info.output;
        const std::string label = info.output.substr(at + 7, info.output.find('\n', at + 1) - at - 7);
        EXPECT_NE(r.output.find("Kiv UDF \"" + label + "\""), std::string::npos) << r.output << info.output;
    }
    EXPECT_TRUE(exists(lab + "/lab.json"));
    EXPECT_EQ(exists(inSource), wasInSource) << "the run made an image in the source tree";
}

} // namespace

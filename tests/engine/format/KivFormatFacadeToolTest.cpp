// The kivformat tool's facade commands, run as their own process: a card of the shipped lab
// formatted as Kiv UDF (judged by udfinfo and 7-Zip), disks formatted as FAT32 and exFAT and a
// volume as FAT32 (judged by fsck.fat and fsck.exfat on the partition), an engine refusal
// printed with its code and action code, and bad arguments refused before anything is made.
#include "engine/support/FatImageSupport.h"
#include "engine/support/KivFormatToolSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tooltest::reports;

std::string kivformat(const std::string& arguments) { return std::string(ORLUNE_KIVFORMAT) + " " + arguments; }

bool haveTools(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (fattest::tool(name).empty()) return false;
    return true;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t allocatedBytes(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// A lab of one 4 GiB card in the PCIe slot, write-protected, and one on the shelf.
std::string writeProtectedLab() {
    return R"({
  "pcie": { "slot": { "card": "card-wp" }, "controller": "none" },
  "cards": [
    { "id": "card-wp", "product": "Kiv 4GB", "capacityBytes": 4294967296, "pageBytes": 2048,
      "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0011223344556677", "writeProtected": true },
    { "id": "card-shelf", "product": "Kiv 4GB", "capacityBytes": 4294967296, "pageBytes": 2048,
      "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "8899AABBCCDDEEFF" }
  ]
})";
}

// The shipped lab's card-a (64 GB, in the PCIe slot): a quick format with the card objects'
// label and then a physical format with another label over the mounted volume of the first;
// each image is a UDF volume udfinfo and 7-Zip read.
TEST(KivFormatFacadeToolTest, LabCardIsFormattedAsReadableKivUdf) {
    if (!haveTools({"udfinfo", "7zz"})) GTEST_SKIP() << "udfinfo (udftools) or 7zz (7zip) is missing";
    devtest::TempDir lab;
    std::filesystem::copy_file(std::string(ORLUNE_SOURCE_DIR) + "/resources/lab-old-pcie-driver/lab.json", lab / "lab.json");
    const std::string image = lab / "media/card-a.img";
    struct Case {
        const char* options;
        const char* label;
        std::vector<unsigned> progress;  // empty: only the first (0) and last (100) are checked
    };
    const Case cases[] = {
        {"", "QUELN_UDF", {0, 15, 30, 45, 60, 75, 90, 100}},
        {"--physical --label 'SECOND CARD'", "SECOND CARD", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const fattest::ToolResult r = fattest::run(
            kivformat("card --lab " + fattest::quote(lab.path()) + " --card card-a --progress " + c.options));
        ASSERT_EQ(r.rc, 0) << r.output;
        EXPECT_NE(r.output.find("simulated card card-a (lab " + lab.path() + ", node /dev/sdb): Kiv UDF \"" +
                                c.label + "\""),
                  std::string::npos)
            << r.output;
        const std::vector<unsigned> seen = reports(r.output);
        if (!c.progress.empty()) {
            EXPECT_EQ(seen, c.progress) << r.output;
        } else {
            ASSERT_FALSE(seen.empty()) << r.output;
            EXPECT_EQ(seen.front(), 0u);
            EXPECT_EQ(seen.back(), 100u);
        }

        const fattest::ToolResult info = fattest::run(fattest::tool("udfinfo") + " " + fattest::quote(image));
        EXPECT_EQ(info.rc, 0) << info.output;
        EXPECT_NE(info.output.find(std::string("label=") + c.label + "\n"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("blocksize=2048"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("blocks=31250000"), std::string::npos) << info.output;
        const fattest::ToolResult test = fattest::run(fattest::tool("7zz") + " t " + fattest::quote(image));
        EXPECT_EQ(test.rc, 0) << test.output;
        EXPECT_NE(test.output.find("Everything is Ok"), std::string::npos) << test.output;
    }
}

// A disk image formatted as FAT32 and as exFAT (quick and zero-filled) and partition 1 of a
// partitioned image as FAT32, each checked on its partition by the file system's checker, with
// the label the tool gave.
TEST(KivFormatFacadeToolTest, DisksAndVolumesAreFileSystemsTheCheckersAccept) {
    if (!haveTools({"fsck.fat", "fsck.exfat", "blkid", "sfdisk"}))
        GTEST_SKIP() << "fsck.fat, fsck.exfat, blkid or sfdisk is missing";
    constexpr std::uint64_t kMiB = 1ull << 20;
    devtest::TempDir dir;
    struct Case {
        const char* arguments;  // after the image
        bool volume;
        std::uint64_t start;  // of the file system
        std::uint64_t length;
        const char* fsck;
        const char* label;  // as blkid reads it
    };
    const Case cases[] = {
        {"disk IMG --fs fat32 --size 64M --label 'tool disk'", false, kMiB, 63 * kMiB, "fsck.fat", "TOOL DISK"},
        {"disk IMG --fs fat32 --size 64M --zero-fill", false, kMiB, 63 * kMiB, "fsck.fat", ""},
        {"disk IMG --fs exfat --size 64M --label 'Tool exFAT'", false, 2 * kMiB, 62 * kMiB, "fsck.exfat",
         "Tool exFAT"},
        {"disk IMG --fs exfat --size 64M --zero-fill --sector-size 4096", false, 2 * kMiB, 62 * kMiB, "fsck.exfat",
         ""},
        {"volume IMG --label 'tool vol'", true, 2 * kMiB, 64 * kMiB, "fsck.fat", "TOOL VOL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string image = dir / "disk.img";
        ::unlink(image.c_str());
        if (c.volume) {
            // 72 MiB with one 64 MiB partition at 2 MiB.
            fattest::SparseImage made(dir / "made.img", 72 * kMiB);
            ASSERT_EQ(::link(made.path().c_str(), image.c_str()), 0);
            const fattest::ToolResult table = fattest::run("printf 'label: dos\\nstart=4096, size=131072, type=83\\n' | " +
                                                           fattest::tool("sfdisk") + " -q " + fattest::quote(image));
            ASSERT_EQ(table.rc, 0) << table.output;
        }
        std::string arguments = c.arguments;
        arguments.replace(arguments.find("IMG"), 3, fattest::quote(image));
        const fattest::ToolResult r = fattest::run(kivformat(arguments + " --stats"));
        ASSERT_EQ(r.rc, 0) << r.output;
        EXPECT_NE(r.output.find("written: "), std::string::npos) << r.output;

        const std::string part = dir / "part.img";
        fattest::cutOut(image, c.start, c.length, part);
        const fattest::ToolResult check = fattest::run(fattest::tool(c.fsck) + " -n " + fattest::quote(part));
        EXPECT_EQ(check.rc, 0) << check.output;
        const fattest::ToolResult label =
            fattest::run(fattest::tool("blkid") + " -p -o value -s LABEL " + fattest::quote(part));
        EXPECT_EQ(label.output, *c.label ? std::string(c.label) + "\n" : std::string()) << label.output;
        ::unlink(part.c_str());
    }
}

// What the engine refuses comes back as its code and action code, exit 1: a write-protected
// card after the flow's checks (the card untouched), a disk too large for FAT32 before it.
TEST(KivFormatFacadeToolTest, EngineRefusalsArePrintedWithTheirCodes) {
    devtest::TempDir lab;
    writeFile(lab / "lab.json", writeProtectedLab());
    struct Case {
        std::string arguments;
        const char* printed;
    };
    const Case cases[] = {
        {"card --lab " + fattest::quote(lab.path()) + " --card card-wp",
         "kivformat: code=0x300007 action-code 000-0000 Error: Media is write protected"},
        {"disk " + fattest::quote(lab / "huge.img") + " --fs fat32 --size 3T",
         "kivformat: code=0x3 action-code 003-0030 Error: Parameter Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const fattest::ToolResult r = fattest::run(kivformat(c.arguments));
        EXPECT_EQ(r.rc, 1) << r.output;
        EXPECT_NE(r.output.find(c.printed), std::string::npos) << r.output;
    }
    EXPECT_EQ(allocatedBytes(lab / "media/card-wp.img"), 0u) << "the write-protected card was written";
}

TEST(KivFormatFacadeToolTest, BadArgumentsAreRefusedBeforeAnythingIsMade) {
    devtest::TempDir dir;
    writeFile(dir / "lab.json", writeProtectedLab());
    const std::string lab = "--lab " + fattest::quote(dir.path());
    const std::string img = fattest::quote(dir / "x.img");
    struct Case {
        std::string arguments;
        const char* message;
    };
    const Case cases[] = {
        {"card " + lab, "--card ID is needed"},
        {"card " + lab + " --card nope", "no card \"nope\" in the lab"},
        {"card " + lab + " --card card-shelf", "\"card-shelf\" is on the shelf"},
        {"card " + img + " " + lab + " --card card-wp", "card takes no target"},
        {"card " + lab + " --card card-wp --zero-fill", "--zero-fill is not an option of card"},
        {"card " + lab + " --card card-wp --backend=linux", "--backend is not an option of card"},
        {"disk " + img, "--fs fat32 or --fs exfat is needed"},
        {"disk " + img + " --fs ntfs --size 64M", "\"ntfs\" is neither fat32 nor exfat"},
        {"disk " + img + " --fs fat32", "--size is needed to make the image"},
        {"disk --fs fat32 --size 64M", "no target given"},
        {"disk " + img + " --fs exfat --size 64M --physical", "--physical is not an option of disk"},
        {"disk " + img + " --fs fat32 --size 64M --sector-size 520", "--sector-size: 520"},
        {"disk " + img + " --fs fat32 --size 64M --progress=yes", "--progress takes no value"},
        {"disk " + img + " --fs fat32 --size 0", "--size: the size is 0"},
        {"volume " + img, "no image"},
        {"volume " + img + " --partition 0", "--partition: 1 to 128"},
        {"volume " + img + " --fs fat32", "--fs is not an option of volume"},
        {"volume /dev/null --backend=linux --partition 1", "--partition is for the sim backend"},
        {"format " + img, "unknown format \"format\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const fattest::ToolResult r = fattest::run(kivformat(c.arguments));
        EXPECT_EQ(r.rc, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(exists(dir / "x.img")) << "a refused run made the image";
    }
}

} // namespace

// Kiv UDF volumes judged by independent readers in the same run: udfinfo (udftools), 7-Zip and
// blkid, on fixed-size sparse images written through the kivformat tool (3 GiB and 2 TiB with
// the smallest and the largest page group and erase block) and by the engine in-process (the
// physical variant, and a format cut before its last write). Each image is deleted once judged;
// the rows run one after another.
#include "engine/support/FatImageSupport.h"
#include "engine/support/UdfWriteTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using namespace udfwritetest;

// udfinfo's "key=value" lines.
std::map<std::string, std::string> udfinfo(const std::string& image) {
    // A UTF-8 locale, so that labels come out as they are recorded.
    const fattest::ToolResult r =
        fattest::run("env LC_ALL=C.UTF-8 " + fattest::tool("udfinfo") + " " + fattest::quote(image));
    EXPECT_EQ(r.rc, 0) << r.output;
    std::map<std::string, std::string> keys;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (const std::size_t eq = line.find('='); eq != std::string::npos && line.rfind("start=", 0) != 0)
            keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    return keys;
}

std::string blkidValue(const std::string& image, const char* tag) {
    fattest::ToolResult r =
        fattest::run(fattest::tool("blkid") + " -p -s " + tag + " -o value " + fattest::quote(image));
    EXPECT_EQ(r.rc, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n')
        r.output.pop_back();
    return r.output;
}

// The checks every complete volume passes. label: the expected label, or null for the default
// label of the format time.
void judgeClosedVolume(const std::string& image, std::uint64_t sectors, const char* label) {
    const auto info = udfinfo(image);
    EXPECT_EQ(info.at("integrity"), "closed");
    EXPECT_EQ(info.at("udfrev"), "2.50");
    EXPECT_EQ(info.at("blocksize"), "2048");
    EXPECT_EQ(info.at("blocks"), std::to_string(sectors));
    EXPECT_EQ(info.at("numdirs"), "1");
    EXPECT_EQ(info.at("numfiles"), "0");
    EXPECT_EQ(info.at("softwriteprotect"), "yes");
    EXPECT_EQ(info.at("impid"), "*Tavo QUELN RBTQ");
    if (label) {
        EXPECT_EQ(info.at("label"), label);
    } else {
        EXPECT_EQ(info.at("label").rfind("QUELN ", 0), 0u) << info.at("label");
    }

    const fattest::ToolResult test = fattest::run(fattest::tool("7zz") + " t " + fattest::quote(image));
    EXPECT_EQ(test.rc, 0) << test.output;
    EXPECT_NE(test.output.find("Everything is Ok"), std::string::npos) << test.output;
    EXPECT_NE(test.output.find("Version = 2.50"), std::string::npos) << test.output;
    EXPECT_NE(test.output.find("IsMetadata: 1"), std::string::npos) << test.output;
    EXPECT_EQ(test.output.find("WARNING"), std::string::npos) << test.output;
    EXPECT_EQ(test.output.find("ERROR"), std::string::npos) << test.output;

    EXPECT_EQ(blkidValue(image, "TYPE"), "udf");
    EXPECT_EQ(blkidValue(image, "VERSION"), "2.50");
    if (label) {
        EXPECT_EQ(blkidValue(image, "LABEL"), label);
    }
}

bool oraclesInstalled() {
    for (const char* name : {"udfinfo", "7zz", "blkid"})
        if (fattest::tool(name).empty())
            return false;
    return true;
}

TEST(UdfWriteOracleTest, ToolVolumesPassTheIndependentReaders) {
    if (!oraclesInstalled())
        GTEST_SKIP() << "udfinfo, 7zz or blkid is not installed";
    struct Row {
        const char* size;
        std::uint64_t sectors;
        unsigned pageGroup;
        unsigned eraseBlock;
        const char* label;  // null: none given
    };
    const Row rows[] = {
        {"3G", 1572864, 16, 1024, "KIV 3G"},
        {"3G", 1572864, 256, 32768, "Kart\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC"},
        {"2T", 1073741824, 256, 32768, nullptr},
        {"2T", 1073741824, 16, 1024, "KIV 2T"},
        // A card sold as 4 GB ends inside a page group: the last transfer stops at its end.
        {"4000000000", 1953125, 256, 32768, "KIV 4GB"},
    };
    devtest::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.size) + " G " + std::to_string(row.pageGroup) + " E " +
                     std::to_string(row.eraseBlock));
        const std::string image = dir / "card.img";
        std::string command = std::string(ORLUNE_KIVFORMAT) + " udf " + fattest::quote(image) + " --size " + row.size +
                              " --page-group " + std::to_string(row.pageGroup) + " --erase-block " +
                              std::to_string(row.eraseBlock);
        if (row.label)
            command += " --label " + fattest::quote(row.label);
        const fattest::ToolResult written = fattest::run(command);
        ASSERT_EQ(written.rc, 0) << written.output;
        judgeClosedVolume(image, row.sectors, row.label);
        ::unlink(image.c_str());
    }
}

class UdfWriteOracleEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!oraclesInstalled())
            GTEST_SKIP() << "udfinfo, 7zz or blkid is not installed";
        ASSERT_TRUE(k::FormatData::setVolumeLabel("KIV ENGINE"));
    }
    void TearDown() override { k::FormatData::setVolumeLabel(nullptr); }
};

TEST_F(UdfWriteOracleEngineTest, PhysicalVariantAndInterruptedFormat) {
    const Geometry g{2048, 32, 1572863};
    SimImageDisk disk(volumeBytes(g));
    // The physical variant on a blank card (the card's own erase leaves no old anchors).
    VolumeFormat(disk.drive(), g).write(true);
    const std::size_t physicalWrites = disk.writes().size();
    disk.closeDrive();
    judgeClosedVolume(disk.image(), 1572864, "KIV ENGINE");

    // A quick format over it whose last write (the closing integrity descriptor) fails: the new
    // volume is complete but its integrity stays open.
    disk.drive().open(true);
    disk.clearLog();
    VolumeFormat(disk.drive(), g).write(false);
    const std::size_t quickWrites = disk.writes().size();
    EXPECT_GT(quickWrites, physicalWrites);
    disk.clearLog();
    disk.failWriteAt(static_cast<int>(quickWrites));
    expectCode(k::KIV_ERR_WRITE, [&] { VolumeFormat(disk.drive(), g).write(false); });
    disk.closeDrive();
    const auto info = udfinfo(disk.image());
    EXPECT_EQ(info.at("integrity"), "opened");
}

} // namespace

// The backup tool as the benchmark and a developer run it: a whole process backing up a small
// tree to two folders with verification, a source that is not there, and command lines it
// refuses.
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

namespace {

struct ToolRun {
    int status;
    std::string output;
};

ToolRun kivbackup(const std::vector<std::string>& arguments) {
    ChildProcess child(ORLUNE_KIVBACKUP, arguments);
    const int status = child.finish();
    return {status, child.output()};
}

// The last line of the output: the result code.
std::string lastLine(const std::string& output) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Pseudo-random bytes from seed, written a block at a time.
void writeFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::uint32_t x = seed * 2654435761u + 1;
    std::vector<char> block(65536);
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        for (std::size_t i = 0; i < n; ++i) {
            x = x * 1664525u + 1013904223u;
            block[i] = static_cast<char>(x >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

class KivbackupTool : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kivbackup-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    // A small card-like tree: a clip larger than one read chunk, a nested folder, an empty
    // file, an empty folder and a hidden top-level folder.
    fs::path makeSource() {
        const fs::path src = root / "card";
        fs::create_directories(src / "PRIVATE/CLIP");
        fs::create_directories(src / "DCIM/100ORLUN/empty");
        fs::create_directories(src / ".hidden");
        writeFile(src / "PRIVATE/CLIP/C0001.MP4", 3 * 1048576 + 12345, 1);
        writeFile(src / "PRIVATE/CLIP/C0001M01.XML", 700, 2);
        writeFile(src / "DCIM/100ORLUN/DSC00001.ARW", 65536, 3);
        writeFile(src / "DCIM/100ORLUN/DSC00002.ARW", 0, 4);
        writeFile(src / ".hidden/store.db", 4096, 5);
        writeFile(src / "top.txt", 10, 6);
        return src;
    }

    fs::path root;
};

TEST_F(KivbackupTool, BacksUpToTwoFoldersWithVerificationAndPrintsOne) {
    const fs::path src = makeSource();
    const fs::path d1 = root / "d1", d2 = root / "d2";
    fs::create_directory(d1);
    fs::create_directory(d2);

    const ToolRun r = kivbackup({src.string(), d1.string(), d2.string(), "--verify", "--progress"});

    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(lastLine(r.output), "1") << r.output;
    EXPECT_NE(r.output.find("copy 100%\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("verify 100%\n"), std::string::npos) << r.output;
    for (const fs::path& d : {d1, d2}) {
        const std::string diff = "diff -r '" + src.string() + "' '" + d.string() + "' >&2";
        EXPECT_EQ(std::system(diff.c_str()), 0) << d;
    }
}

TEST_F(KivbackupTool, InterruptCancelsTheBackupAndRemovesTheCopies) {
    // Large enough that the copy is still running when the first progress line comes.
    const fs::path src = root / "card";
    fs::create_directories(src / "CLIP");
    writeFile(src / "CLIP/C0001.MP4", 96 * 1048576, 7);
    const fs::path d1 = root / "d1", d2 = root / "d2";
    fs::create_directory(d1);
    fs::create_directory(d2);

    ChildProcess child(ORLUNE_KIVBACKUP, {src.string(), d1.string(), d2.string(), "--verify", "--progress"});
    ASSERT_TRUE(child.waitFor("copy ")) << child.output();
    child.signal(SIGINT);
    const int status = child.finish();

    EXPECT_EQ(lastLine(child.output()), "0") << child.output();
    EXPECT_EQ(status, 1);
    for (const fs::path& d : {d1, d2})
        EXPECT_TRUE(!fs::exists(d) || fs::is_empty(d)) << d << " still holds the cancelled copy";
}

TEST_F(KivbackupTool, AMissingSourceFailsTheBackup) {
    const fs::path d1 = root / "d1";
    fs::create_directory(d1);

    const ToolRun r = kivbackup({(root / "no-such-card").string(), d1.string(), "--verify"});

    EXPECT_EQ(lastLine(r.output), "3") << r.output;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 2) << "a failed backup is not a usage error";
}

TEST_F(KivbackupTool, RefusesBadCommandLinesWithStatusTwo) {
    const std::string s = root.string();
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{}, "no source folder given"},
        {{s}, "no destination folder given"},
        {{s, s + "/a", s + "/b", s + "/c", s + "/d"}, "at most 3 destination folders, 4 given"},
        {{s, s + "/a", "--verfy"}, "unknown option \"--verfy\""},
    };
    for (const auto& c : cases) {
        const ToolRun r = kivbackup(c.arguments);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("usage: kivbackup"), std::string::npos) << r.output;
    }
}

}  // namespace

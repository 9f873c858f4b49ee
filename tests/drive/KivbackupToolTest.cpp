// The backup tool as the benchmark and a developer run it: a whole process backing up a small
// tree to two folders with verification, a source that is not there, and command lines it
// refuses.
#include "support/ChildProcess.h"
#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

namespace {

struct ToolRun {
    int status;
    std::string output;
};

// Runs the tool to its end. The output is fetched after finish, so it includes the result line
// that the tool prints last.
ToolRun kivbackup(const std::vector<std::string>& arguments) {
    ChildProcess child(ORLUNE_KIVBACKUP, arguments);
    const int status = child.finish();
    return {status, child.output()};
}

// The last line of the output: the result code.
std::string lastLine(const std::string& output) {
    // Trailing newlines go first, otherwise the text after the last newline would be empty:
    // "verify 100%\n1\n" gives "1". Output without any newline is returned whole.
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Pseudo-random bytes from seed, written a block at a time.
void writeFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    // The arithmetic is unsigned and wraps at 32 bits, so a seed gives the same bytes in every
    // run. Adding 1 keeps the starting value from being zero for seed 0.
    std::uint32_t x = seed * 2654435761u + 1;
    std::vector<char> block(65536);
    for (std::size_t left = size; left > 0;) {
        // The last block may be short: 3 * 1048576 + 12345 bytes are 48 full blocks and one of
        // 12345. For size 0 the loop does not run, and opening the stream has already created the
        // empty file.
        const std::size_t n = std::min(left, block.size());
        for (std::size_t i = 0; i < n; ++i) {
            x = x * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after very few
            // steps.
            block[i] = static_cast<char>(x >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

class KivbackupTool : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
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
        // Each file has its own seed, so contents copied to the wrong name would show up in a
        // comparison.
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
    // The tool reports in two ways: the last output line is the result code, 1 for success, while
    // the exit status for the same run is 0.
    EXPECT_EQ(lastLine(r.output), "1") << r.output;
    EXPECT_NE(r.output.find("copy 100%\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("verify 100%\n"), std::string::npos) << r.output;
    for (const fs::path& d : {d1, d2}) {
        // diff -r also finds missing and extra entries, and it ends with 0 only if the trees
        // match. Its report goes to stderr, where it stays visible beside the test's messages.
        // Times and permissions are not compared.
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
    // The signal must arrive while files are being copied. Sent right after the start, it could
    // come before there is any copy to remove.
    ASSERT_TRUE(child.waitFor("copy ")) << child.output();
    child.signal(SIGINT);
    const int status = child.finish();

    // A cancelled backup ends with result 0 and exit status 1, the reverse of the pair for a
    // successful run.
    EXPECT_EQ(lastLine(child.output()), "0") << child.output();
    EXPECT_EQ(status, 1);
    // The test made both folders itself, so either outcome is accepted: the folder is gone, or it
    // is still there with nothing in it.
    for (const fs::path& d : {d1, d2})
        EXPECT_TRUE(!fs::exists(d) || fs::is_empty(d)) << d << " still holds the cancelled copy";
}

// Every entry below folder with its type, size, time and link text, and every file's digest.
std::string snapshot(const fs::path& folder) {
    // find lists entries in directory order, which can vary, so both lists are sorted before they
    // are compared. The zero-separated names survive spaces, and -r keeps md5sum from waiting on
    // its standard input when there are no files. Access times are left out, so merely reading a
    // file does not change the result.
    return testsupport::runShell("cd '" + folder.string() + "' && find . -printf '%p %y %s %T@ %l\\n' | sort && " +
                                 "find . -type f -print0 | sort -z | xargs -0 -r md5sum")
        .output;
}

TEST_F(KivbackupTool, InterruptKeepsWhatTheDestinationsHeldBefore) {
    const fs::path src = root / "card";
    fs::create_directories(src / "CLIP");
    writeFile(src / "CLIP/C0001.MP4", 96 * 1048576, 7);
    writeFile(src / "CLIP/C0002.MP4", 1048576, 8);
    // Neither new nor d2 exists yet, so the tool has to create both levels and, after the cancel,
    // take both away again.
    const fs::path d1 = root / "d1", d2 = root / "new/d2";
    fs::create_directories(d1 / "old");
    // The cancel has to remove the copied clips from this folder but keep the folder and mine.txt,
    // so deleting whole folders that also occur in the source would fail here.
    fs::create_directories(d1 / "CLIP");  // also in the source
    writeFile(d1 / "old/keep.txt", 5000, 9);
    writeFile(d1 / "CLIP/mine.txt", 300, 10);
    // The digests are taken before the tool starts, so the later comparison covers content as well
    // as names.
    const std::string files = testsupport::runShell("cd '" + d1.string() + "' && find . -type f | sort | xargs md5sum").output;

    ChildProcess child(ORLUNE_KIVBACKUP, {src.string(), d1.string(), d2.string(), "--verify", "--progress"});
    ASSERT_TRUE(child.waitFor("copy ")) << child.output();
    child.signal(SIGINT);
    child.finish();

    EXPECT_EQ(lastLine(child.output()), "0") << child.output();
    EXPECT_EQ(testsupport::runShell("cd '" + d1.string() + "' && find . -type f | sort | xargs md5sum").output, files);
    // The digest list sees files only; this one also shows an empty folder left behind. C0001.MP4
    // and C0002.MP4 must both be missing from it.
    EXPECT_EQ(testsupport::runShell("cd '" + d1.string() + "' && find . | sort").output,
              ".\n./CLIP\n./CLIP/mine.txt\n./old\n./old/keep.txt\n");
    EXPECT_FALSE(fs::exists(root / "new")) << "what the backup made goes, the folders above d2 too";
}

TEST_F(KivbackupTool, RefusesASourceThatIsADestinationAndLeavesItUnchanged) {
    const fs::path src = makeSource();
    // The snapshot covers root and not just the source, so a destination created beside the source
    // is noticed as well.
    const std::string before = snapshot(root);
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{src.string(), src.string()}, "the destination is the source folder"},
        {{src.string(), (root / "card/../card/.").string()}, "the destination is the source folder"},
        {{src.string(), (root / "copy").string(), (src / "PRIVATE/backup").string()}, "the destination lies inside the source folder"},
        {{src.string(), root.string()}, "the source folder lies inside the destination"},
    };
    // The second case spells the source path differently, so the check cannot be a plain text
    // comparison. In the third case the first destination is acceptable and the second is not;
    // since nothing may change, all destinations have to be checked before the first one is
    // created.
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--verify");
        const ToolRun r = kivbackup(arguments);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(lastLine(r.output), "3") << r.output;
        EXPECT_NE(r.output.find("kivbackup: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The modification time of root itself is part of the snapshot, so even an entry that was
        // made and removed again directly below it would show.
        EXPECT_EQ(snapshot(root), before) << r.output;
    }
}

TEST_F(KivbackupTool, EveryFailureNamesItsReason) {
    const fs::path card = makeSource();
    const fs::path withPipe = root / "with-pipe";
    fs::create_directories(withPipe);
    writeFile(withPipe / "clip.bin", 1000, 11);
    // Opening a pipe for reading normally blocks until a writer comes, and none does here. The
    // tool has to recognise it by its type, or the test would hang.
    ASSERT_EQ(::mkfifo((withPipe / "pipe").c_str(), 0644), 0);
    writeFile(root / "file.txt", 10, 12);

    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string result;
        std::string message;
    };
    // Each case has its own destination, so nothing left by one can affect the next. The expected
    // text names the exact path at fault: for the pipe it is the pipe itself, not the source
    // folder above it.
    std::vector<Case> cases = {
        {"missing source", {(root / "no-such-card").string(), (root / "d1").string()}, "3",
         "kivbackup: " + (root / "no-such-card").string() + ": no such file or directory"},
        {"file as source", {(root / "file.txt").string(), (root / "d2").string()}, "3",
         "kivbackup: " + (root / "file.txt").string() + ": the source is not a folder"},
        {"FIFO in the source", {withPipe.string(), (root / "d3").string()}, "3",
         "kivbackup: " + (withPipe / "pipe").string() + ": a named pipe (FIFO), which cannot be backed up"},
    };
    // A full destination: a 1 MiB tmpfs (the card holds more than 3 MiB).
    const fs::path small = root / "small";
    fs::create_directories(small);
    // Mounting needs root, so the user is checked first and the command is not even tried
    // otherwise. Without the mount the other cases still run, and a note is printed at the end.
    const bool mounted = ::geteuid() == 0 &&
                         testsupport::runShell("mount -t tmpfs -o size=1m tmpfs '" + small.string() + "' >/dev/null 2>&1").status == 0;
    // The destructor runs when the test body ends, before TearDown, whose remove_all could not
    // delete a folder that is still a mount point. An empty path means nothing was mounted. If the
    // plain umount fails, for example because the mount is busy, the lazy form detaches it.
    struct Unmount {  // however the test ends
        std::string path;
        ~Unmount() {
            if (!path.empty()) testsupport::runShell("umount '" + path + "' >/dev/null 2>&1 || umount -l '" + path + "'");
        }
    } unmount{mounted ? small.string() : std::string()};
    if (mounted) {
        // The clip alone is over 3 MiB and cannot fit in 1 MiB. The first destination has room, so
        // the message must name the copy on the full one. The result is 2 here, against 3 for the
        // faulty sources.
        cases.push_back({"full destination", {card.string(), (root / "d4").string(), (small / "d").string()}, "2",
                         "kivbackup: " + (small / "d/PRIVATE/CLIP/C0001.MP4").string() + ": no space left on device"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--verify");
        const ToolRun r = kivbackup(arguments);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(lastLine(r.output), c.result) << r.output;
        // The added newline requires the message to end its line, so further text after the reason
        // would fail.
        EXPECT_NE(r.output.find(c.message + "\n"), std::string::npos) << r.output;
    }
    if (mounted) {
        // The tmpfs is still mounted at this point, as unmount is destroyed after this check; once
        // it was gone, the file would be missing in any case.
        EXPECT_FALSE(fs::exists(small / "d/PRIVATE/CLIP/C0001.MP4")) << "no partial copy is left";
    } else {
        std::printf("(the full destination was not tried: a tmpfs could not be mounted)\n");
    }
}

TEST_F(KivbackupTool, AMissingSourceFailsTheBackup) {
    const fs::path d1 = root / "d1";
    fs::create_directory(d1);

    const ToolRun r = kivbackup({(root / "no-such-card").string(), d1.string(), "--verify"});

    EXPECT_EQ(lastLine(r.output), "3") << r.output;
    // Any failing status but 2 is accepted here, since 2 is kept for command lines the tool cannot
    // use.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 2) << "a failed backup is not a usage error";
}

TEST_F(KivbackupTool, RefusesBadCommandLinesWithStatusTwo) {
    const std::string s = root.string();
    // The rows cover no arguments at all, a source alone, one destination over the limit of three,
    // and a misspelled option, which must be refused by name and not ignored or taken for a
    // folder.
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
        // Status 2 sets a wrong command line apart from a backup that was started properly and
        // failed, which ends with 1. The usage text is expected in each of these cases too.
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("usage: kivbackup"), std::string::npos) << r.output;
    }
}

}  // namespace

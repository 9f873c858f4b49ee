// The multi-destination backup on temporary folders: source trees × destination set-ups ×
// verification, injected file faults, verification against a damaged copy, cancel at each
// stage, the manager's lifetime, and MD5 itself. Copies are checked with diff -r and md5sum.
#include "drive/MSBackupManagerNew.h"
#include "drive/MSMD5.h"

#include "drive/support/BackupTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using backuptest::DiffTrees;
using backuptest::Md5Listing;
using backuptest::Pattern;
using backuptest::Quoted;
using backuptest::RecordingDelegate;
using backuptest::Run;
using backuptest::TempFolder;
using backuptest::WaitingDispatcher;
using backuptest::WriteFile;
using HXB::MSBackupManagerNew;
using HXB::MSFaultyFileOps;
using HXB::MSFileFault;
using HXB::MSFileOp;

// One backup run and what it reported.
struct Outcome {
    long result = -1;
    int results = 0;
    double sum = 0;
    std::vector<std::string> failed;
    bool incrementAfterResult = false;
    std::vector<std::string> reasons;  // "target | reason"
    // All the reasons, one a line.
    std::string Reasons() const {
        std::string text;
        for (const std::string& reason : reasons) text += reason + "\n";
        return text;
    }
};

Outcome Backup(const std::shared_ptr<MSBackupManagerNew>& manager, bool answer = false) {
    WaitingDispatcher dispatcher;
    auto delegate = std::make_shared<RecordingDelegate>(answer);
    manager->backupWithDelegate(delegate, dispatcher);
    EXPECT_TRUE(dispatcher.RunUntil([&] { return delegate->results != 0; })) << "no result";
    Outcome outcome{delegate->result, delegate->results, delegate->sum, delegate->Failed(), delegate->incrementAfterResult,
                    delegate->reasons};
    EXPECT_FALSE(delegate->reasonAfterResult);
    return outcome;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Every entry below folder with its type, size and modification time, and the digest of every
// regular file (links not followed): equal before and after when nothing below it changed.
std::string Snapshot(const std::string& folder) {
    return backuptest::Run("cd " + Quoted(folder) + " && find . -printf '%p %y %s %T@ %l\\n' | sort").output +
           backuptest::Run("cd " + Quoted(folder) + " && find . -type f -print0 | sort -z | xargs -0 -r md5sum").output;
}

// The entries below folder, one relative path a line, sorted.
std::string Listing(const std::string& folder) {
    return backuptest::Run("cd " + Quoted(folder) + " && find . -mindepth 1 | sort").output;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the table: source trees × destination set-ups × verification

enum class Tree { Empty, Missing, Nested, Hidden, LinkToFile, LinkOnly, LinkToFolder, Unreadable, Fifo };
enum class Setup { AllGood, NotWritableNo, NotWritableYes, FillingUp };

const char* Name(Tree tree) {
    switch (tree) {
    case Tree::Empty: return "Empty";
    case Tree::Missing: return "Missing";
    case Tree::Nested: return "Nested";
    case Tree::Hidden: return "Hidden";
    case Tree::LinkToFile: return "LinkToFile";
    case Tree::LinkOnly: return "LinkOnly";
    case Tree::LinkToFolder: return "LinkToFolder";
    case Tree::Unreadable: return "Unreadable";
    case Tree::Fifo: return "Fifo";
    }
    return "?";
}
const char* Name(Setup setup) {
    switch (setup) {
    case Setup::AllGood: return "AllGood";
    case Setup::NotWritableNo: return "NotWritableNo";
    case Setup::NotWritableYes: return "NotWritableYes";
    case Setup::FillingUp: return "FillingUp";
    }
    return "?";
}

// Builds tree below root/src (not for Missing); faults it needs go to ops.
void MakeTree(Tree tree, const TempFolder& root, MSFaultyFileOps& ops) {
    const std::string src = root / "src";
    if (tree == Tree::Missing) return;
    ::mkdir(src.c_str(), 0755);
    switch (tree) {
    case Tree::Empty:
    case Tree::Missing:
        break;
    case Tree::Nested:
        WriteFile(src + "/top.bin", Pattern(2 * 1048576 + 4321, 1));  // three chunks
        WriteFile(src + "/a/b/c/deep.txt", "deep\n");
        WriteFile(src + "/a/empty", "");
        ::mkdir((src + "/a/emptyfolder").c_str(), 0700);
        break;
    case Tree::Hidden:
        WriteFile(src + "/.hidden/inside/x.txt", Pattern(500, 2));
        WriteFile(src + "/visible.txt", Pattern(300, 3));
        break;
    case Tree::LinkToFile:
        WriteFile(src + "/target.txt", Pattern(700, 4));
        EXPECT_EQ(::symlink("target.txt", (src + "/link").c_str()), 0);
        break;
    case Tree::LinkOnly:  // regular files total 0 bytes, and no byte is written
        WriteFile(root / "outside.txt", Pattern(900, 5));
        EXPECT_EQ(::symlink((root / "outside.txt").c_str(), (src + "/link").c_str()), 0);
        break;
    case Tree::LinkToFolder:
        WriteFile(src + "/dir/f.txt", Pattern(500, 6));
        EXPECT_EQ(::symlink("dir", (src + "/dirlink").c_str()), 0);
        break;
    case Tree::Unreadable:
        WriteFile(src + "/afile", Pattern(500, 7));
        WriteFile(src + "/sub/secret", "secret\n");
        ::chmod((src + "/sub").c_str(), 0);
        // Root reads it anyway: the refusal comes through the file operations then.
        if (::geteuid() == 0) ops.AddFault(MSFileFault{MSFileOp::ReadDirectory, "/src/sub", EACCES});
        break;
    case Tree::Fifo:
        WriteFile(src + "/afile", Pattern(500, 8));
        EXPECT_EQ(::mkfifo((src + "/pipe").c_str(), 0644), 0);
        break;
    }
}

bool WritesNoByte(Tree tree) { return tree == Tree::Empty || tree == Tree::LinkOnly; }

long ExpectedResult(Tree tree, Setup setup) {
    switch (tree) {
    case Tree::Missing:
    case Tree::Unreadable:
    case Tree::Fifo:
        return MSBackupManagerNew::kResultFailed;
    default:
        break;
    }
    switch (setup) {
    case Setup::AllGood: return MSBackupManagerNew::kResultSuccess;
    case Setup::NotWritableNo: return MSBackupManagerNew::kResultDestinationFailed;
    case Setup::NotWritableYes: return MSBackupManagerNew::kResultFailed;
    case Setup::FillingUp:  // the empty tree and a lone link write no byte
        return WritesNoByte(tree) ? MSBackupManagerNew::kResultSuccess : MSBackupManagerNew::kResultDestinationFailed;
    }
    return -1;
}

// How many times the second destination is reported failed.
std::size_t ExpectedFailures(Tree tree, Setup setup) {
    if (setup == Setup::AllGood || tree == Tree::Missing) return 0;
    if (setup == Setup::FillingUp && WritesNoByte(tree)) return 0;
    return 1;
}

// The link a tree holds (copied as a link), or none.
const char* LinkOf(Tree tree) {
    switch (tree) {
    case Tree::LinkToFile:
    case Tree::LinkOnly: return "link";
    case Tree::LinkToFolder: return "dirlink";
    default: return nullptr;
    }
}

std::string ReadLink(const std::string& path) {
    std::string text(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    text.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return text;
}

struct Row {
    Tree tree;
    Setup setup;
    bool verify;
};

std::vector<Row> AllRows() {
    std::vector<Row> rows;
    for (Tree tree : {Tree::Empty, Tree::Missing, Tree::Nested, Tree::Hidden, Tree::LinkToFile, Tree::LinkOnly,
                      Tree::LinkToFolder, Tree::Unreadable, Tree::Fifo}) {
        for (Setup setup : {Setup::AllGood, Setup::NotWritableNo, Setup::NotWritableYes, Setup::FillingUp}) {
            for (bool verify : {false, true}) rows.push_back({tree, setup, verify});
        }
    }
    return rows;
}

class BackupTableTest : public testing::TestWithParam<Row> {};

TEST_P(BackupTableTest, ResultContentsProgressAndDelegateCalls) {
    const Row row = GetParam();
    TempFolder root;
    MSFaultyFileOps ops;
    MakeTree(row.tree, root, ops);
    const std::string src = root / "src";
    const std::string good = root / "dst1";
    const std::string bad = root / "out/dst2";  // its parents do not exist yet either
    switch (row.setup) {
    case Setup::AllGood:
        break;
    case Setup::NotWritableNo:
    case Setup::NotWritableYes:
        ops.AddFault(MSFileFault{MSFileOp::Mkdir, "/out/dst2", EACCES});
        break;
    case Setup::FillingUp: {
        MSFileFault full{MSFileOp::Write, "/out/dst2/"};
        full.budget = 100;  // a short write, then ENOSPC
        ops.AddFault(full);
        break;
    }
    }

    const auto manager = MSBackupManagerNew::initWithSourceDirectory(src, {good, bad}, row.verify, ops);
    const Outcome outcome = Backup(manager, row.setup == Setup::NotWritableYes);
    if (row.tree == Tree::Unreadable) ::chmod((src + "/sub").c_str(), 0755);

    const long expected = ExpectedResult(row.tree, row.setup);
    EXPECT_EQ(outcome.result, expected);
    EXPECT_EQ(outcome.results, 1);
    EXPECT_FALSE(outcome.incrementAfterResult);
    EXPECT_EQ(outcome.failed.size(), ExpectedFailures(row.tree, row.setup));
    for (const std::string& target : outcome.failed) EXPECT_EQ(target, bad);
    // Every failure is explained: one reason per failed destination, one for a failed source
    // (which a destination failure that fails the whole backup may come before).
    const bool sourceFailed = row.tree == Tree::Missing || row.tree == Tree::Unreadable || row.tree == Tree::Fifo;
    const std::size_t reasons = ExpectedFailures(row.tree, row.setup) + (sourceFailed ? 1 : 0);
    if (sourceFailed && row.setup == Setup::NotWritableYes) {
        EXPECT_GE(outcome.reasons.size(), reasons - 1) << outcome.Reasons();
        EXPECT_LE(outcome.reasons.size(), reasons) << outcome.Reasons();
    } else {
        EXPECT_EQ(outcome.reasons.size(), reasons) << outcome.Reasons();
    }

    if (expected == MSBackupManagerNew::kResultSuccess || expected == MSBackupManagerNew::kResultDestinationFailed) {
        EXPECT_EQ(outcome.sum, row.verify ? 200.0 : 100.0);  // exactly
        EXPECT_EQ(DiffTrees(src, good), 0);
        EXPECT_EQ(Md5Listing(src), Md5Listing(good));
        if (const char* link = LinkOf(row.tree)) {  // the link itself, not what it points to
            struct stat status {};
            ASSERT_EQ(::lstat((good + "/" + link).c_str(), &status), 0);
            EXPECT_TRUE(S_ISLNK(status.st_mode));
            EXPECT_EQ(ReadLink(good + "/" + link), ReadLink(src + "/" + link));
        }
        if (expected == MSBackupManagerNew::kResultSuccess) {
            EXPECT_EQ(DiffTrees(src, bad), 0);
            EXPECT_EQ(Md5Listing(src), Md5Listing(bad));
        } else if (!WritesNoByte(row.tree)) {
            EXPECT_NE(Md5Listing(src), Md5Listing(bad));
            EXPECT_EQ(backuptest::PartialFiles(src, bad), "");
        }
    } else {
        EXPECT_LE(outcome.sum, row.verify ? 200.0 : 100.0);
        // A failed backup keeps what was written.
        if (row.tree != Tree::Missing) {
            EXPECT_TRUE(Exists(good));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TreesDestinationsVerify, BackupTableTest, testing::ValuesIn(AllRows()),
                         [](const testing::TestParamInfo<Row>& p) {
                             return std::string(Name(p.param.tree)) + "_" + Name(p.param.setup) +
                                    (p.param.verify ? "_Verify" : "_NoVerify");
                         });

// ---- flushing: files are flushed and closed behind the writes, a bounded number at a time

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// More files than a queue may have waiting for their flush: a flush that fails late fails its
// destination only, after every earlier file was closed, and no descriptor is left open.
TEST(BackupFlushTest, ALateFailingFlushFailsItsDestinationAndLeavesNothingOpen) {
    TempFolder root;
    const std::string src = root / "src";
    for (unsigned i = 0; i < 3 * 64; ++i) WriteFile(src + "/f/" + std::to_string(1000 + i) + ".jpg", Pattern(700 + i, i));
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "no verify");
        const std::string good = root / (verify ? "good-v" : "good"), bad = root / (verify ? "bad-v" : "bad");
        MSFaultyFileOps ops;
        ops.AddFault(MSFileFault{MSFileOp::Fdatasync, (verify ? "/bad-v/f/1150" : "/bad/f/1150"), EIO});
        const std::size_t before = OpenDescriptors();
        const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {good, bad}, verify, ops));
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultDestinationFailed);
        EXPECT_EQ(outcome.failed, std::vector<std::string>{bad});
        EXPECT_EQ(DiffTrees(src, good), 0);
        EXPECT_EQ(Md5Listing(src), Md5Listing(good));
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

// ---- a destination on a real file system that fills up

// A small ext4 mounted from an image file, unmounted at the end; skipped where the machine
// cannot make or mount one (not root, no mkfs.ext4, no loop device).
backuptest::ScopedMount SmallExt4(const std::string& folder, const char* size) {
    const std::string image = folder + "/small.img", mount = folder + "/small";
    return {mount,
            "PATH=\"$PATH:/usr/sbin:/sbin\"; truncate -s " + std::string(size) + " " + Quoted(image) +
                " && mkfs.ext4 -q -F -m 0 " + Quoted(image) + " >/dev/null 2>&1 && mkdir -p " + Quoted(mount) +
                " && mount -o loop " + Quoted(image) + " " + Quoted(mount) + " >/dev/null 2>&1",
            "no small ext4 could be made and mounted here"};
}

// The kernel's own ENOSPC, wherever it surfaces (a write or the flush), fails that destination
// alone; the other destination gets the whole, verified copy.
TEST(BackupFillingUpTest, ADestinationOnAFullExt4FailsAlone) {
    TempFolder root;
    const backuptest::ScopedMount small = SmallExt4(root.path(), "2M");
    if (!small.skipReason().empty()) GTEST_SKIP() << small.skipReason();
    const std::string src = root / "src";
    WriteFile(src + "/clip.bin", Pattern(3 * 1048576 + 5, 21));
    WriteFile(src + "/meta/clip.xml", Pattern(900, 22));
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "no verify");
        const std::string good = root / (verify ? "good-v" : "good");
        const std::string full = small.mountPoint() + (verify ? "/dst-v" : "/dst");
        const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {good, full}, verify));
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultDestinationFailed);
        EXPECT_EQ(outcome.failed, std::vector<std::string>{full});
        EXPECT_EQ(outcome.sum, verify ? 200.0 : 100.0);
        EXPECT_EQ(DiffTrees(src, good), 0);
        EXPECT_EQ(Md5Listing(src), Md5Listing(good));
        backuptest::Run("rm -rf " + Quoted(full));
    }
}

// A 1 MiB tmpfs, unmounted at the end; skipped where it cannot be mounted (not root).
backuptest::ScopedMount SmallTmpfs(const std::string& folder) {
    const std::string mount = folder + "/tmpfs";
    return {mount, "mkdir -p " + Quoted(mount) + " && mount -t tmpfs -o size=1m tmpfs " + Quoted(mount) + " >/dev/null 2>&1",
            "no tmpfs could be mounted here"};
}

// The file that does not fit is removed, never left cut short to pass for a copy, and the
// reason names it; what fitted before it stays whole.
TEST(BackupFillingUpTest, AFullDestinationKeepsNoPartialFile) {
    TempFolder root;
    const backuptest::ScopedMount small = SmallTmpfs(root.path());
    if (!small.skipReason().empty()) GTEST_SKIP() << small.skipReason();
    const std::string src = root / "src";
    WriteFile(src + "/a-small.txt", Pattern(20000, 41));
    WriteFile(src + "/big.bin", Pattern(3 * 1048576 + 5, 42));
    WriteFile(src + "/z-after.txt", Pattern(300, 43));
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "no verify");
        const std::string good = root / (verify ? "good-v" : "good");
        const std::string full = small.mountPoint() + (verify ? "/dst-v" : "/dst");
        const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {good, full}, verify));
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultDestinationFailed);
        EXPECT_EQ(outcome.failed, std::vector<std::string>{full});
        ASSERT_EQ(outcome.reasons.size(), 1u);
        EXPECT_EQ(outcome.reasons[0], full + " | " + full + "/big.bin: no space left on device");
        EXPECT_FALSE(Exists(full + "/big.bin"));
        EXPECT_EQ(Listing(full), "./a-small.txt\n");
        EXPECT_EQ(backuptest::PartialFiles(src, full), "");
        EXPECT_EQ(DiffTrees(src, good), 0);
        backuptest::Run("rm -rf " + Quoted(full));
    }
}

// ---- faults of single file operations, on a small nested tree with two destinations

void MakeSmallTree(const std::string& src) {
    WriteFile(src + "/top.bin", Pattern(1048576 + 777, 11));
    WriteFile(src + "/a/b.txt", Pattern(1000, 12));
    WriteFile(src + "/a/c/d.txt", Pattern(10, 13));
}

struct FaultRow {
    const char* name;
    MSFileFault fault;
    bool verify;
    long result;
    bool firstDestinationFailed;  // dst1 is reported failed (once)
    bool firstDestinationComplete;
};

MSFileFault Fault(MSFileOp op, const char* path, int error, std::size_t maxBytes = SIZE_MAX) {
    MSFileFault fault{op, path, error};
    fault.maxBytes = maxBytes;
    return fault;
}

class BackupFaultTest : public testing::TestWithParam<FaultRow> {};

TEST_P(BackupFaultTest, FailsOnlyWhatTheFaultReaches) {
    const FaultRow& row = GetParam();
    TempFolder root;
    const std::string src = root / "src", dst1 = root / "dst1", dst2 = root / "dst2";
    MakeSmallTree(src);
    MSFaultyFileOps ops;
    MSFileFault fault = row.fault;
    if (fault.pathContains == "@remove-dst1") {  // the destination disappears mid-copy
        fault.pathContains = "/dst1/a/b.txt";
        fault.before = [dst1](const std::string&) { std::filesystem::remove_all(dst1); };
    }
    ops.AddFault(fault);

    const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {dst1, dst2}, row.verify, ops));
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.failed, row.firstDestinationFailed ? std::vector<std::string>{dst1} : std::vector<std::string>{});
    if (row.result != MSBackupManagerNew::kResultFailed) {
        EXPECT_EQ(DiffTrees(src, dst2), 0);
        EXPECT_EQ(outcome.sum, row.verify ? 200.0 : 100.0);
    }
    EXPECT_EQ(DiffTrees(src, dst1) == 0, row.firstDestinationComplete);
    // Whatever failed, no file is left cut short or damaged: what is there is whole.
    EXPECT_EQ(backuptest::PartialFiles(src, dst1), "");
    if (row.firstDestinationFailed) {
        ASSERT_EQ(outcome.reasons.size(), 1u) << outcome.Reasons();
        EXPECT_EQ(outcome.reasons[0].rfind(dst1 + " | " + dst1, 0), 0u) << outcome.Reasons();
    }
}

const FaultRow kFaultRows[] = {
    // Short writes are continued until the chunk is written.
    {"ShortWrites", Fault(MSFileOp::Write, "/dst1/", 0, 1000), true, 1, false, true},
    {"WriteEio", Fault(MSFileOp::Write, "/dst1/top.bin", EIO), false, 2, true, false},
    {"WriteEnospcAfterShortWrite", [] { MSFileFault f{MSFileOp::Write, "/dst1/"}; f.budget = 5000; return f; }(), true, 2, true, false},
    {"SourceReadEio", Fault(MSFileOp::Read, "/src/a/b.txt", EIO), false, 3, false, false},
    // A file whose flush or close fails may not be on the medium whole: it is removed.
    {"CloseFails", Fault(MSFileOp::Close, "/dst1/top.bin", EIO), false, 2, true, false},
    {"FlushFails", Fault(MSFileOp::Fdatasync, "/dst1/top.bin", EIO), false, 2, true, false},
    {"DestinationOpenFails", Fault(MSFileOp::Open, "/dst1/a/b.txt", EACCES), false, 2, true, false},
    {"DestinationDisappears", Fault(MSFileOp::Open, "@remove-dst1", 0), false, 2, true, false},
    {"TimesCannotBeSet", Fault(MSFileOp::Utimens, "/dst1/top.bin", EIO), false, 2, true, true},
    // FAT and exFAT keep no permission bits: not a failure.
    {"PermissionsRefusedEperm", Fault(MSFileOp::Fchmod, "/dst1/", EPERM), true, 1, false, true},
    {"PermissionsRefusedEnotsup", Fault(MSFileOp::Fchmod, "/dst1/", ENOTSUP), true, 1, false, true},
    {"PermissionsFailEio", Fault(MSFileOp::Fchmod, "/dst1/top.bin", EIO), false, 2, true, true},
    {"VerifyReadEio", Fault(MSFileOp::Read, "/dst1/top.bin", EIO), true, 2, true, true},
    {"WalkErrorBelowSource", Fault(MSFileOp::ReadDirectory, "/src/a/c", EIO), false, 3, false, false},
    {"SourceAttributesUnreadable", [] { MSFileFault f{MSFileOp::Stat, "/src/a/b.txt", EIO}; return f; }(), false, 3, false, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, BackupFaultTest, testing::ValuesIn(kFaultRows),
                         [](const testing::TestParamInfo<FaultRow>& p) { return std::string(p.param.name); });

// ---- verification reads the copy back

TEST(BackupVerifyTest, ADamagedOrMissingCopyFailsItsDestinationOnly) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dst1)> damage;
    };
    const Case cases[] = {
        {"corrupted", [](const std::string& dst1) {
             const int fd = ::open((dst1 + "/top.bin").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "X", 1, 4096), 1);
             ::close(fd);
         }},
        {"deleted", [](const std::string& dst1) { ASSERT_EQ(::unlink((dst1 + "/top.bin").c_str()), 0); }},
        {"folder removed", [](const std::string& dst1) { std::filesystem::remove_all(dst1 + "/a/c"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const std::string src = root / "src", dst1 = root / "dst1", dst2 = root / "dst2";
        MakeSmallTree(src);
        MSFaultyFileOps ops;
        // Between the copy and the verification: the verification's first read of a file.
        MSFileFault hook{MSFileOp::Fadvise, "/dst1/a/b.txt"};
        hook.times = 1;
        hook.before = [&](const std::string&) { c.damage(dst1); };
        ops.AddFault(hook);
        const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {dst1, dst2}, true, ops));
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultDestinationFailed);
        EXPECT_EQ(outcome.failed, std::vector<std::string>{dst1});
        EXPECT_EQ(outcome.sum, 200.0);
        EXPECT_EQ(DiffTrees(src, dst2), 0);
    }
}

// The verification reads each copy past the page cache; where the file system refuses that
// (EINVAL at the open or at the first read) it reads the copy the ordinary way and still
// compares every byte: a good copy verifies, a damaged one fails its destination.
TEST(BackupVerifyTest, ACopyThatCannotBeReadPastTheCacheIsReadTheOrdinaryWay) {
    struct Case {
        const char* name;
        MSFileOp op;
        int skip;  // the copy's own open of the file passes
        bool damage;
    };
    const Case cases[] = {
        {"refused at the open", MSFileOp::Open, 1, false},
        {"refused at the first read", MSFileOp::Read, 0, false},
        {"refused at the open, copy damaged", MSFileOp::Open, 1, true},
        {"refused at the first read, copy damaged", MSFileOp::Read, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const std::string src = root / "src", dst1 = root / "dst1", dst2 = root / "dst2";
        MakeSmallTree(src);
        MSFaultyFileOps ops;
        MSFileFault refuse{c.op, "/dst1/top.bin", EINVAL};
        refuse.skip = c.skip;
        refuse.times = 1;
        ops.AddFault(refuse);
        MSFileFault hook{MSFileOp::Fadvise, "/dst1/top.bin"};
        hook.times = 1;
        hook.before = [&](const std::string&) {
            if (!c.damage) return;
            const int fd = ::open((dst1 + "/top.bin").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "X", 1, 1048576 + 100), 1);
            ::close(fd);
        };
        ops.AddFault(hook);
        const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {dst1, dst2}, true, ops));
        EXPECT_EQ(ops.Applied(0), 1);
        EXPECT_EQ(outcome.sum, 200.0);
        EXPECT_EQ(DiffTrees(src, dst2), 0);
        if (c.damage) {
            EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultDestinationFailed);
            EXPECT_EQ(outcome.failed, std::vector<std::string>{dst1});
        } else {
            EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultSuccess) << outcome.Reasons();
            EXPECT_EQ(DiffTrees(src, dst1), 0);
        }
    }
}

TEST(BackupVerifyTest, HiddenEntriesAreCopiedButNotVerified) {
    TempFolder root;
    const std::string src = root / "src", dst = root / "dst";
    WriteFile(src + "/.meta/x", "x");
    WriteFile(src + "/clip.bin", "clip");
    MSFaultyFileOps ops;
    MSFileFault hook{MSFileOp::Fadvise, "/dst/clip.bin"};
    hook.before = [&](const std::string&) { WriteFile(dst + "/.meta/x", "changed"); };
    ops.AddFault(hook);
    const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {dst}, true, ops));
    EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultSuccess);
    EXPECT_EQ(ops.Applied(0), 1);
}

// ---- the copy's attributes

TEST(BackupAttributesTest, TimesAndPermissionBitsAreCopied) {
    TempFolder root;
    const std::string src = root / "src", dst = root / "dst";
    WriteFile(src + "/f", "data");
    ::chmod((src + "/f").c_str(), 0640);
    const struct timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/f").c_str(), times, 0), 0);
    const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {dst}, false));
    ASSERT_EQ(outcome.result, MSBackupManagerNew::kResultSuccess);
    struct stat copy {};
    ASSERT_EQ(::stat((dst + "/f").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
    EXPECT_EQ(copy.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(copy.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(backuptest::Run("stat -c %Y " + backuptest::Quoted(dst + "/f")).output, "1200000000\n");
}

// ---- cancel

struct CancelFixture {
    TempFolder root;
    std::string src = root / "src", dst1 = root / "dst1", dst2 = root / "dst2";
    MSFaultyFileOps ops;
    std::shared_ptr<MSBackupManagerNew> manager;

    explicit CancelFixture(bool verify) {
        MakeSmallTree(src);
        manager = MSBackupManagerNew::initWithSourceDirectory(src, {dst1, dst2}, verify, ops);
    }
    // Cancels from inside the first matching call.
    void CancelAt(MSFileOp op, const char* path) {
        MSFileFault hook{op, path};
        hook.times = 1;
        std::weak_ptr<MSBackupManagerNew> weak = manager;
        hook.before = [weak](const std::string&) {
            if (auto strong = weak.lock()) strong->cancel();
        };
        ops.AddFault(hook);
    }
};

TEST(BackupCancelTest, DuringCopyOrVerificationRemovesTheDestinationsAndEndsWithZero) {
    struct Case {
        const char* name;
        MSFileOp op;
        const char* path;
        bool verify;
    };
    const Case cases[] = {
        {"copy: first chunk written", MSFileOp::Write, "/dst1/top.bin", false},
        {"copy: source read", MSFileOp::Read, "/src/a/b.txt", true},
        {"verification", MSFileOp::Fadvise, "/dst2/a/b.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CancelFixture f(c.verify);
        f.CancelAt(c.op, c.path);
        const Outcome outcome = Backup(f.manager);
        EXPECT_EQ(f.ops.Applied(0), 1);
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultCancelled);
        EXPECT_EQ(outcome.results, 1);
        EXPECT_TRUE(outcome.failed.empty());
        EXPECT_FALSE(Exists(f.dst1));
        EXPECT_FALSE(Exists(f.dst2));
        EXPECT_TRUE(Exists(f.src + "/top.bin"));
    }
}

TEST(BackupCancelTest, AfterTheResultNothingIsRemoved) {
    CancelFixture f(true);
    const Outcome outcome = Backup(f.manager);
    ASSERT_EQ(outcome.result, MSBackupManagerNew::kResultSuccess);
    f.manager->cancel();
    EXPECT_EQ(DiffTrees(f.src, f.dst1), 0);
    EXPECT_EQ(DiffTrees(f.src, f.dst2), 0);
}

TEST(BackupCancelTest, ACancelledManagerStartedAgainEndsAtOnceWithZero) {
    CancelFixture f(false);
    f.manager->cancel();
    const Outcome outcome = Backup(f.manager);
    EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultCancelled);
    EXPECT_EQ(outcome.sum, 0.0);
    EXPECT_FALSE(Exists(f.dst1));
}

// ---- what a backup never touches: what the destinations held, links, the source itself

// A cancel removes the files and folders this backup made, in a destination that held files
// before (one of its folders also in the source) and in one it made with the folders above it;
// what was there before stays, whole.
TEST(BackupCancelTest, RemovesOnlyWhatTheBackupMade) {
    struct Case {
        const char* name;
        MSFileOp op;
        const char* path;
        bool verify;
    };
    const Case cases[] = {
        {"copy: the last file's first chunk", MSFileOp::Write, "/dst1/top.bin", false},
        {"verification", MSFileOp::Fadvise, "/dst2/a/b.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const std::string src = root / "src", dst1 = root / "dst1", dst2 = root / "new/deeper/dst2";
        MakeSmallTree(src);
        WriteFile(dst1 + "/old/keep.txt", Pattern(3000, 31));
        WriteFile(dst1 + "/a/mine.txt", Pattern(200, 32));
        const auto files = [&] {  // the files there, their sizes, times and digests
            return backuptest::Run("cd " + Quoted(dst1) + " && find . -type f -printf '%p %s %T@\\n' | sort").output +
                   Md5Listing(dst1);
        };
        const std::string before = files();
        MSFaultyFileOps ops;
        const auto manager = MSBackupManagerNew::initWithSourceDirectory(src, {dst1, dst2}, c.verify, ops);
        MSFileFault hook{c.op, c.path};
        hook.times = 1;
        std::weak_ptr<MSBackupManagerNew> weak = manager;
        hook.before = [weak](const std::string&) {
            if (auto strong = weak.lock()) strong->cancel();
        };
        ops.AddFault(hook);
        const Outcome outcome = Backup(manager);
        EXPECT_EQ(ops.Applied(0), 1);
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultCancelled);
        EXPECT_EQ(Listing(dst1), "./a\n./a/mine.txt\n./old\n./old/keep.txt\n");
        EXPECT_EQ(files(), before);
        EXPECT_FALSE(Exists(root / "new")) << "the folders made above a destination go too";
    }
}

// A link planted in a destination, where the source has an entry, is never followed: that
// destination fails with the reason, the link stays, and nothing outside the destination
// changes; the other destination is copied whole. An entry that exists is never overwritten,
// not even through a hard link.
TEST(BackupSafetyTest, APlantedDestinationLinkIsRefusedAndNothingOutsideChanges) {
    struct Case {
        const char* name;
        const char* planted;  // below dst1
        std::function<int(const std::string& outside, const std::string& planted)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"a link to an outside folder for a folder", "a",
         [](const std::string& outside, const std::string& at) { return ::symlink(outside.c_str(), at.c_str()); },
         "a symbolic link in the destination"},
        {"a link to an outside file for a file", "top.bin",
         [](const std::string& outside, const std::string& at) {
             return ::symlink((outside + "/secret.txt").c_str(), at.c_str());
         },
         "a symbolic link in the destination"},
        {"a dangling link for a file", "top.bin",
         [](const std::string& outside, const std::string& at) {
             return ::symlink((outside + "/made-through-the-link").c_str(), at.c_str());
         },
         "a symbolic link in the destination"},
        {"a link to an outside folder deep down", "a/c",
         [](const std::string& outside, const std::string& at) {
             std::filesystem::create_directories(std::filesystem::path(at).parent_path());
             return ::symlink(outside.c_str(), at.c_str());
         },
         "a symbolic link in the destination"},
        {"a hard link to an outside file for a file", "a/b.txt",
         [](const std::string& outside, const std::string& at) {
             std::filesystem::create_directories(std::filesystem::path(at).parent_path());
             return ::link((outside + "/secret.txt").c_str(), at.c_str());
         },
         "exists in the destination already"},
    };
    for (const Case& c : cases) {
        for (bool verify : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (verify ? ", verify" : ""));
            TempFolder root;
            const std::string src = root / "src", dst1 = root / "dst1", dst2 = root / "dst2", outside = root / "outside";
            MakeSmallTree(src);
            WriteFile(outside + "/secret.txt", "secret\n");
            WriteFile(outside + "/c/d.txt", "outside's own\n");
            std::filesystem::create_directories(dst1);
            ASSERT_EQ(c.plant(outside, dst1 + "/" + c.planted), 0);
            const std::string outsideBefore = Snapshot(outside);
            struct stat planted {};
            ASSERT_EQ(::lstat((dst1 + "/" + c.planted).c_str(), &planted), 0);

            const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {dst1, dst2}, verify));
            EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultDestinationFailed);
            EXPECT_EQ(outcome.failed, std::vector<std::string>{dst1});
            ASSERT_EQ(outcome.reasons.size(), 1u);
            EXPECT_TRUE(Contains(outcome.reasons[0], dst1 + "/" + c.planted + ": " + c.reason)) << outcome.Reasons();
            EXPECT_EQ(Snapshot(outside), outsideBefore);
            struct stat after {};
            ASSERT_EQ(::lstat((dst1 + "/" + c.planted).c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, planted.st_ino);
            EXPECT_EQ(DiffTrees(src, dst2), 0);
            // Only the planted entry may differ from the source: it was there before.
            EXPECT_EQ(backuptest::PartialFiles(src, dst1), S_ISREG(planted.st_mode) ? "./" + std::string(c.planted) + "\n" : "");
        }
    }
}

// The destination changing under the backup: a folder it made swapped for a link to an outside
// folder before a file goes into it is not followed (the file is not made outside), and an entry
// it made that the user replaced by a file of their own before a cancel is left alone by the
// cancel, with the folders that hold it.
TEST(BackupSafetyTest, ADestinationChangedDuringTheBackupIsNeitherFollowedNorRemoved) {
    TempFolder root;
    const std::string src = root / "src", dst1 = root / "dst1", dst2 = root / "dst2", outside = root / "outside";
    MakeSmallTree(src);
    WriteFile(outside + "/secret.txt", "secret\n");
    {
        SCOPED_TRACE("a made folder swapped for a link");
        const std::string outsideBefore = Snapshot(outside);
        MSFaultyFileOps ops;
        // Before the first open of dst1/a: after its folder was made, before b.txt goes into it.
        MSFileFault swap{MSFileOp::Open, "/dst1/a"};
        swap.times = 1;
        swap.before = [&](const std::string&) {
            ASSERT_EQ(::rename((dst1 + "/a").c_str(), (dst1 + "/a-moved").c_str()), 0);
            ASSERT_EQ(::symlink(outside.c_str(), (dst1 + "/a").c_str()), 0);
        };
        ops.AddFault(swap);
        const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {dst1, dst2}, false, ops));
        EXPECT_EQ(ops.Applied(0), 1);
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultDestinationFailed);
        EXPECT_EQ(outcome.failed, std::vector<std::string>{dst1});
        ASSERT_EQ(outcome.reasons.size(), 1u);
        EXPECT_TRUE(Contains(outcome.reasons[0], dst1 + "/a: a symbolic link in the destination")) << outcome.Reasons();
        EXPECT_EQ(Snapshot(outside), outsideBefore);
        EXPECT_EQ(DiffTrees(src, dst2), 0);
        std::filesystem::remove_all(dst1);
        std::filesystem::remove_all(dst2);
    }
    {
        SCOPED_TRACE("a made file replaced by the user's, then a cancel");
        const std::string users = Pattern(777, 55);
        MSFaultyFileOps ops;
        const auto manager = MSBackupManagerNew::initWithSourceDirectory(src, {dst1, dst2}, false, ops);
        // At the last file's first chunk: a/b.txt was made; the user's own file takes its name
        // (written beside it first, so that it is another inode), then the cancel.
        MSFileFault hook{MSFileOp::Write, "/dst1/top.bin"};
        hook.times = 1;
        std::weak_ptr<MSBackupManagerNew> weak = manager;
        hook.before = [&, weak](const std::string&) {
            WriteFile(dst1 + "/a/users.txt", users);
            ASSERT_EQ(::rename((dst1 + "/a/users.txt").c_str(), (dst1 + "/a/b.txt").c_str()), 0);
            if (auto strong = weak.lock()) strong->cancel();
        };
        ops.AddFault(hook);
        const Outcome outcome = Backup(manager);
        EXPECT_EQ(ops.Applied(0), 1);
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultCancelled);
        EXPECT_EQ(Listing(dst1), "./a\n./a/b.txt\n");
        std::ifstream kept(dst1 + "/a/b.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), users);
        EXPECT_FALSE(Exists(dst2));
    }
}

// Links in the source are copied as the links they are, whatever they point to (a file outside
// the source, a file of the system, a folder, nothing): no byte of a target is read or copied.
TEST(BackupSafetyTest, SourceLinksAreCopiedAsLinks) {
    TempFolder root;
    const std::string src = root / "src", dst = root / "dst", outside = root / "outside";
    WriteFile(outside + "/secret.txt", "secret\n");
    WriteFile(src + "/inner/file.txt", Pattern(5000, 33));
    const std::pair<const char*, std::string> links[] = {
        {"to-secret", "../outside/secret.txt"},
        {"environment", "/proc/self/environ"},
        {"to-folder", "inner"},
        {"dangling", "no/such/entry"},
        {"inner/absolute", outside},
    };
    for (const auto& [name, target] : links) ASSERT_EQ(::symlink(target.c_str(), (src + "/" + name).c_str()), 0);
    const struct timespec times[2] = {{1100000000, 0}, {1300000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/to-secret").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "no verify");
        const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, {dst}, verify));
        EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultSuccess) << outcome.Reasons();
        EXPECT_EQ(outcome.sum, verify ? 200.0 : 100.0);
        for (const auto& [name, target] : links) {
            struct stat status {};
            ASSERT_EQ(::lstat((dst + "/" + name).c_str(), &status), 0) << name;
            EXPECT_TRUE(S_ISLNK(status.st_mode)) << name;
            EXPECT_EQ(ReadLink(dst + "/" + name), target) << name;
        }
        struct stat copy {};
        ASSERT_EQ(::lstat((dst + "/to-secret").c_str(), &copy), 0);
        EXPECT_EQ(copy.st_mtim.tv_sec, 1300000000);
        EXPECT_EQ(backuptest::Run("cd " + Quoted(dst) + " && find . -type f").output, "./inner/file.txt\n");
        EXPECT_EQ(backuptest::PartialFiles(src, dst), "");
        std::filesystem::remove_all(dst);
    }
    // The size counted for the progress is the regular files' alone.
    EXPECT_EQ(MSBackupManagerNew::calcFileSiz(HXB::DefaultFileOps(), src), 5000u);
}

// A destination that is the source folder (however spelt), lies inside it or holds it fails the
// backup before anything is written anywhere: the source is unchanged and the other
// destination is not even made.
TEST(BackupSafetyTest, SameOrNestedFoldersAreRefusedBeforeAnythingIsWritten) {
    TempFolder root;
    const std::string outer = root / "outer", src = outer + "/src", good = root / "good";
    MakeSmallTree(src);
    ASSERT_EQ(::symlink("outer/src", (root / "alias").c_str()), 0);
    const std::string before = Snapshot(outer);

    struct Case {
        std::string destination;
        const char* reason;
    };
    std::vector<Case> cases = {
        {src, "the destination is the source folder"},
        {src + "/.", "the destination is the source folder"},
        {root / "outer/../outer/src/", "the destination is the source folder"},
        {root / "alias", "the destination is the source folder"},
        {src + "/backup", "the destination lies inside the source folder"},
        {src + "/a/c", "the destination lies inside the source folder"},
        {root / "alias/new/deeper", "the destination lies inside the source folder"},
        // A folder to be made, then left by "..": the path leads back into the source.
        {root / "made/../outer/src", "the destination is the source folder"},
        {root / "made/../outer/src/new", "the destination lies inside the source folder"},
        {root / "made/deeper/../../outer", "the source folder lies inside the destination"},
        {outer, "the source folder lies inside the destination"},
        {root.path(), "the source folder lies inside the destination"},
    };
    // The source seen through a bind mount: the same folder under another path (unmounted
    // however the test ends).
    const std::string bind = root / "bind";
    const backuptest::ScopedMount bound(bind,
                                        "mkdir " + Quoted(bind) + " && mount --bind " + Quoted(src) + " " + Quoted(bind) +
                                            " >/dev/null 2>&1",
                                        "no bind mount could be made here");
    if (bound.mounted()) {
        cases.push_back({bind, "the destination is the source folder"});
        cases.push_back({bind + "/copy", "the destination lies inside the source folder"});
    }
    for (const Case& c : cases) {
        for (bool destinationFirst : {false, true}) {
            SCOPED_TRACE(c.destination + (destinationFirst ? " (first)" : " (second)"));
            const std::vector<std::string> destinations =
                destinationFirst ? std::vector<std::string>{c.destination, good} : std::vector<std::string>{good, c.destination};
            const Outcome outcome = Backup(MSBackupManagerNew::initWithSourceDirectory(src, destinations, true));
            EXPECT_EQ(outcome.result, MSBackupManagerNew::kResultFailed);
            EXPECT_TRUE(outcome.failed.empty());
            ASSERT_EQ(outcome.reasons.size(), 1u);
            EXPECT_TRUE(Contains(outcome.reasons[0], c.reason)) << outcome.Reasons();
            EXPECT_EQ(Snapshot(outer), before);
            EXPECT_FALSE(Exists(good));
            EXPECT_FALSE(Exists(root / "made"));
        }
    }
    if (!bound.mounted()) std::printf("(the bind-mounted source was not tried: %s)\n", bound.skipReason().c_str());
}

// ---- lifetime and delivery

TEST(BackupLifetimeTest, TheManagerLivesUntilItsThreadEndsAndReportsOnTheDispatcher) {
    TempFolder root;
    const std::string src = root / "src", dst = root / "dst";
    MakeSmallTree(src);
    WaitingDispatcher dispatcher;
    auto delegate = std::make_shared<RecordingDelegate>();
    {
        auto manager = MSBackupManagerNew::initWithSourceDirectory(src, {dst}, true);
        manager->backupWithDelegate(delegate, dispatcher);
    }  // released at once; the backup goes on
    ASSERT_TRUE(dispatcher.RunUntil([&] { return delegate->results != 0; }));
    EXPECT_EQ(delegate->result, MSBackupManagerNew::kResultSuccess);
    EXPECT_EQ(delegate->sum, 200.0);
    EXPECT_GT(delegate->increments, 2);  // one per chunk written and entry verified, at most
    EXPECT_EQ(dispatcher.Pending(), 0u);
    EXPECT_EQ(DiffTrees(src, dst), 0);
}

TEST(BackupLifetimeTest, AStartWhileTheBackupRunsIsRefused) {
    TempFolder root;
    const std::string src = root / "src";
    MakeSmallTree(src);
    MSFaultyFileOps ops;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    MSFileFault hold{MSFileOp::Read, "/src/"};
    hold.times = 1;
    hold.before = [released](const std::string&) { released.wait(); };  // the backup waits here
    ops.AddFault(hold);
    const auto manager = MSBackupManagerNew::initWithSourceDirectory(src, {root / "dst"}, false, ops);
    WaitingDispatcher dispatcher;
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    EXPECT_TRUE(manager->backupWithDelegate(first, dispatcher));
    EXPECT_FALSE(manager->backupWithDelegate(second, dispatcher));
    release.set_value();
    ASSERT_TRUE(dispatcher.RunUntil([&] { return first->results != 0; }));
    EXPECT_EQ(first->result, MSBackupManagerNew::kResultSuccess);
    EXPECT_EQ(second->results, 0);
    EXPECT_EQ(second->increments, 0);
}

// ---- MD5 (RFC 1321, appendix A.5)

TEST(MSMD5Test, RfcTestSuite) {
    const std::pair<std::string, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, digest] : vectors) EXPECT_EQ(HXB::MSMD5::Hex(HXB::MSMD5::Digest(input)), digest) << input;
    // Fed in pieces, and reused after Final.
    HXB::MSMD5 md5;
    md5.Update("message ", 8);
    md5.Update("digest", 6);
    EXPECT_EQ(HXB::MSMD5::Hex(md5.Final()), "f96b697d7cb7938d525a2f31aaf161d0");
    md5.Update("abc", 3);
    EXPECT_EQ(HXB::MSMD5::Hex(md5.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace

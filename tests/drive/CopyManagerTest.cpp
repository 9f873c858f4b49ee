// The asynchronous copy manager on temporary folders: what the copy holds (checked by diff and
// stat run as processes), the did-end message exactly once in every run, cancel and destruction
// while copying, file-operation faults in the middle of a copy, and starts that fail.
#include "drive/MSBackupManager.h"
#include "drive/MSDiskArbitration.h"
#include "drive/MSFileOps.h"

#include "platform/support/SimTestSupport.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using HXB::MSBackupManager;
namespace fs = std::filesystem;

// One MiB is 1,048,576 bytes, so big.bin's 6 MiB are 6,291,456 bytes. The sizes expected in the
// fault cases below count calls in MiB, which holds as long as the manager reads and writes
// big.bin in pieces of this size.
constexpr std::size_t kMiB = 1 << 20;

// Counts every message a manager sends.
struct Recorder : HXB::MSBackupManagerDelegate, HXB::MSBackupManagerDidEndDelegate {
    void backupManagerDidReachProgress(MSBackupManager&, double percent) override { progress.push_back(percent); }
    void backupManagerCopyingFile(MSBackupManager&, const std::string& path) override { items.push_back(path); }
    void backupManagerDidEnd(MSBackupManager&, long returnCode, void* contextInfo) override {
        codes.push_back(returnCode);
        contexts.push_back(contextInfo);
        if (onDidEnd) onDidEnd();
    }
    // The contexts are left out because that list grows together with codes; adding it would count
    // a did-end message twice.
    std::size_t total() const { return progress.size() + items.size() + codes.size(); }

    // No lock guards these lists, so messages have to arrive on the test's own thread, from
    // draining the dispatcher or from within a call to the manager.
    std::vector<double> progress;
    std::vector<std::string> items;
    std::vector<long> codes;
    std::vector<void*> contexts;
    std::function<void()> onDidEnd;
};

// Holds writes to paths containing a text until released; tells when the first one waits.
struct WriteGate {
    // The stored fault keeps a pointer to this gate. The gate therefore has to outlive any copy
    // that may still write to a matching path, which is why tests declare it before the manager.
    void Install(HXB::MSFaultyFileOps& files, const std::string& pathContains) {
        HXB::MSFileFault fault;
        fault.op = HXB::MSFileOp::Write;
        fault.pathContains = pathContains;
        fault.before = [this](const std::string&) {
            std::unique_lock<std::mutex> lock(mutex);
            waiting = true;
            changed.notify_all();
            // Waiting gives up the mutex, so WaitUntilHeld and Release can take it while the
            // worker is blocked. Once open is true, later writes to the same file pass without
            // stopping.
            changed.wait(lock, [this] { return open; });
        };
        files.AddFault(std::move(fault));
    }
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition also covers a write that was held before this call began. False means that
        // no matching write came within 30 seconds.
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return waiting; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the change cannot fall between the worker's check of open and
        // its sleep, where the wake-up would be lost. It is never set back: a gate holds a copy
        // once.
        open = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool open = false;
};

// The same seed gives the same bytes in each run, so a failing comparison can be repeated. The
// folder has to exist already, and size 0 makes an empty file.
void WriteFile(const std::string& path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before a copy can start reading it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the child's status; for diff and cmp, 0 means that no difference was found. The output
// is handed back for failure messages when the caller asks for it.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments, std::string* output = nullptr) {
    testsupport::ChildProcess child(program, arguments);
    const int status = child.finish();
    if (output) *output = child.output();
    return status;
}

// Mode bits and modification time in seconds, as stat(1) prints them.
std::string StatOf(const std::string& path) {
    std::string out;
    // A failure is recorded here but does not stop the caller, which still gets whatever text was
    // printed.
    EXPECT_EQ(RunProgram("/usr/bin/stat", {"-c", "%a %Y", path}, &out), 0) << out;
    return out;
}

// Each test gets a new source tree and an empty destination. Managers are locals of the tests, so
// they are gone before the fault layer and the dispatcher they use are destroyed.
class CopyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.file("Card");
        destination = dir.file("Backup");
        fs::create_directories(source + "/CLIP/sub");
        fs::create_directories(destination);
        WriteFile(source + "/a.txt", 1000, 1);
        WriteFile(source + "/CLIP/big.bin", 6 * kMiB, 2);
        // A file without bytes needs no write, yet it has to appear in the copy.
        WriteFile(source + "/CLIP/sub/empty", 0, 3);
        fs::create_directories(source + "/.hidden");
        WriteFile(source + "/.hidden/meta.xml", 300, 4);
        // The target is relative to CLIP and leads to Card/a.txt. A copy that followed the link
        // would leave a second regular file here.
        fs::create_symlink("../a.txt", source + "/CLIP/link");
        ::chmod((source + "/a.txt").c_str(), 0640);
        ::chmod((source + "/CLIP/sub").c_str(), 0750);
        // The first entry is the access time, the second the modification time. They differ so
        // that mixing them up shows in StatOf. The folder's time is set after its file was made,
        // since adding an entry changes a folder's modification time.
        const struct timespec old[2] = {{1000000000, 0}, {1100000000, 0}};
        ::utimensat(AT_FDCWD, (source + "/a.txt").c_str(), old, 0);
        ::utimensat(AT_FDCWD, (source + "/CLIP/sub").c_str(), old, 0);
    }

    // Without a name the copy is called after the source; an empty from means the fixture's Card.
    // The recorder in place at this moment becomes the progress delegate, so a test that wants a
    // new recorder has to replace it before calling this.
    std::unique_ptr<MSBackupManager> Manager(std::optional<std::string> name = std::nullopt,
                                             const std::string& from = "") {
        auto manager = std::make_unique<MSBackupManager>(from.empty() ? source : from, destination, std::move(name), files);
        manager->setRunLoop(dispatcher);
        manager->setDelegate(recorder);
        return manager;
    }

    // A started copy whose worker is held at its first write of big.bin.
    std::unique_ptr<MSBackupManager> StartHeldInBigFile(WriteGate& gate) {
        // Installed before the start, because the worker may reach big.bin before the starting
        // call has returned.
        gate.Install(files, "big.bin");
        auto manager = Manager();
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns a manager.
        EXPECT_TRUE(manager->backupAsyncWithDelegate(recorder.get(), nullptr));
        EXPECT_TRUE(gate.WaitUntilHeld());
        return manager;
    }

    // Drains the dispatcher until done answers true; bounded.
    bool DrainUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // Messages are delivered first, then done is asked, and the deadline comes last, so a
            // message that arrives at the last moment still counts.
            dispatcher.drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Answers at once if the recorder already holds a code. A second run therefore needs a new
    // recorder or a condition of its own.
    bool DrainUntilEnded() {
        return DrainUntil([this] { return !recorder->codes.empty(); });
    }

    // Declared first and so destroyed last: the folders stay until the other members are gone.
    platformtest::TempDir dir;
    std::string source;
    std::string destination;
    HXB::MSFaultyFileOps files;
    platform::QueueDispatcher dispatcher;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(CopyManagerTest, CopiesTheTreeWithModesAndTimesUnderTheGivenOrTheSourceName) {
    struct Case {
        std::optional<std::string> name;
        std::string target;
    };
    // Both copies go to the same destination. The second needs another name, or it would meet the
    // first copy as an existing target and end with 2.
    for (const Case& c : {Case{std::nullopt, "Card"}, Case{"Card copy", "Card copy"}}) {
        SCOPED_TRACE(c.target);
        recorder = std::make_shared<Recorder>();
        auto manager = Manager(c.name);
        // Its value plays no part; its address has to come back unchanged in the did-end message.
        int context = 0;
        ASSERT_TRUE(manager->backupAsyncWithDelegate(recorder.get(), &context));
        ASSERT_TRUE(DrainUntilEnded());
        EXPECT_EQ(recorder->codes, std::vector<long>{1});
        EXPECT_EQ(recorder->contexts, std::vector<void*>{&context});

        const std::string copy = destination + "/" + c.target;
        std::string out;
        EXPECT_EQ(RunProgram("/usr/bin/diff", {"-r", "--no-dereference", source, copy}, &out), 0) << out;
        // The recursive diff compares contents but not modes or times, so these are checked item
        // by item. The empty string stands for the top folder itself.
        for (const char* item : {"", "/a.txt", "/CLIP", "/CLIP/sub", "/CLIP/big.bin", "/.hidden/meta.xml"})
            EXPECT_EQ(StatOf(copy + item), StatOf(source + item)) << item;
        EXPECT_TRUE(fs::is_symlink(copy + "/CLIP/link"));

        // Progress rises to exactly 100. Item reports are throttled: the first names the source,
        // every one names an item of it.
        ASSERT_FALSE(recorder->progress.empty());
        // Equal neighbours are allowed: 40, 40, 55 passes, 40, 39 does not.
        for (std::size_t i = 1; i < recorder->progress.size(); ++i)
            EXPECT_LE(recorder->progress[i - 1], recorder->progress[i]);
        EXPECT_EQ(recorder->progress.back(), 100.0);
        ASSERT_FALSE(recorder->items.empty());
        EXPECT_EQ(recorder->items.front(), source);
        // Searching backwards from position 0 can match at the very start alone, so this tests for
        // a prefix.
        for (const std::string& item : recorder->items) EXPECT_EQ(item.rfind(source, 0), 0u) << item;

        // Nothing arrives after the did-end message.
        const std::size_t calls = recorder->total();
        manager->cancel();
        dispatcher.drain();
        EXPECT_EQ(recorder->total(), calls);
    }
}

TEST_F(CopyManagerTest, EndsOnceWithFailureAndKeepsThePartialCopyOnFaultsOrAnExistingTarget) {
    struct Case {
        const char* what;
        std::optional<HXB::MSFileFault> fault;
        bool existingTarget;
        long code;
        std::uintmax_t bigFileSize;  // what the copy of big.bin holds afterwards
    };
    // Reads are of the source's big.bin, the other calls of its copy's.
    const auto fault = [](HXB::MSFileOp op, int error, int skip) {
        // With skip 2 the first two matching calls pass and the third fails, which leaves 2 ×
        // 1,048,576 = 2,097,152 bytes in the copy. One failure is enough to end the run.
        HXB::MSFileFault f;
        f.op = op;
        f.pathContains = op == HXB::MSFileOp::Read ? "Card/CLIP/big.bin" : "Backup/Card/CLIP/big.bin";
        f.error = error;
        f.skip = skip;
        f.times = 1;
        return f;
    };
    HXB::MSFileFault shortWrites;
    shortWrites.op = HXB::MSFileOp::Write;
    // At 4096 bytes a call, big.bin takes 6,291,456 / 4096 = 1536 writes. A copy that took a short
    // write for a complete one would lose data.
    shortWrites.maxBytes = 4096;
    HXB::MSFileFault fullDisk;
    fullDisk.op = HXB::MSFileOp::Write;
    fullDisk.pathContains = "big.bin";
    // The extra 100 bytes make the disk fill up in the middle of a piece: three whole pieces fit,
    // then 100 bytes of the fourth, 3,145,828 in all.
    fullDisk.budget = 3 * kMiB + 100;
    const Case cases[] = {
        {"write error after 2 MiB", fault(HXB::MSFileOp::Write, EIO, 2), false, 2, 2 * kMiB},
        {"read error after 3 MiB", fault(HXB::MSFileOp::Read, EIO, 3), false, 2, 3 * kMiB},
        {"disk full", fullDisk, false, 2, 3 * kMiB + 100},
        {"failing flush", fault(HXB::MSFileOp::Fdatasync, EIO, 0), false, 2, 6 * kMiB},
        {"failing close", fault(HXB::MSFileOp::Close, EIO, 0), false, 2, 6 * kMiB},
        {"short writes are continued", shortWrites, false, 1, 6 * kMiB},
        {"existing target name", std::nullopt, true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy left from the previous case would count as an existing target and give code 2 for
        // the wrong reason.
        fs::remove_all(destination);
        fs::create_directories(destination);
        files.ClearFaults();
        if (c.fault) files.AddFault(*c.fault);
        if (c.existingTarget) WriteFile(destination + "/Card", 10, 9);
        recorder = std::make_shared<Recorder>();
        auto manager = Manager();
        ASSERT_TRUE(manager->backupAsyncWithDelegate(recorder.get(), nullptr));
        ASSERT_TRUE(DrainUntilEnded());
        EXPECT_EQ(recorder->codes, std::vector<long>{c.code});

        const std::string bigCopy = destination + "/Card/CLIP/big.bin";
        if (c.existingTarget) {
            // The existing item is left as it was.
            EXPECT_EQ(fs::file_size(destination + "/Card"), 10u);
            // Card is a plain file in this case, so there is no tree below it to check.
            continue;
        }
        ASSERT_TRUE(fs::exists(bigCopy));
        EXPECT_EQ(fs::file_size(bigCopy), c.bigFileSize);
        // What was copied is the source's content up to where it stopped.
        std::string out;
        // The comparison is limited to the expected size, because reaching the end of the shorter
        // file would otherwise count as a difference.
        EXPECT_EQ(RunProgram("/usr/bin/cmp", {"-n", std::to_string(c.bigFileSize), source + "/CLIP/big.bin", bigCopy}, &out), 0)
            << out;
        EXPECT_TRUE(fs::exists(destination + "/Card/.hidden/meta.xml"));  // copied before the fault
        if (c.code == 1) {
            EXPECT_EQ(RunProgram("/usr/bin/diff", {"-r", "--no-dereference", source, destination + "/Card"}), 0);
        }
        // A second did-end message could still be queued; draining once more brings it out.
        dispatcher.drain();
        EXPECT_EQ(recorder->codes.size(), 1u);
    }
}

TEST_F(CopyManagerTest, CancelWhileCopyingEndsOnceWithZeroAndNothingAfter) {
    WriteGate gate;
    auto manager = StartHeldInBigFile(gate);
    // The worker is held, so after this drain no new report can be queued and the count taken next
    // stays valid.
    dispatcher.drain();
    const std::size_t before = recorder->progress.size() + recorder->items.size();
    // Opened before the cancel: a cancel that waits for its worker would not return while the
    // write is held.
    gate.Release();
    manager->cancel();
    // Checked without draining, so cancel has to deliver the message before it returns. The code
    // is 0 even if the worker got to the end in the meantime.
    EXPECT_EQ(recorder->codes, std::vector<long>{0});

    // A second cancel does nothing; reports queued before the cancel are dropped.
    manager->cancel();
    dispatcher.drain();
    EXPECT_EQ(recorder->codes, std::vector<long>{0});
    EXPECT_EQ(recorder->progress.size() + recorder->items.size(), before);
    // The partial copy stays.
    EXPECT_TRUE(fs::exists(destination + "/Card/CLIP/big.bin"));
    EXPECT_LE(fs::file_size(destination + "/Card/CLIP/big.bin"), 6 * kMiB);

    // The manager can copy again once the last copy has ended (the target exists now: 2).
    ASSERT_TRUE(manager->backupAsyncWithDelegate(recorder.get(), nullptr));
    // One code is already stored, so DrainUntilEnded would return before the second run has ended.
    ASSERT_TRUE(DrainUntil([this] { return recorder->codes.size() == 2; }));
    EXPECT_EQ(recorder->codes, (std::vector<long>{0, 2}));
}

TEST_F(CopyManagerTest, RefusesToStartWhileRunningAndEndsTheRunningCopyOnce) {
    auto manager = Manager();
    ASSERT_TRUE(manager->backupAsyncWithDelegate(recorder.get(), nullptr));
    Recorder other;
    // Nothing was drained since the first start, so that copy counts as running even if its worker
    // is already done. The refused call must not replace the did-end delegate either.
    EXPECT_FALSE(manager->backupAsyncWithDelegate(&other, nullptr));
    ASSERT_TRUE(DrainUntilEnded());
    EXPECT_EQ(recorder->codes, std::vector<long>{1});
    EXPECT_TRUE(other.codes.empty());
}

TEST_F(CopyManagerTest, DestructionWhileCopyingCancelsAndNothingArrivesAfterwards) {
    WriteGate gate;
    auto manager = StartHeldInBigFile(gate);
    gate.Release();
    manager.reset();
    // Counted before draining, so a report that was still queued when the manager went away shows
    // up as a difference.
    const std::size_t calls = recorder->total();
    dispatcher.drain();
    EXPECT_EQ(recorder->total(), calls);
    // Unlike cancel, destruction sends no did-end message at all.
    EXPECT_TRUE(recorder->codes.empty());
}

TEST_F(CopyManagerTest, AFailedStartAnswersFalseAndSendsNothing) {
    struct Case {
        const char* what;
        std::string source;
        std::string destination;
        std::optional<std::string> name;
        bool runLoop;
    };
    const Case cases[] = {
        {"missing source", dir.file("none"), dir.file("Backup"), std::nullopt, true},
        {"missing destination", dir.file("Card"), dir.file("none"), std::nullopt, true},
        {"destination is a file", dir.file("Card"), dir.file("Card/a.txt"), std::nullopt, true},
        {"name is a path", dir.file("Card"), dir.file("Backup"), "a/b", true},
        {"no dispatcher", dir.file("Card"), dir.file("Backup"), std::nullopt, false},
    };
    // The last case has to be without any dispatcher, its own or the default. The default outlives
    // this test, so it is put back after the loop.
    platform::Dispatcher* previous = HXB::MSDiskArbitration::SetDefaultDispatcher(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MSBackupManager manager(c.source, c.destination, c.name, files);
        if (c.runLoop) manager.setRunLoop(dispatcher);
        manager.setDelegate(recorder);
        EXPECT_FALSE(manager.backupAsyncWithDelegate(recorder.get(), nullptr));
        dispatcher.drain();
        EXPECT_EQ(recorder->total(), 0u);
    }
    HXB::MSDiskArbitration::SetDefaultDispatcher(previous);
    // None of the refused starts may leave anything behind, not even the folder a from the name
    // a/b.
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(CopyManagerTest, AReportWithoutAnItemSendsOnlyProgressAndAZeroTotalNeverDivides) {
    // One file of one byte: every report names it but the last, which counts every byte.
    const std::string file = dir.file("one.bin");
    WriteFile(file, 1, 5);
    auto single = Manager(std::nullopt, file);
    ASSERT_TRUE(single->backupAsyncWithDelegate(recorder.get(), nullptr));
    ASSERT_TRUE(DrainUntilEnded());
    EXPECT_EQ(recorder->codes, std::vector<long>{1});
    ASSERT_FALSE(recorder->items.empty());
    // The closing report carries a percentage but no item, hence one more progress entry than
    // items.
    EXPECT_EQ(recorder->progress.size(), recorder->items.size() + 1);
    EXPECT_EQ(recorder->progress.back(), 100.0);
    EXPECT_EQ(RunProgram("/usr/bin/cmp", {file, destination + "/one.bin"}), 0);

    // Nothing but empty files and folders: items are named, no percentage is made up.
    const std::string empty = dir.file("Empty");
    fs::create_directories(empty + "/sub");
    WriteFile(empty + "/sub/zero", 0, 6);
    // With the old recorder, the code of the first copy would end the next wait at once.
    recorder = std::make_shared<Recorder>();
    auto zero = Manager(std::nullopt, empty);
    ASSERT_TRUE(zero->backupAsyncWithDelegate(recorder.get(), nullptr));
    ASSERT_TRUE(DrainUntilEnded());
    EXPECT_EQ(recorder->codes, std::vector<long>{1});
    EXPECT_FALSE(recorder->items.empty());
    for (double p : recorder->progress) EXPECT_TRUE(std::isfinite(p));
    // The total is 0 bytes, so a percentage would be 0 / 0. No progress message is sent, not even
    // a closing 100.
    EXPECT_TRUE(recorder->progress.empty());
    EXPECT_EQ(RunProgram("/usr/bin/diff", {"-r", empty, destination + "/Empty"}), 0);
}

}  // namespace

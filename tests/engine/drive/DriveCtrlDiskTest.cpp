// The drive controller's unmount and mount through the simulated disk-arbitration service:
// partitions first then the whole disk, refusals, "not mounted" answers, answers that never
// come or come after the time-out, the first partition of a freshly partitioned disk, the
// exclusive write open, and the disk requests themselves.
#include "engine/support/DeviceTestSupport.h"

#include "engine/device/CDisk.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

using namespace std::chrono_literals;
using kivutill::CDisk;
using kivutill::DriveCtrl;
using platform::DiskOp;
using platform::sim::SimDiskAnswer;
namespace sim = platform::sim;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint32_t kBusy = platform::kDiskStatusBusy;
constexpr std::uint32_t kNotMounted = platform::kDiskStatusNotMounted;

// Adds the sbin folders to the search path for this one command, because mkfs.fat is often
// installed there and a plain user's PATH may lack them. A missing tool makes the shell return a
// nonzero status, so the result is false and the callers skip their test.
bool runTool(const std::string& command) {
    const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// Creates or empties the file, then extends it without writing data, so its contents read as
// zeros.
void makeSparse(const std::string& path, std::uint64_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, size);
}

// A simulated machine with a manual clock (waits pass at once) and a 16 MiB disk "sdb" with
// two partitions, installed for the rig's lifetime.
struct Rig {
    // Runs after all members are built, so the machine is already installed and the temporary
    // folder exists. The partition pairs are offset and length: 1 + 7 = 8 MiB, where the second
    // starts, and 8 + 8 = 16 MiB, the end of the disk.
    Rig() {
        arbiter().setVolumesFolder(dir / "volumes");
        addDisk("sdb", {{kMiB, 7 * kMiB}, {8 * kMiB, 8 * kMiB}});
    }

    sim::SimDiskArbitration& arbiter() { return machine.diskArbitration(); }

    // Without an image the disk gets its own 16 MiB file, named after it. A caller that passes an
    // image has already created that file at its full size, so the size is left at 0 here.
    void addDisk(const std::string& name, std::vector<sim::PartitionSpec> partitions, const std::string& image = "") {
        sim::DiskSpec s;
        s.name = name;
        s.image = image.empty() ? dir / (name + ".img") : image;
        s.sizeBytes = image.empty() ? 16 * kMiB : 0;
        s.partitions = std::move(partitions);
        machine.addDisk(s);
    }
    // Mounts a node as if the system had (no file system needed).
    void mount(const std::string& node) {
        // Keeps the slash and the last name of the node, so "/dev/sdb1" is mounted at "mnt/sdb1"
        // in the rig's folder and each node has its own mount point. The node must contain a
        // slash: without one, substr throws.
        const std::string point = dir / ("mnt" + node.substr(node.rfind('/')));
        std::filesystem::create_directories(point);
        machine.addMount({node, point, "vfat", "", false});
    }
    // Reads the rig's own machine rather than the installed one, so a test that puts another
    // topology in front still sees the real mounts here. Sorting makes the result independent of
    // the mount order, and value() throws if the table cannot be read.
    std::vector<std::string> mounted() {
        std::vector<std::string> out;
        const auto all = machine.topology().mounts();
        for (const platform::MountEntry& m : all.value()) out.push_back(m.device);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Requests made, as "unmount sdb1".
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const sim::SimDiskCall& c : arbiter().calls()) {
            std::string line = std::string(platform::diskOpName(c.op)) + " " + c.bsdName;
            // Options appear only when they are not zero, so the usual requests stay short. A
            // forced unmount reads "unmount sdb options 524288", and mount arguments follow at the
            // end, as in "mount sdc ro".
            if (c.options != 0) line += " options " + std::to_string(c.options);
            for (const std::string& a : c.arguments) line += " " + a;
            out.push_back(line);
        }
        return out;
    }

    // The order of these members matters. They are destroyed in reverse, so each guard goes before
    // the machine or clock it installed, and the folder with the disk images goes last.
    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine guard{machine};
    platform::ManualClock clock;
    platform::ScopedClock clockGuard{clock};
};

// A FAT volume: on the whole image (offsetSectors 0) or from a sector on.
bool makeFat(const std::string& image, std::uint64_t offsetSectors, std::uint64_t kib) {
    // The offset counts 512-byte sectors while the size counts KiB. Offset 2048 with 15 * 1024 KiB
    // therefore fills a partition from 1 MiB to the end of a 16 MiB image.
    return runTool("mkfs.fat -n CARD --offset=" + std::to_string(offsetSectors) + " " + image + " " +
                   std::to_string(kib));
}

// ---- unmount -------------------------------------------------------------------------------

TEST(DriveCtrlUnmountTest, Table) {
    struct Answer {
        std::string disk;
        SimDiskAnswer answer;
    };
    struct Case {
        const char* what;
        std::vector<std::string> mountedBefore;
        std::vector<Answer> answers;
        bool result;
        std::vector<std::string> calls;
        std::vector<std::string> mountedAfter;
    };
    // Only mounted partitions are asked, and the whole disk follows once they are all off, so a
    // refusal ends the list of calls early. The answer "not mounted" counts as success only if the
    // mount table agrees: with nothing mounted the result is true, but with sdb1 or sdb still in
    // the table it is false.
    const Case cases[] = {
        {"partitions, then the whole disk", {"/dev/sdb1", "/dev/sdb2"}, {}, true,
         {"unmount sdb1", "unmount sdb2", "unmount sdb"}, {}},
        {"a partition refuses", {"/dev/sdb1", "/dev/sdb2"}, {{"sdb2", SimDiskAnswer::refuse(kBusy, "in use")}}, false,
         {"unmount sdb1", "unmount sdb2"}, {"/dev/sdb2"}},
        {"a partition said not mounted but is", {"/dev/sdb1"}, {{"sdb1", SimDiskAnswer::refuse(kNotMounted)}}, false,
         {"unmount sdb1"}, {"/dev/sdb1"}},
        {"the whole disk refuses", {"/dev/sdb1"}, {{"sdb", SimDiskAnswer::refuse(kBusy)}}, false,
         {"unmount sdb1", "unmount sdb"}, {}},
        {"the whole disk is not mounted", {}, {{"sdb", SimDiskAnswer::refuse(kNotMounted, "not mounted")}}, true,
         {"unmount sdb"}, {}},
        {"a volume on the whole disk", {"/dev/sdb"}, {}, true, {"unmount sdb"}, {}},
        {"a volume on the whole disk said not mounted", {"/dev/sdb"}, {{"sdb", SimDiskAnswer::refuse(kNotMounted)}},
         false, {"unmount sdb"}, {"/dev/sdb"}},
        {"a partition never answers", {"/dev/sdb1"}, {{"sdb1", SimDiskAnswer::never()}}, false, {"unmount sdb1"},
         {"/dev/sdb1"}},
        {"the whole disk never answers", {}, {{"sdb", SimDiskAnswer::never()}}, false, {"unmount sdb"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each row, so that mounts, prepared answers, recorded calls and slept time
        // do not carry over.
        Rig rig;
        for (const std::string& node : c.mountedBefore) rig.mount(node);
        bool waits = false;
        for (const Answer& a : c.answers) {
            rig.arbiter().setAnswer(DiskOp::Unmount, a.disk, a.answer);
            // Rows with a silent disk must use up the time-out. No row has more than one, since
            // the unmount stops at the first request that fails, so 0.5 s is the whole wait.
            waits = waits || a.answer.kind == sim::SimAnswerKind::Never;
        }
        DriveCtrl drive("/dev/sdb", false, 0);
        double timeout = 0.5;
        EXPECT_EQ(drive.unmount(timeout), c.result);
        EXPECT_EQ(rig.calls(), c.calls);
        EXPECT_EQ(rig.mounted(), c.mountedAfter);
        // A request that is never answered is waited for exactly its time-out.
        EXPECT_EQ(rig.clock.slept(), waits ? 500ms : 0ms);
    }
}

TEST(DriveCtrlUnmountTest, AnswerAfterTheTimeOutIsDropped) {
    Rig rig;
    rig.mount("/dev/sdb");
    rig.arbiter().setAnswer(DiskOp::Unmount, "sdb", SimDiskAnswer::late());
    {
        // The inner block destroys the drive and the time-out variable before the late answer is
        // delivered. An answer that still pointed into the caller would then write to dead
        // objects.
        DriveCtrl drive("/dev/sdb", false, 0);
        double timeout = 0.5;
        EXPECT_FALSE(drive.unmount(timeout));
    }
    // The answer comes after the caller gave up and is gone: it writes into nothing of it.
    ASSERT_EQ(rig.arbiter().lateAnswers(), 1u);
    // Delivery reports how many held answers it carried out, here the single late unmount.
    EXPECT_EQ(rig.arbiter().deliverLateAnswers(), 1u);
    EXPECT_TRUE(rig.mounted().empty());  // the service did unmount it in the end
}

TEST(DriveCtrlUnmountTest, RealClockWaitsTheTimeOut) {
    Rig rig;
    platform::SystemClock real;
    // Replaces the rig's manual clock for this test, so the wait takes real time. The guard is
    // declared after the clock and therefore ends first.
    platform::ScopedClock clockGuard(real);
    rig.arbiter().setAnswer(DiskOp::Unmount, "sdb", SimDiskAnswer::never());
    DriveCtrl drive("/dev/sdb", false, 0);
    double timeout = 0.05;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(drive.unmount(timeout));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 50ms);
    // The lower bound proves that the call did wait. The upper one is far above 50 ms, so a busy
    // machine does not fail the test while an endless wait would.
    EXPECT_LT(waited, 5s);
}

// A topology whose mount table cannot be read.
class UnreadableMountTable final : public platform::BlockTopology {
public:
    // Keeps a reference to the given topology, which must outlive this object. Every other
    // question is passed on to it, so only the reading of the mount table fails.
    explicit UnreadableMountTable(platform::BlockTopology& base) : m_base(base) {}
    std::optional<std::string> wholeDisk(const std::string& node) override { return m_base.wholeDisk(node); }
    std::vector<std::string> partitions(const std::string& disk) override { return m_base.partitions(disk); }
    std::optional<std::string> firstPartition(const std::string& disk) override { return m_base.firstPartition(disk); }
    std::optional<std::string> sgNode(const std::string& node) override { return m_base.sgNode(node); }
    std::optional<std::vector<platform::MountEntry>> mounts() override {
        errno = EIO;
        return std::nullopt;
    }
    std::optional<platform::MountEntry> mountOf(const std::string& path) override { return m_base.mountOf(path); }

private:
    platform::BlockTopology& m_base;
};

TEST(DriveCtrlUnmountTest, UnreadableMountTableIsNoSuccess) {
    // Nothing can tell that the partitions are off: the unmount must not answer success
    // (isMounted counts such a disk as mounted as well).
    Rig rig;
    rig.mount("/dev/sdb1");
    // Puts a wrapper around the rig's machine and replaces just its topology. The drive then meets
    // the unreadable table, while the rig can still check the true mounts at the end.
    devtest::TestMachine test(rig.machine);
    UnreadableMountTable topology(rig.machine.topology());
    test.setTopology(&topology);
    platform::ScopedMachine guard(test);

    DriveCtrl drive("/dev/sdb", false, 0);
    double timeout = 0.5;
    EXPECT_FALSE(drive.unmount(timeout));
    EXPECT_TRUE(drive.isMounted());
    // The true table still lists sdb1, so answering success would have been wrong.
    EXPECT_EQ(rig.mounted(), std::vector<std::string>{"/dev/sdb1"});
}

// ---- exclusive write open ---------------------------------------------------------------------

TEST(DriveCtrlUnmountTest, WriteOpenIsExclusive) {
    Rig rig;
    const std::string image = rig.dir / "card.img";
    makeSparse(image, 16 * kMiB);
    if (!makeFat(image, 2048, 15 * 1024)) GTEST_SKIP() << "mkfs.fat (dosfstools) is missing";
    // The partition matches the file system made above: both start at 1 MiB (sector 2048) and are
    // 15 MiB long.
    rig.addDisk("sdc", {{kMiB, 15 * kMiB}}, image);
    DriveCtrl drive("/dev/sdc", false, 0);
    double timeout = 1.0;
    ASSERT_TRUE(drive.mountFAT(nullptr, timeout));

    try {
        // Must throw while sdc1 is mounted. The line after it turns a successful open into a test
        // failure, and the handler checks both the error code and the errno in the message.
        drive.open(true);
        ADD_FAILURE() << "opened for writing under a mounted partition";
    } catch (const kivutill::KivUtilityException& e) {
        EXPECT_EQ(e.code(), kivutill::KIV_ERR_OPEN);
        EXPECT_NE(std::string(e.what()).find("errno=16"), std::string::npos) << e.what();  // EBUSY
    }
    drive.open(false);  // reading is not refused
    drive.close();

    ASSERT_TRUE(drive.unmount(timeout));
    drive.open(true);
    // Held for writing, the disk's volumes cannot be mounted.
    EXPECT_FALSE(drive.mountFAT(nullptr, timeout));
    EXPECT_TRUE(rig.mounted().empty());
    drive.close();
    // The same mount succeeds after the close, so it was the open write handle that blocked it and
    // not the image.
    EXPECT_TRUE(drive.mountFAT(nullptr, timeout));
    EXPECT_EQ(rig.mounted(), std::vector<std::string>{"/dev/sdc1"});
}

// ---- mount -------------------------------------------------------------------------------------

TEST(DriveCtrlMountTest, MountsTheDeviceWithItsArguments) {
    Rig rig;
    const std::string image = rig.dir / "whole.img";
    makeSparse(image, 16 * kMiB);
    if (!makeFat(image, 0, 16 * 1024)) GTEST_SKIP() << "mkfs.fat (dosfstools) is missing";
    rig.addDisk("sdc", {}, image);

    DriveCtrl drive("/dev/sdc", false, 0);
    double timeout = kivutill::FormatMountTimeout;
    const std::vector<std::string> arguments{"ro"};
    EXPECT_TRUE(drive.mount(&arguments, timeout));
    EXPECT_EQ(rig.mounted(), std::vector<std::string>{"/dev/sdc"});
    // The volume lies on the whole disk, so the request names sdc itself and the argument reaches
    // the service unchanged.
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"mount sdc ro"});

    // Refused, or never answered.
    rig.machine.removeMount(rig.machine.topology().mounts()->front().mountPoint);
    // Queued answers serve one request each, in order: the first mount below is refused and the
    // second is never answered.
    rig.arbiter().queueAnswer(DiskOp::Mount, "sdc", SimDiskAnswer::refuse(kBusy));
    rig.arbiter().queueAnswer(DiskOp::Mount, "sdc", SimDiskAnswer::never());
    EXPECT_FALSE(drive.mount(nullptr, timeout));
    EXPECT_FALSE(drive.mount(nullptr, timeout));
    EXPECT_TRUE(rig.mounted().empty());
    // The refusal returns at once, so the 20 s come from the unanswered request alone and equal
    // one full time-out.
    EXPECT_EQ(rig.clock.slept(), 20s);

    // No such disk: nothing is asked.
    rig.arbiter().clearCalls();
    DriveCtrl none("/dev/disk9", false, 0);
    EXPECT_FALSE(none.mount(nullptr, timeout));
    EXPECT_TRUE(rig.calls().empty());
}

// Hands out the first partition only after the given number of questions, as the kernel does
// once it has re-read a partition table.
class SlowPartitionTopology final : public platform::BlockTopology {
public:
    // The first misses questions get no partition, and later ones go to the base topology, which
    // must outlive this object.
    SlowPartitionTopology(platform::BlockTopology& base, int misses) : m_base(base), m_misses(misses) {}
    std::optional<std::string> wholeDisk(const std::string& node) override { return m_base.wholeDisk(node); }
    std::vector<std::string> partitions(const std::string& disk) override { return m_base.partitions(disk); }
    std::optional<std::string> firstPartition(const std::string& disk) override {
        // Counts the failed questions too, so a test can tell how often the caller tried.
        ++asked;
        if (m_misses > 0) {
            --m_misses;
            errno = ENOENT;
            return std::nullopt;
        }
        return m_base.firstPartition(disk);
    }
    std::optional<std::string> sgNode(const std::string& node) override { return m_base.sgNode(node); }
    std::optional<std::vector<platform::MountEntry>> mounts() override { return m_base.mounts(); }
    std::optional<platform::MountEntry> mountOf(const std::string& path) override { return m_base.mountOf(path); }
    int asked = 0;

private:
    platform::BlockTopology& m_base;
    int m_misses;
};

TEST(DriveCtrlMountTest, MountFatMountsTheFirstPartitionOnceItIsThere) {
    Rig rig;
    const std::string image = rig.dir / "card.img";
    makeSparse(image, 16 * kMiB);
    if (!makeFat(image, 2048, 15 * 1024)) GTEST_SKIP() << "mkfs.fat (dosfstools) is missing";
    rig.addDisk("sdc", {{kMiB, 15 * kMiB}}, image);

    devtest::TestMachine test(rig.machine);
    SlowPartitionTopology topology(rig.machine.topology(), 3);
    test.setTopology(&topology);
    platform::ScopedMachine guard(test);

    DriveCtrl drive("/dev/sdc", false, 0);
    double timeout = kivutill::FormatMountTimeout;
    EXPECT_TRUE(drive.mountFAT(nullptr, timeout));
    // Three misses and one hit make 4 questions. The 300 ms are the pauses after the three misses,
    // 100 ms each, and no further pause follows once the partition is found.
    EXPECT_EQ(topology.asked, 4);
    EXPECT_EQ(rig.clock.slept(), 300ms);
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"mount sdc1"});
    EXPECT_EQ(rig.mounted(), std::vector<std::string>{"/dev/sdc1"});
}

TEST(DriveCtrlMountTest, MountFatWithoutAPartitionGivesUpAtTheTimeOut) {
    Rig rig;
    rig.addDisk("sdc", {});
    DriveCtrl drive("/dev/sdc", false, 0);
    double timeout = 2.0;
    EXPECT_FALSE(drive.mountFAT(nullptr, timeout));
    // The pauses add up to the time-out and do not run past it. With no partition to name, no
    // mount request is sent.
    EXPECT_EQ(rig.clock.slept(), 2s);
    EXPECT_TRUE(rig.calls().empty());
}

TEST(DriveCtrlMountTest, MountFatOfABsdNameAsksForSliceOne) {
    Rig rig;
    rig.addDisk("disk5s1", {});  // a node that bears the slice's name
    // The raw node "rdisk5" loses its "r" and gains "s1" to become "disk5s1". The request goes out
    // without any wait for a partition to appear, hence the slept time of 0 below.
    DriveCtrl drive("/dev/rdisk5", false, 0);
    double timeout = 1.0;
    EXPECT_FALSE(drive.mountFAT(nullptr, timeout));  // nothing on it to mount
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"mount disk5s1"});
    EXPECT_EQ(rig.clock.slept(), 0ms);
}

// ---- disk requests -----------------------------------------------------------------------------

TEST(CDiskTest, BlockingRequests) {
    Rig rig;
    rig.mount("/dev/sdb1");
    double timeout = 1.0;
    // Both a full node path and a bare name are accepted, and both are recorded as the bare name.
    EXPECT_TRUE(CDisk::Unmount("/dev/sdb1", timeout, 0));
    EXPECT_TRUE(CDisk::Unmount("sdb1", timeout, 0));  // not mounted any more: done all the same
    EXPECT_FALSE(CDisk::Unmount("sdq", timeout, 0));  // no such disk
    EXPECT_FALSE(CDisk::Mount("sdb1", timeout, 0));   // no file system on it
    rig.arbiter().setAnswer(DiskOp::Unmount, "sdb", SimDiskAnswer::refuse(kBusy));
    // The force option is handed on to the service, but a refusal still makes the call fail. The
    // unknown disk sdq does not appear in the list below, because no request is made for it.
    EXPECT_FALSE(CDisk::Unmount("sdb", timeout, platform::kDiskUnmountOptionForce));
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"unmount sdb1", "unmount sdb1", "mount sdb1",
                                                     "unmount sdb options 524288"}));
}

TEST(CDiskTest, TimeOutsInSeconds) {
    EXPECT_EQ(kivutill::diskWaitOf(1.5), 1500ms);
    EXPECT_EQ(kivutill::diskWaitOf(0.0), 0ns);
    // Negative values and NaN become no wait at all, and infinity is capped at 1000000 s.
    // Converting NaN or infinity straight to an integer count would be undefined behaviour, and a
    // simple "less than zero" test does not catch NaN.
    EXPECT_EQ(kivutill::diskWaitOf(-3.0), 0ns);
    EXPECT_EQ(kivutill::diskWaitOf(std::nan("")), 0ns);
    EXPECT_EQ(kivutill::diskWaitOf(std::numeric_limits<double>::infinity()), 1000000s);
}

// The two lists grow together, so the same index in both describes one completion. An empty
// dissenter means that the request succeeded.
struct Completions {
    std::vector<std::string> disks;
    std::vector<std::optional<platform::Dissenter>> dissenters;
};

// The context must point to a Completions object that is still alive when the dispatcher runs the
// callback. The test therefore declares it outside the block that holds the scheduler.
void recordCompletion(const platform::Disk& disk, const std::optional<platform::Dissenter>& dissenter, void* context) {
    auto* c = static_cast<Completions*>(context);
    c->disks.push_back(disk.bsdName());
    c->dissenters.push_back(dissenter);
}

TEST(CDiskTest, IssuedRequestsCompleteThroughTheScheduledSession) {
    Rig rig;
    rig.mount("/dev/sdb2");
    platform::DiskSession session(rig.arbiter());
    platform::QueueDispatcher dispatcher;
    Completions done;
    {
        // Ties the session to the dispatcher for the length of this block. Its destructor undoes
        // that, which the check after the block confirms.
        CDisk::CSessionScheduler scheduler(session, dispatcher);
        EXPECT_TRUE(session.isScheduled());
        CDisk disk(session, "sdb2");
        ASSERT_TRUE(disk.isValid());
        disk.Unmount(0, recordCompletion, &done);
        disk.Mount(0, recordCompletion, &done, {"ro"});  // no file system: refused
        EXPECT_TRUE(done.disks.empty());                   // only through the dispatcher
        // Runs the waiting callbacks in the order of the requests: the unmount of sdb2 first, then
        // the refused mount.
        dispatcher.drain();

        CDisk missing(session, "sdq");
        EXPECT_FALSE(missing.isValid());
        missing.Mount(0, recordCompletion, &done);
        // Draining again would show a callback from the invalid disk. None comes, so the lists
        // below still hold just the two entries for sdb2, and no request for sdq is recorded.
        dispatcher.drain();
    }
    EXPECT_FALSE(session.isScheduled());
    EXPECT_EQ(done.disks, (std::vector<std::string>{"sdb2", "sdb2"}));
    ASSERT_EQ(done.dissenters.size(), 2u);
    EXPECT_FALSE(done.dissenters[0]);
    // Stops the test if there is no dissenter, since the next check reads its status.
    ASSERT_TRUE(done.dissenters[1]);
    EXPECT_EQ(done.dissenters[1]->status, platform::kDiskStatusUnsupported);
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"unmount sdb2", "mount sdb2 ro"}));
}

} // namespace

/*
 * Checks the behaviour that card and reader objects share: the remaining life, the free size text,
 * the registry search, unmounting and mounting a whole disk, and cancelling. A small subclass lets
 * a test plant raw field values and a BSD name, then read the results through the public methods.
 * The search and disk cases run against a simulated machine that stays installed while the test
 * runs, and a recording clock counts the pauses between retries. The cancel cases use real threads
 * and order them with latches and by polling the object's own state, not by sleeping.
 */
#include "model/cards/DeviceAbstract.h"

#include "model/support/CardObjectSupport.h"
#include "model/support/ModelTestSupport.h"
#include "drive/support/DriveTestSupport.h"

#include "model/utility/Func_Class.h"
#include "platform/DiskArbitration.h"
#include "platform/Machine.h"
#include "platform/UserClients.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cardtest::PauseClock;
using modeltest::LogCapture;
using platform::DiskOp;
using platform::sim::SimDiskAnswer;

// A card or reader object whose BSD name the test gives, with its life fields and free size
// settable, and an operation run as the subclasses run a format: holding the lock, the cancel
// flag cleared first.
class Probe final : public DeviceAbstract {
public:
    Probe() : DeviceAbstract({}, {}) {}
    QString BSDName() override { return bsd; }

    void setLife(std::int32_t counter, std::uint8_t rate, std::uint8_t expire) {
        m_lifeTimeStatus = counter;
        m_alternativeRate = rate;
        m_expireBit = expire;
    }
    void setFreeSize(std::uint64_t bytes) { m_mediaSysInfo.freeSize = bytes; }
    void operate(const std::function<void()>& body) {
        // The guard needs a name: it holds the lock until the end of the function, while an
        // unnamed temporary would be gone before body() ran.
        const OperationLock operation = beginOperation();
        body();
    }
    // The lock as another operation (or a Cancel waiting for one) holds it.
    std::unique_lock<std::recursive_mutex> holdLock() { return std::unique_lock<std::recursive_mutex>(lockObject()); }

    QString bsd;
};

// ---- identity and life ------------------------------------------------------------------------

TEST(DeviceAbstractTest, TextsNeverSetReadEmptyNotNull) {
    Probe p;
    const struct {
        const char* name;
        std::function<QString()> read;
    } getters[] = {
        {"Name", [&] { return p.Name(); }},
        {"serialNumber", [&] { return p.serialNumber(); }},
        {"modelName", [&] { return p.modelName(); }},
        {"seriesName", [&] { return p.seriesName(); }},
        {"capacity", [&] { return p.capacity(); }},
        {"FileSystem", [&] { return p.FileSystem(); }},
        {"mountPath", [&] { return p.mountPath(); }},
    };
    for (const auto& g : getters) {
        SCOPED_TRACE(g.name);
        // isEmpty() is true for a null QString as well, so this check is the one that tells an
        // empty text from one that was never assigned.
        EXPECT_FALSE(g.read().isNull());
        EXPECT_TRUE(g.read().isEmpty());
    }
    // A cleared mount path reads "" again.
    p.SetMountPath(QStringLiteral("/media/CARD"));
    EXPECT_EQ(p.mountPath(), QStringLiteral("/media/CARD"));
    p.SetMountPath(QString());
    EXPECT_FALSE(p.mountPath().isNull());
    EXPECT_TRUE(p.mountPath().isEmpty());
}

// The result is 100 minus the counter, with a floor of 0: 0x8005 loses its top bit and becomes 5,
// giving 95, and 0x8065 becomes 101, giving 0. An alternative rate of 95 ends the life even with
// the counter at 0, while 94 changes nothing, so a counter of 3 still gives 97. A set expire bit
// gives 0 too.
TEST(DeviceAbstractTest, RemainingLife) {
    const struct {
        std::int32_t counter;
        std::uint8_t rate;
        std::uint8_t expire;
        int remaining;
    } cases[] = {
        {0x8005, 0, 0, 95},  // the top bit is not part of the counter
        {101, 0, 0, 0},      {100, 0, 0, 0},  {0x8065, 0, 0, 0},
        {0, 95, 0, 0},       {3, 94, 0, 97},  // the alternative rate alone
        {0, 0, 1, 0},        {0, 0, 0, 100},
    };
    for (const auto& c : cases) {
        // A uint8_t streams as a character, so rate and expire are widened to int to appear as
        // numbers in the trace.
        SCOPED_TRACE(testing::Message() << "counter " << c.counter << " rate " << int(c.rate) << " expire "
                                        << int(c.expire));
        Probe p;
        p.setLife(c.counter, c.rate, c.expire);
        EXPECT_EQ(p.lifecycleStatus(), c.remaining);
    }
}

// A gigabyte is 10^9 bytes, so 1500000000 reads 1.5. The value is rounded, not cut: 63960000000 is
// 63.96 and becomes 64.0. Zero keeps its decimal.
TEST(DeviceAbstractTest, FreeSizeInDecimalGigabytesWithOneDecimal) {
    Probe p;
    p.setFreeSize(1500000000ULL);
    EXPECT_EQ(p.GetFreeSize(), QStringLiteral("1.5 GB"));
    p.setFreeSize(0);
    EXPECT_EQ(p.GetFreeSize(), QStringLiteral("0.0 GB"));
    p.setFreeSize(63960000000ULL);
    EXPECT_EQ(p.GetFreeSize(), QStringLiteral("64.0 GB"));
}

// ---- registry search --------------------------------------------------------------------------

// Below the top entry "Search":
//   A { A1 { Target@deep }, TargetX@x }, Target@second, B { Target@third }
class RegistrySearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda nests the children inside their parent's spec, so one attach() puts the whole
        // tree in place and returns the root. Names repeat but locations do not, which lets a test
        // tell which Target was found.
        const auto entry = [](const char* name, const char* location, std::vector<platform::EntrySpec> children = {}) {
            platform::EntrySpec s;
            s.name = name;
            s.location = location;
            s.children = std::move(children);
            return s;
        };
        top = tree().attach({}, entry("Search", "",
                                      {entry("A", "a", {entry("A1", "a1", {entry("Target", "deep")}),
                                                        entry("TargetX", "x")}),
                                       entry("Target", "second"), entry("B", "b", {entry("Target", "third")})}));
    }

    static platform::DeviceTree& tree() { return platform::deviceTree(); }
    // The entry called name below parent.
    platform::DeviceEntry child(const platform::DeviceEntry& parent, const std::string& name) {
        std::vector<platform::DeviceEntry> children;
        tree().children(parent, children);
        for (const auto& c : children) {
            std::string n;
            if (tree().name(c, n) == platform::kReturnSuccess && n == name) return c;
        }
        return {};
    }
    // The location of what the search found; "none" when it found nothing.
    std::string found(const DeviceAbstract& object, const platform::DeviceEntry& root, const char* name) {
        const auto e = object.findDeviceWithTree(root, QString::fromLatin1(name));
        // The root's own location is the empty string, so nothing found needs a text of its own.
        return e ? tree().location(e) : std::string("none");
    }

    // Members are built in this order and destroyed in reverse: machine has to exist before scoped
    // installs it and must outlast it.
    platform::sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    platform::DeviceEntry top;
    Probe probe;
};

TEST_F(RegistrySearchTest, DepthFirstInChildOrderByExactName) {
    EXPECT_EQ(found(probe, top, "Target"), "deep");  // deeper, but in an earlier child
    EXPECT_EQ(found(probe, top, "TargetX"), "x");
    EXPECT_EQ(found(probe, top, "A1"), "a1");
    EXPECT_EQ(found(probe, top, "Search"), "");       // the root itself
    EXPECT_EQ(found(probe, top, "Targe"), "none");    // names compare exactly
    EXPECT_EQ(found(probe, top, "target"), "none");
    EXPECT_EQ(found(probe, top, "Target "), "none");
    EXPECT_EQ(found(probe, child(top, "B"), "Target"), "third");
    EXPECT_EQ(found(probe, {}, "Target"), "none");
}

TEST_F(RegistrySearchTest, ReadFaultsAreLoggedAndEndTheirBranch) {
    const platform::DeviceEntry a = child(top, "A");
    const platform::DeviceEntry a1 = child(a, "A1");
    const struct {
        const char* what;
        platform::DeviceEntry entry;
        // In the rows the first value fails the name read and the fourth the listing of children;
        // zero leaves a read working.
        platform::EntryFaults faults;
        const char* found;
        const char* line;
    } cases[] = {
        {"name of the root", top, {platform::kReturnError, 0, 0, 0}, "none",
         "IORegistryEntryGetName() error = 0x000002bc\n"},
        {"children of the root", top, {0, 0, 0, platform::kReturnNoDevice}, "none",
         "IORegistryEntryGetChildEntry() error = 0x000002c0\n"},
        // A branch that cannot be read answers nothing; its later siblings are still searched.
        {"name inside", a1, {platform::kReturnNotPermitted, 0, 0, 0}, "second",
         "IORegistryEntryGetName() error = 0x000002e2\n"},
        {"children inside", a, {0, 0, 0, platform::kReturnError}, "second",
         "IORegistryEntryGetChildEntry() error = 0x000002bc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tree().setFaults(c.entry, c.faults);
        // Made anew for each row, so the comparison below allows exactly one line: the failed read
        // is logged once and nothing else is.
        LogCapture log;
        EXPECT_EQ(found(probe, top, "Target"), c.found);
        EXPECT_EQ(log.lines, QStringList{QString::fromLatin1(c.line)});
        tree().setFaults(c.entry, {});
    }
}

// ---- unmount and mount ------------------------------------------------------------------------

// A blank removable disk "sdb" and a clock that records the pauses.
class UnmountTest : public ::testing::Test {
protected:
    void SetUp() override {
        cardtest::addRemovableDisk(machine, "sdb", dir.file("sdb.img"));
        arbiter().clearCalls();
        probe.bsd = QStringLiteral("sdb");
    }

    platform::sim::SimDiskArbitration& arbiter() { return machine.diskArbitration(); }
    std::size_t unmountRequests() {
        std::size_t n = 0;
        for (const auto& c : arbiter().calls()) {
            // Not a pure counter: it also checks that each recorded call, whatever its kind, named
            // this disk.
            EXPECT_EQ(c.bsdName, "sdb");
            if (c.op == DiskOp::Unmount) ++n;
        }
        return n;
    }
    static SimDiskAnswer refusal() { return SimDiskAnswer::refuse(0xF8DA0002u, "busy"); }

    platformtest::TempDir dir;
    platform::sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    PauseClock clock;
    platform::ScopedClock clockGuard{clock};
    drivetest::SyslogCapture syslog;
    Probe probe;
};

// Requests and pauses follow from the attempts. With 29 refusals the thirtieth attempt succeeds:
// 29 + 1 requests plus the confirming one make 31, with a pause after each refusal. When the
// service keeps refusing, 30 requests go out with 29 pauses, because no pause follows the last
// attempt.
TEST_F(UnmountTest, RetriesUpToThirtyAttemptsAHundredMillisecondsApart) {
    const struct {
        const char* what;
        int refusals;  // queued refusals before the service performs; -1: it always refuses
        bool unmounted;
        std::size_t requests;
        std::size_t pauses;
    } cases[] = {
        {"answered at once", 0, true, 2, 0},  // a success is confirmed by a second request
        {"after 29 refusals", 29, true, 31, 29},
        {"30 refusals", -1, false, 30, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Answers and calls are reset for each row, but the clock keeps counting through the test,
        // so its pauses are taken as a difference.
        arbiter().clearAnswers();
        arbiter().clearCalls();
        if (c.refusals < 0) arbiter().setAnswer(DiskOp::Unmount, "sdb", refusal());
        for (int i = 0; i < c.refusals; ++i) arbiter().queueAnswer(DiskOp::Unmount, "sdb", refusal());
        const std::size_t pausesBefore = clock.pauses(100ms);

        EXPECT_EQ(probe.unmountMyDisk(), c.unmounted);
        EXPECT_EQ(unmountRequests(), c.requests);
        EXPECT_EQ(clock.pauses(100ms) - pausesBefore, c.pauses);
        for (const auto& call : arbiter().calls()) EXPECT_EQ(call.options, platform::kDiskUnmountOptionWhole);
    }
}

TEST_F(UnmountTest, StopsOnceTheDiskIsGone) {
    arbiter().setAnswer(DiskOp::Unmount, "sdb", refusal());
    // The disk goes while the object waits after the first refusal.
    clock.onPause = [&](std::size_t) {
        if (machine.device("/dev/sdb")) machine.removeDisk("sdb");
    };
    // A vanished disk counts as a failure, not as unmounted. After the one refusal and its pause
    // no second request is sent, although attempts were left.
    EXPECT_FALSE(probe.unmountMyDisk());
    EXPECT_EQ(unmountRequests(), 1u);
    EXPECT_EQ(clock.pauses(100ms), 1u);
}

TEST_F(UnmountTest, NoBsdNameAsksNothing) {
    for (const QString& name : {QString(), QStringLiteral("")}) {
        probe.bsd = name;
        EXPECT_FALSE(probe.unmountMyDisk());
        EXPECT_FALSE(probe.mountMyDisk());
    }
    EXPECT_TRUE(arbiter().calls().empty());
    EXPECT_EQ(clock.pauses(), 0u);
}

TEST(DeviceAbstractMountTest, MountsAndUnmountsTheWholeDisk) {
    if (drivetest::cardTemplate().empty()) GTEST_SKIP() << "mkfs.fat is not installed";
    drivetest::CardMachine card;  // "sdb" with its FAT volume sdb1 mounted
    PauseClock clock;
    platform::ScopedClock clockGuard(clock);
    drivetest::SyslogCapture syslog;
    LogCapture log;
    Probe probe;
    probe.bsd = QStringLiteral("sdb");
    // Looks at the partition sdb1 while the probe is given sdb, so the checks show that a
    // whole-disk request reaches the volume on it. No volume name means not mounted.
    const auto mounted = [] { return !Func_Class::volumeNameWithBSDPath(QStringLiteral("sdb1")).isEmpty(); };
    ASSERT_TRUE(mounted());

    EXPECT_TRUE(probe.unmountMyDisk());
    EXPECT_FALSE(mounted());
    EXPECT_TRUE(probe.mountMyDisk());
    EXPECT_TRUE(mounted());
    ASSERT_FALSE(card.arb().calls().empty());
    const auto last = card.arb().calls().back();
    EXPECT_EQ(last.op, DiskOp::Mount);
    EXPECT_EQ(last.bsdName, "sdb");
    EXPECT_EQ(last.options, platform::kDiskMountOptionWhole);

    card.arb().setAnswer(DiskOp::Mount, "sdb", SimDiskAnswer::refuse(0xF8DA0002u));
    EXPECT_TRUE(probe.unmountMyDisk());
    EXPECT_FALSE(probe.mountMyDisk());
    EXPECT_FALSE(mounted());
    EXPECT_EQ(clock.pauses(), 0u);
}

// ---- cancel -----------------------------------------------------------------------------------

TEST(DeviceAbstractCancelTest, CancelWhileIdleReturnsAtOnceAndLeavesTheFlagSet) {
    Probe p;
    EXPECT_FALSE(p.IsCanceled());
    p.Cancel();
    EXPECT_TRUE(p.IsCanceled());
    // Starts as true so that the check also fails if the body is not run.
    bool sawCancel = true;
    p.operate([&] { sawCancel = p.IsCanceled(); });
    EXPECT_FALSE(sawCancel);  // the next operation starts afresh
}

TEST(DeviceAbstractCancelTest, CancelDuringAnOperationReturnsOnlyAfterItEnds) {
    Probe p;
    // started tells that the worker holds the operation lock, and proceed keeps it there until the
    // test has looked at Cancel().
    std::latch started(1);
    std::latch proceed(1);
    std::atomic<int> sequence{0};
    int operationEnded = 0;
    int cancelReturned = 0;
    bool operationSawCancel = false;

    std::thread worker([&] {
        p.operate([&] {
            started.count_down();
            proceed.wait();
            operationSawCancel = p.IsCanceled();
            // Numbered while the lock is still held, so Cancel(), which waits for that lock, must
            // draw the later number: 1 here, 2 there.
            operationEnded = ++sequence;
        });
    });
    // Without this wait Cancel() could come before the operation begins, and beginning it would
    // clear the flag again.
    started.wait();
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        p.Cancel();
        cancelReturned = ++sequence;
        returned = true;
    });
    // The flag is set before Cancel waits for the operation.
    while (!p.IsCanceled()) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    proceed.count_down();
    worker.join();
    canceller.join();

    EXPECT_TRUE(operationSawCancel);
    EXPECT_EQ(operationEnded, 1);
    EXPECT_EQ(cancelReturned, 2);
}

// A cancel that comes while an operation is starting (entered, waiting for the lock that another
// holds) cancels that operation, whoever gets the lock first afterwards, the operation or the
// Cancel; a cancel that came before the operation was entered does not (the case above).
TEST(DeviceAbstractCancelTest, CancelWhileAnOperationWaitsForTheLockCancelsIt) {
    // Who gets the lock after unlock() is up to the scheduler; the rounds give both orders a
    // chance to occur.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Probe p;
        // The mutex is recursive, so the operation has to start on another thread: this one could
        // take the lock a second time.
        auto held = p.holdLock();
        std::atomic<bool> sawCancel{false};
        std::thread worker([&] { p.operate([&] { sawCancel = p.IsCanceled(); }); });
        while (p.operationsStarting() == 0) std::this_thread::yield();
        // Started once operationsStarting() shows that the operation has been entered, so the flag
        // set here is not cleared by its beginning.
        std::thread canceller([&] { p.Cancel(); });
        while (!p.IsCanceled()) std::this_thread::yield();
        // Released after the flag is seen set, so the operation cannot reach its body before the
        // cancel.
        held.unlock();
        worker.join();
        canceller.join();
        EXPECT_TRUE(sawCancel.load());
    }
}

} // namespace

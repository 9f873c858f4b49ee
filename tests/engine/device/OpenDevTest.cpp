// openDev / openDeviceOnce: EBUSY retries and the helper route, with the descriptor the helper
// hands back adopted by the machine's nodes. What can go wrong with the helper itself
// (refusals, time-outs, malformed replies, impostors) is tested with the client in
// tests/platform/HelperClientTest.cpp.
#include "engine/support/DeviceTestSupport.h"

#include "engine/device/OpenDev.h"
#include "platform/Clock.h"
#include "platform/Privileged.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;
using devtest::HelperRun;
using platformtest::RuntimeDir;
using platformtest::serve;

// --- retries on the simulated machine ----------------------------------------------------

class OpenDevSimTest : public ::testing::Test {
protected:
    // The disk answers as /dev/sdb, the path the tests open, and its image is a 1 MiB file in the
    // test's own folder. It has no faults yet; a test sets them before its first open.
    void SetUp() override {
        sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = dir / "sdb.img";
        spec.sizeBytes = 1 << 20;
        disk = &machine.addDisk(spec);
    }
    void setFaults(const sim::Faults& f) { disk->setFaults(f); }
    // Refused attempts are in the log too: three busy opens give 3 here although no descriptor
    // ever came back. Each comparison adds 0 or 1.
    int opens() const {
        int n = 0;
        for (const auto& e : disk->log()) n += e.op == "open";
        return n;
    }

    // Order matters here: each scoped object is built from the member above it and, being
    // destroyed in reverse order, goes before it. With the manual clock in place the tests read
    // the waits from its counters.
    devtest::TempDir dir;
    RuntimeDir runtime;
    sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    platform::ManualClock clock;
    platform::ScopedClock scopedClock{clock};
    sim::SimDevice* disk = nullptr;
};

// Three attempts are the limit. The two sleeps lie between them and add up to 2 s; nothing is
// slept after the last refusal, and its EBUSY reaches the caller.
TEST_F(OpenDevSimTest, BusyThreeTimesSleepsTwiceAndFails) {
    sim::Faults f;
    f.busyOpens = 3;
    setFaults(f);
    errno = 0;
    EXPECT_EQ(kivutill::openDev("/dev/sdb", O_RDONLY), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(clock.sleepCount(), 2);
    EXPECT_EQ(clock.slept(), 2s);
    EXPECT_EQ(opens(), 3);
}

// The other side of the limit: two refusals, two sleeps, and the third and last attempt succeeds.
TEST_F(OpenDevSimTest, BusyTwiceThenOpens) {
    sim::Faults f;
    f.busyOpens = 2;
    setFaults(f);
    const int fd = kivutill::openDev("/dev/sdb", O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(clock.sleepCount(), 2);
    platform::nodes().close(fd);
}

// EIO ends the call at once: only EBUSY is worth waiting for, and only a refused permission leads
// to the helper.
TEST_F(OpenDevSimTest, OtherErrorsAreNotRetried) {
    sim::Faults f;
    f.openErrno = EIO;
    setFaults(f);
    errno = 0;
    EXPECT_EQ(kivutill::openDev("/dev/sdb", O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(clock.sleepCount(), 0);
    EXPECT_EQ(machine.helperLaunches(), 0);
}

// The fault stays set, so the node itself never opens; the descriptor can only come from the
// single helper launch.
TEST_F(OpenDevSimTest, RefusedNodeIsOpenedByTheHelper) {
    sim::Faults f;
    f.openErrno = EACCES;
    setFaults(f);
    const int fd = kivutill::openDev("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(machine.helperLaunches(), 1);
    const char text[] = "written through the helper's descriptor";
    // sizeof counts the closing zero byte as well, and the cast matches the signed result. The
    // write shows that the adopted descriptor kept its O_RDWR access.
    EXPECT_EQ(platform::nodes().pwrite(fd, text, sizeof(text), 4096), static_cast<ssize_t>(sizeof(text)));
    platform::nodes().close(fd);
    // Nothing of the exchange with the helper may stay behind in the runtime folder, neither after
    // success nor after a refusal.
    EXPECT_TRUE(runtime.empty());
}

// Without a helper the caller sees the EACCES of the node itself, not an error about the helper,
// and no launch is counted.
TEST_F(OpenDevSimTest, NoHelperLeavesTheNodeRefused) {
    sim::Faults f;
    f.openErrno = EACCES;
    setFaults(f);
    machine.setHelperAvailable(false);
    errno = 0;
    EXPECT_EQ(kivutill::openDev("/dev/sdb", O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(machine.helperLaunches(), 0);
    EXPECT_TRUE(runtime.empty());
}

// --- scripted stand-in helpers -----------------------------------------------------------

class OpenDevScriptedTest : public ::testing::Test {
protected:
    // The hook refuses whatever starts with the test folder's path (rfind from position 0 is a
    // prefix test) and passes other paths to the simulated machine. The scripts below call ::open
    // directly, so the hook does not stop them.
    void SetUp() override {
        std::ofstream(target) << "card image contents";
        hooked.hooks().onOpen = [this](const char* path, int flags) {
            if (std::string(path).rfind(dir.path(), 0) == 0) {
                errno = EACCES;  // as a node the user may not open
                return -1;
            }
            return base.nodes().open(path, flags);
        };
    }

    // The reference is taken before the pointer is moved into the machine. The launcher object
    // itself stays where it is, so a test can still ask it for its launches, but the machine owns
    // it from then on.
    devtest::ScriptedLauncher& install(devtest::HelperScript script, std::chrono::seconds window = 5s) {
        auto launcher = std::make_unique<devtest::ScriptedLauncher>(std::move(script), window);
        devtest::ScriptedLauncher& ref = *launcher;
        hooked.setLauncher(std::move(launcher));
        return ref;
    }

    devtest::TempDir dir;
    std::string target = dir / "card.img";
    RuntimeDir runtime;
    sim::SimMachine base;
    devtest::TestMachine hooked{base};
    platform::ScopedMachine scoped{hooked};
    platform::ManualClock clock;
    platform::ScopedClock scopedClock{clock};
};

// The script captures these locals by reference, so they are declared before it is installed. The
// path and the flags must arrive as the caller gave them, with no flag added.
TEST_F(OpenDevScriptedTest, DescriptorOfTheHelperIsAdopted) {
    std::string seenPath;
    std::uint32_t seenFlags = 0;
    auto& launcher = install([&](const HelperRun& run) {
        serve(run, [&](int sock, const std::string& path, std::uint32_t flags) {
            seenPath = path;
            seenFlags = flags;
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            // The script closes its own descriptor right after sending it; the later read works
            // because the client holds a separate one.
            platform::helperSendReply(sock, 0, fd);
            ::close(fd);
        });
    });
    const int fd = kivutill::openDev(target.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(seenPath, target);
    EXPECT_EQ(seenFlags, static_cast<std::uint32_t>(O_RDWR));
    // Zero-filled and longer than the 4 bytes read, so the text is terminated for the comparison.
    char text[8] = {};
    EXPECT_EQ(platform::nodes().pread(fd, text, 4, 0), 4);
    EXPECT_STREQ(text, "card");
    platform::nodes().close(fd);
    EXPECT_EQ(launcher.launches(), 1);
    EXPECT_TRUE(runtime.empty());
}

TEST_F(OpenDevScriptedTest, BusyHelperRepliesAreRetried) {
    auto& launcher = install([&](const HelperRun& run) {
        serve(run, [&](int sock, const std::string& path, std::uint32_t) {
            // Launches count from 1: numbers 1 and 2 answer EBUSY and number 3 opens the file. A
            // busy reply thus costs a sleep and a fresh helper, under the same limit of three
            // attempts as a busy node.
            if (run.launch < 3) {
                platform::helperSendReply(sock, EBUSY, -1);
                return;
            }
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            platform::helperSendReply(sock, 0, fd);
            ::close(fd);
        });
    });
    const int fd = kivutill::openDev(target.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(launcher.launches(), 3);
    EXPECT_EQ(clock.sleepCount(), 2);
    platform::nodes().close(fd);
}

// ENXIO differs from the EACCES of the hook, so the test can tell whose error comes back: once the
// helper has answered, its errno replaces that of the first open.
TEST_F(OpenDevScriptedTest, RefusalOfTheHelperIsTheErrno) {
    install([](const HelperRun& run) {
        serve(run, [](int sock, const std::string&, std::uint32_t) { platform::helperSendReply(sock, ENXIO, -1); });
    });
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_TRUE(runtime.empty());
}

} // namespace

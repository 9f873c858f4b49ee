/*
 * Plays the engine's side against the helper that a simulated machine launches. The fixture
 * listens on a Unix socket; exchange() launches the helper, accepts its connection, compares the
 * peer's pid and uid with the expected ones, sends one request and returns the reply's errno and
 * descriptor. The helper tests share one simulated disk, "sdb", and steer the outcome with faults
 * on that disk and switches on the machine. The last two tests use no fixture and check the driver
 * versions and file systems the machine reports.
 */
#include "platform/Privileged.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platformtest;
using platform::sim::DiskSpec;
using platform::sim::SimMachine;

namespace {

// The engine's side of one helper attempt, reduced to what the protocol needs: a listening
// socket in a private folder, the helper launched, its connection accepted and checked.
class SimHelper : public ::testing::Test {
protected:
    // The socket has to be bound and listening before a test launches the helper, because a
    // connect to a path where nobody listens fails at once.
    void SetUp() override {
        DiskSpec spec;
        spec.name = "sdb";
        spec.image = dir.file("sdb.img");
        spec.sizeBytes = 1 << 20;
        // Offset and size in bytes: sdb1 covers bytes 4096 to 69631 of the image, so offset 65536
        // within sdb1 is the first one past its end.
        spec.partitions = {{4096, 65536}};
        disk = &sim.addDisk(spec);
        socketPath = dir.file("sock");
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path is copied with its terminating zero and has to fit sun_path, 108 bytes on
        // Linux, so the temporary folder needs a short path.
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + 1)),
                  0);
        ASSERT_EQ(::listen(listener, 1), 0);
    }
    void TearDown() override { ::close(listener); }

    // One full exchange; answers the reply's errno and descriptor.
    std::pair<std::uint32_t, int> exchange(const std::string& path, int flags) {
        // Starts at a value that is no success, so the check for 0 shows that launch() wrote it.
        int err = -1;
        auto helper = sim.helperLauncher().launch(socketPath, err);
        EXPECT_EQ(err, 0);
        // ~0U with no descriptor matches neither a success nor an errno the tests expect, so a
        // failed launch also shows in the caller's checks.
        if (!helper) return {~0U, -1};
        pollfd p{listener, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(conn, 0);
        // SO_PEERCRED gives the ids the kernel recorded for the process that connected. Comparing
        // them with the helper's own ties the connection to the process launched above, not just
        // to someone who knew the path.
        ucred cred{};
        socklen_t len = sizeof(cred);
        EXPECT_EQ(::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
        EXPECT_EQ(cred.pid, helper->expectedPid());
        EXPECT_EQ(cred.uid, helper->expectedUid());
        EXPECT_EQ(platform::helperSendRequest(conn, path, static_cast<std::uint32_t>(flags)), 0);
        std::uint32_t replyErr = 0;
        int fd = -1;
        EXPECT_EQ(platform::helperReceiveReply(conn, replyErr, fd), 0);
        ::close(conn);
        EXPECT_TRUE(helper->waitFor(std::chrono::seconds(5)));
        // The caller owns the descriptor and has to close it or hand it to the nodes; it stays -1
        // when the reply brought none.
        return {replyErr, fd};
    }

    // Declared before the machine, so it is destroyed after it and the folder outlives the machine
    // that has its image there.
    TempDir dir;
    SimMachine sim;
    platform::sim::SimDevice* disk = nullptr;
    std::string socketPath;
    int listener = -1;
};

} // namespace

// The EACCES fault stays set during the exchange, yet the helper's open succeeds: it hits the
// caller's own open only. Compare the EIO fault in the next test, which does come back through the
// helper.
TEST_F(SimHelper, OpensANodeTheCallerMayNotOpen) {
    disk->setFaults({.openErrno = EACCES});
    EXPECT_EQ(sim.nodes().open("/dev/sdb1", O_RDWR), -1);
    EXPECT_EQ(sim.helperLauncher().connectWindow(), std::chrono::seconds(30));

    auto [err, fd] = exchange("/dev/sdb1", O_RDWR | O_EXCL);
    ASSERT_EQ(err, 0U);
    ASSERT_GE(fd, 0);
    // The nodes have not opened this descriptor themselves; adopt() ties it to sdb1 and keeps its
    // number, so the writes below are held to the partition's range.
    ASSERT_EQ(sim.nodes().adopt(fd, "/dev/sdb1"), fd);
    EXPECT_EQ(sim.nodes().pwrite(fd, "h", 1, 0), 1);
    EXPECT_EQ(sim.nodes().pwrite(fd, "h", 1, 65536), -1);  // the partition's window
    // The exclusive open the helper made holds for the adopted descriptor.
    disk->setFaults({});
    // With the EACCES fault cleared, EBUSY can only come from the exclusive claim on sdb1, which
    // also bars an exclusive open of the whole disk.
    errno = 0;
    EXPECT_EQ(sim.nodes().open("/dev/sdb", O_RDONLY | O_EXCL), -1);
    EXPECT_EQ(errno, EBUSY);
    sim.nodes().close(fd);
    // The same open works once the adopted descriptor is closed, so closing it gave up the claim.
    const int again = sim.nodes().open("/dev/sdb", O_RDONLY | O_EXCL);
    EXPECT_GE(again, 0);
    sim.nodes().close(again);
    EXPECT_EQ(sim.helperLaunches(), 1);

    std::vector<std::string> ops;
    for (const auto& e : disk->log()) ops.push_back(e.op);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "adopt"), 1);
}

// Neither a host file that exists nor a missing node gets ENOENT or a descriptor: whatever is not
// a simulated node is answered with EACCES, like a refused one. The refusal counts per node, so
// sdb1 still gets as far as its own open errors while sdb is refused.
TEST_F(SimHelper, RefusalsAndErrorsComeBackAsErrno) {
    const std::string plainFile = dir.file("sdb.img");
    sim.setHelperRefuses("/dev/sdb", true);
    struct Case {
        const char* name;
        std::string path;
        std::uint32_t err;
        std::function<void()> setup;
    } const cases[] = {
        {"refused node", "/dev/sdb", EACCES, nullptr},
        {"no simulated node", plainFile, EACCES, nullptr},
        {"missing node", "/dev/sdq", EACCES, nullptr},
        {"busy node", "/dev/sdb1", EBUSY, [this] { disk->setFaults({.busyOpens = 1}); }},
        {"other open error", "/dev/sdb1", EIO, [this] { disk->setFaults({.openErrno = EIO}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup();
        auto [err, fd] = exchange(c.path, O_RDONLY);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(fd, -1);
        // Faults stay on the disk until replaced, so each case clears its own before the next one
        // runs.
        disk->setFaults({});
    }
    sim.setHelperRefuses("/dev/sdb", false);
    auto [err, fd] = exchange("/dev/sdb", O_RDONLY);
    EXPECT_EQ(err, 0U);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// No helper is started, so the launch count stays 0 and the caller sees a null helper with ENOENT.
TEST_F(SimHelper, UnavailableHelperIsNotLaunched) {
    sim.setHelperAvailable(false);
    int err = 0;
    EXPECT_EQ(sim.helperLauncher().launch(socketPath, err), nullptr);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(sim.helperLaunches(), 0);
}

// The connection is accepted but no request is sent, which leaves the helper blocked; the short
// wait has to time out before terminate() can prove anything.
TEST_F(SimHelper, TerminateStopsAHelperThatWaitsForItsRequest) {
    int err = 0;
    auto helper = sim.helperLauncher().launch(socketPath, err);
    ASSERT_TRUE(helper);
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    EXPECT_FALSE(helper->waitFor(std::chrono::milliseconds(50)));  // still waiting for the request
    helper->terminate();
    EXPECT_TRUE(helper->waitFor(std::chrono::seconds(5)));
    ::close(conn);
}

// The launch itself succeeds even with nobody at the path; the failure shows only in the helper
// ending without a terminate().
TEST_F(SimHelper, HelperWithoutListenerEndsByItself) {
    int err = 0;
    auto helper = sim.helperLauncher().launch(dir.file("nobody-listens"), err);
    ASSERT_TRUE(helper);
    EXPECT_TRUE(helper->waitFor(std::chrono::seconds(5)));
}

// An empty version string means the driver is there without version information, which differs
// from a path that was never set.
TEST(SimDrivers, VersionsAsTheLabSetsThem) {
    SimMachine sim;
    sim.setDriverVersion("/Library/Extensions/Kiv UDF.kext", "2.1.0");
    sim.setDriverVersion("/Library/Extensions/Empty.kext", "");
    struct {
        const char* path;
        platform::DriverVersionResult result;
        const char* version;
    } const cases[] = {
        {"/Library/Extensions/Kiv UDF.kext", platform::DriverVersionResult::Ok, "2.1.0"},
        {"/Library/Extensions/Empty.kext", platform::DriverVersionResult::NoInfo, ""},
        {"/Library/Extensions/Other.kext", platform::DriverVersionResult::NotPresent, ""},
        {"", platform::DriverVersionResult::BadPath, ""},
    };
    for (const auto& c : cases) {
        // A non-empty start value shows that the results other than Ok clear the output as well.
        std::string version = "stale";
        EXPECT_EQ(sim.drivers().version(c.path, version), c.result) << c.path;
        EXPECT_EQ(version, c.version) << c.path;
    }
}

// Names match as a whole: with "kivudf" registered, "udf" is still unknown although it is the tail
// of that name.
TEST(SimDrivers, FileSystemsRegisteredAsTheTestSays) {
    SimMachine sim;
    EXPECT_FALSE(sim.drivers().fileSystemRegistered("kivudf"));
    sim.setFileSystemRegistered("kivudf", true);
    EXPECT_TRUE(sim.drivers().fileSystemRegistered("kivudf"));
    EXPECT_FALSE(sim.drivers().fileSystemRegistered("udf"));
    sim.setFileSystemRegistered("kivudf", false);
    EXPECT_FALSE(sim.drivers().fileSystemRegistered("kivudf"));
}

// openDev / openDeviceOnce: EBUSY retries, the helper route and everything that can go wrong
// with the helper (refusals, time-outs, malformed replies, impostors).
#include "engine/support/DeviceTestSupport.h"

#include "engine/device/OpenDev.h"
#include "platform/Clock.h"
#include "platform/Privileged.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;
using devtest::HelperRun;

// Runs with XDG_RUNTIME_DIR pointing at a folder of the test's own.
class RuntimeDir {
public:
    RuntimeDir() {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) m_old = old;
        ::setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    }
    ~RuntimeDir() {
        if (m_old)
            ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    const std::string& path() const { return m_dir.path(); }
    bool empty() const { return std::filesystem::is_empty(m_dir.path()); }

private:
    devtest::TempDir m_dir;
    std::optional<std::string> m_old;
};

// --- retries on the simulated machine ----------------------------------------------------

class OpenDevSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = dir / "sdb.img";
        spec.sizeBytes = 1 << 20;
        disk = &machine.addDisk(spec);
    }
    void setFaults(const sim::Faults& f) { disk->setFaults(f); }
    int opens() const {
        int n = 0;
        for (const auto& e : disk->log()) n += e.op == "open";
        return n;
    }

    devtest::TempDir dir;
    RuntimeDir runtime;
    sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    platform::ManualClock clock;
    platform::ScopedClock scopedClock{clock};
    sim::SimDevice* disk = nullptr;
};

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

TEST_F(OpenDevSimTest, BusyTwiceThenOpens) {
    sim::Faults f;
    f.busyOpens = 2;
    setFaults(f);
    const int fd = kivutill::openDev("/dev/sdb", O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(clock.sleepCount(), 2);
    platform::nodes().close(fd);
}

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

TEST_F(OpenDevSimTest, RefusedNodeIsOpenedByTheHelper) {
    sim::Faults f;
    f.openErrno = EACCES;
    setFaults(f);
    const int fd = kivutill::openDev("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(machine.helperLaunches(), 1);
    const char text[] = "written through the helper's descriptor";
    EXPECT_EQ(platform::nodes().pwrite(fd, text, sizeof(text), 4096), static_cast<ssize_t>(sizeof(text)));
    platform::nodes().close(fd);
    EXPECT_TRUE(runtime.empty());
}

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

// Connects, receives the request and hands it to answer(sock, path, flags).
void serve(const HelperRun& run, const std::function<void(int, const std::string&, std::uint32_t)>& answer) {
    const int sock = devtest::connectToEngine(run.socketPath);
    if (sock < 0) return;
    std::string path;
    std::uint32_t flags = 0;
    if (platform::helperReceiveRequest(sock, path, flags) == 0) answer(sock, path, flags);
    ::close(sock);
}

class OpenDevScriptedTest : public ::testing::Test {
protected:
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

TEST_F(OpenDevScriptedTest, DescriptorOfTheHelperIsAdopted) {
    std::string seenPath;
    std::uint32_t seenFlags = 0;
    auto& launcher = install([&](const HelperRun& run) {
        serve(run, [&](int sock, const std::string& path, std::uint32_t flags) {
            seenPath = path;
            seenFlags = flags;
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            platform::helperSendReply(sock, 0, fd);
            ::close(fd);
        });
    });
    const int fd = kivutill::openDev(target.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(seenPath, target);
    EXPECT_EQ(seenFlags, static_cast<std::uint32_t>(O_RDWR));
    char text[8] = {};
    EXPECT_EQ(platform::nodes().pread(fd, text, 4, 0), 4);
    EXPECT_STREQ(text, "card");
    platform::nodes().close(fd);
    EXPECT_EQ(launcher.launches(), 1);
    EXPECT_TRUE(runtime.empty());
}

TEST_F(OpenDevScriptedTest, ErrorReplyWithADescriptorFailsAndClosesIt) {
    install([&](const HelperRun& run) {
        serve(run, [&](int sock, const std::string& path, std::uint32_t) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            platform::helperSendReply(sock, EACCES, fd);
            ::close(fd);
        });
    });
    const int before = devtest::openDescriptorCount();
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(devtest::openDescriptorCount(), before);
}

TEST_F(OpenDevScriptedTest, BusyHelperRepliesAreRetried) {
    auto& launcher = install([&](const HelperRun& run) {
        serve(run, [&](int sock, const std::string& path, std::uint32_t) {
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

TEST_F(OpenDevScriptedTest, HelperThatNeverConnectsTimesOutAndLeavesNothing) {
    auto& launcher = install([](const HelperRun& run) { run.waitForStop(30s); }, 1s);
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the stuck helper was stopped
    EXPECT_EQ(launcher.launches(), 1);
    EXPECT_TRUE(runtime.empty());
}

TEST_F(OpenDevScriptedTest, HelperThatEndsWithoutConnectingIsARefusal) {
    install([](const HelperRun&) {}, 60s);
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the whole window
    EXPECT_TRUE(runtime.empty());
}

struct MalformedCase {
    const char* name;
    std::function<void(int sock, const std::string& path)> reply;
};

// Test names and failure messages show the case by its name.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedReplyTest : public OpenDevScriptedTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedReplyTest, FailsAndLeaksNoDescriptor) {
    install([&](const HelperRun& run) {
        serve(run, [&](int sock, const std::string& path, std::uint32_t) { GetParam().reply(sock, path); });
    });
    const int before = devtest::openDescriptorCount();
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(devtest::openDescriptorCount(), before);
    EXPECT_TRUE(runtime.empty());
}

// Sends data bytes with SCM_RIGHTS carrying fds.
void sendRaw(int sock, const void* data, std::size_t length, const std::vector<int>& fds) {
    iovec iov{const_cast<void*>(data), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ::sendmsg(sock, &msg, MSG_NOSIGNAL);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MalformedReplyTest,
    ::testing::Values(
        MalformedCase{"SuccessWithoutDescriptor",
                      [](int sock, const std::string&) { platform::helperSendReply(sock, 0, -1); }},
        MalformedCase{"TwoDescriptors",
                      [](int sock, const std::string& path) {
                          const int a = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                          const int b = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                          const std::uint32_t ok = 0;
                          sendRaw(sock, &ok, sizeof(ok), {a, b});
                          ::close(a);
                          ::close(b);
                      }},
        MalformedCase{"ShortData",
                      [](int sock, const std::string& path) {
                          const int a = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                          const std::uint16_t half = 0;
                          sendRaw(sock, &half, sizeof(half), {a});
                          ::close(a);
                      }},
        MalformedCase{"NoReply", [](int, const std::string&) {}}),
    [](const ::testing::TestParamInfo<MalformedCase>& p) { return std::string(p.param.name); });

TEST_F(OpenDevScriptedTest, PeerThatIsNotTheHelperIsRefused) {
    for (int which = 0; which < 2; ++which) {
        std::atomic<bool> replied{false};
        auto& launcher = install([&](const HelperRun& run) {
            serve(run, [&](int sock, const std::string& path, std::uint32_t) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                platform::helperSendReply(sock, 0, fd);
                ::close(fd);
                replied = true;
            });
        });
        if (which == 0)
            launcher.pidOffset = 1;
        else
            launcher.uidOffset = 1;
        const int before = devtest::openDescriptorCount();
        errno = 0;
        EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1) << which;
        EXPECT_EQ(errno, EPERM) << which;
        EXPECT_FALSE(replied) << which;  // the impostor never got the request
        EXPECT_EQ(devtest::openDescriptorCount(), before);
    }
}

TEST_F(OpenDevScriptedTest, PathsOver1024BytesAreRefusedBeforeAnythingStarts) {
    auto& launcher = install([](const HelperRun& run) {
        serve(run, [](int sock, const std::string&, std::uint32_t) { platform::helperSendReply(sock, EACCES, -1); });
    });
    std::string longPath = dir.path() + "/";
    longPath += std::string(1025 - longPath.size(), 'x');
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(longPath.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(launcher.launches(), 0);

    // 1024 bytes still go to the helper, whole.
    longPath.pop_back();
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(longPath.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(launcher.launches(), 1);
}

TEST_F(OpenDevScriptedTest, SocketLivesInAPrivateDirectoryAndSignalsAreUntouched) {
    struct sigaction chldBefore {}, pipeBefore {};
    ::sigaction(SIGCHLD, nullptr, &chldBefore);
    ::sigaction(SIGPIPE, nullptr, &pipeBefore);
    struct stat dirStat {};
    std::string socketDir;
    bool signalsKept = false;
    install([&](const HelperRun& run) {
        socketDir = std::filesystem::path(run.socketPath).parent_path().string();
        ::stat(socketDir.c_str(), &dirStat);
        struct sigaction chld {}, pipe {};
        ::sigaction(SIGCHLD, nullptr, &chld);
        ::sigaction(SIGPIPE, nullptr, &pipe);
        signalsKept = chld.sa_handler == chldBefore.sa_handler && chld.sa_flags == chldBefore.sa_flags &&
                      pipe.sa_handler == pipeBefore.sa_handler && pipe.sa_flags == pipeBefore.sa_flags;
        serve(run, [](int sock, const std::string&, std::uint32_t) { platform::helperSendReply(sock, EACCES, -1); });
    });
    EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1);
    EXPECT_EQ(std::filesystem::path(socketDir).parent_path().string(), runtime.path());
    EXPECT_TRUE(S_ISDIR(dirStat.st_mode));
    EXPECT_EQ(dirStat.st_mode & 0777, 0700U);
    EXPECT_EQ(dirStat.st_uid, ::getuid());
    EXPECT_TRUE(signalsKept);
    EXPECT_TRUE(runtime.empty());
}

TEST_F(OpenDevScriptedTest, HelperHangingUpDoesNotRaiseSigpipe) {
    install([](const HelperRun& run) { ::close(devtest::connectToEngine(run.socketPath)); });
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1);  // alive: no SIGPIPE
    EXPECT_TRUE(errno == EPIPE || errno == EPROTO || errno == ECONNRESET) << errno;
}

TEST_F(OpenDevScriptedTest, AttemptsOfOneProcessDoNotOverlap) {
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    auto& launcher = install([&](const HelperRun& run) {
        const int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(50ms);
        serve(run, [](int sock, const std::string&, std::uint32_t) { platform::helperSendReply(sock, EACCES, -1); });
        --active;
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] { EXPECT_EQ(kivutill::openDeviceOnce(target.c_str(), O_RDONLY), -1); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(launcher.launches(), 3);
    EXPECT_EQ(most.load(), 1);
}

} // namespace

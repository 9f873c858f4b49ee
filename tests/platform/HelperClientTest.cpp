// openThroughHelper: the client side of the privileged opening helper, against scripted
// stand-in helpers: descriptors, refusals, time-outs, malformed replies, impostors, the socket
// folder, and attempts of several threads.
#include "platform/Privileged.h"
#include "platform/support/HelperTestSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platformtest::HelperRun;
using platformtest::HelperScript;
using platformtest::ScriptedLauncher;
using platformtest::serve;

// Opens path with openFlags and sends the descriptor with err as the reply.
void replyWithFile(int sock, const std::string& path, int openFlags, std::uint32_t err) {
    const int fd = ::open(path.c_str(), openFlags | O_CLOEXEC);
    platform::helperSendReply(sock, err, fd);
    ::close(fd);
}

class HelperClientTest : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(target) << "card image contents"; }

    ScriptedLauncher& install(HelperScript script, std::chrono::seconds window = 5s) {
        launcher = std::make_unique<ScriptedLauncher>(std::move(script), window);
        return *launcher;
    }

    platformtest::TempDir dir;
    std::string target = dir.file("card.img");
    platformtest::RuntimeDir runtime;
    std::unique_ptr<ScriptedLauncher> launcher;
};

TEST_F(HelperClientTest, DescriptorOfTheHelperIsReceived) {
    std::string seenPath;
    std::uint32_t seenFlags = 0;
    install([&](const HelperRun& run) {
        serve(run, [&](int sock, const std::string& path, std::uint32_t flags) {
            seenPath = path;
            seenFlags = flags;
            replyWithFile(sock, path, O_RDWR, 0);
        });
    });
    int fd = -1;
    ASSERT_EQ(platform::openThroughHelper(*launcher, target, O_RDWR, fd), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(seenPath, target);
    EXPECT_EQ(seenFlags, static_cast<std::uint32_t>(O_RDWR));
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    char text[8] = {};
    EXPECT_EQ(::pread(fd, text, 4, 0), 4);
    EXPECT_STREQ(text, "card");
    ::close(fd);
    EXPECT_EQ(launcher->launches(), 1);
    EXPECT_TRUE(runtime.empty());
}

TEST_F(HelperClientTest, ErrorReplyWithADescriptorFailsAndClosesIt) {
    install([&](const HelperRun& run) {
        serve(run, [](int sock, const std::string& path, std::uint32_t) {
            replyWithFile(sock, path, O_RDONLY, EACCES);
        });
    });
    const int before = platformtest::openFdCount();
    int fd = 0;
    EXPECT_EQ(platform::openThroughHelper(*launcher, target, O_RDONLY, fd), EACCES);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(platformtest::openFdCount(), before);
}

TEST_F(HelperClientTest, HelperThatNeverConnectsTimesOutAndLeavesNothing) {
    auto& scripted = install([](const HelperRun& run) { run.waitForStop(30s); }, 1s);
    const auto started = std::chrono::steady_clock::now();
    int fd = 0;
    EXPECT_EQ(platform::openThroughHelper(*launcher, target, O_RDONLY, fd), ETIMEDOUT);
    EXPECT_EQ(fd, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the stuck helper was stopped
    EXPECT_EQ(scripted.launches(), 1);
    EXPECT_TRUE(runtime.empty());
}

TEST_F(HelperClientTest, HelperThatEndsWithoutConnectingIsARefusal) {
    install([](const HelperRun&) {}, 60s);
    const auto started = std::chrono::steady_clock::now();
    int fd = 0;
    EXPECT_EQ(platform::openThroughHelper(*launcher, target, O_RDONLY, fd), EACCES);
    EXPECT_EQ(fd, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the whole window
    EXPECT_TRUE(runtime.empty());
}

// A launcher that starts nothing.
class NoHelper final : public platform::HelperLauncher {
public:
    explicit NoHelper(int err) : m_err(err) {}
    std::unique_ptr<platform::HelperProcess> launch(const std::string&, int& err) override {
        err = m_err;
        return nullptr;
    }
    std::chrono::seconds connectWindow() const override { return 5s; }

private:
    int m_err;
};

TEST_F(HelperClientTest, NoHelperToStartLeavesTheNodeRefused) {
    for (const int launchErr : {ENOENT, 0}) {
        NoHelper none(launchErr);
        int fd = 0;
        EXPECT_EQ(platform::openThroughHelper(none, target, O_RDONLY, fd), EACCES) << launchErr;
        EXPECT_EQ(fd, -1);
    }
    NoHelper failing(EAGAIN);
    int fd = 0;
    EXPECT_EQ(platform::openThroughHelper(failing, target, O_RDONLY, fd), EAGAIN);
    EXPECT_TRUE(runtime.empty());
}

struct MalformedCase {
    const char* name;
    std::function<void(int sock, const std::string& path)> reply;
};

// Test names and failure messages show the case by its name.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedReplyTest : public HelperClientTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedReplyTest, FailsAndLeaksNoDescriptor) {
    install([&](const HelperRun& run) {
        serve(run, [&](int sock, const std::string& path, std::uint32_t) { GetParam().reply(sock, path); });
    });
    const int before = platformtest::openFdCount();
    int fd = 0;
    EXPECT_EQ(platform::openThroughHelper(*launcher, target, O_RDONLY, fd), EPROTO);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(platformtest::openFdCount(), before);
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

TEST_F(HelperClientTest, PeerThatIsNotTheHelperIsRefused) {
    for (int which = 0; which < 2; ++which) {
        std::atomic<bool> replied{false};
        auto& scripted = install([&](const HelperRun& run) {
            serve(run, [&](int sock, const std::string& path, std::uint32_t) {
                replyWithFile(sock, path, O_RDONLY, 0);
                replied = true;
            });
        });
        if (which == 0)
            scripted.pidOffset = 1;
        else
            scripted.uidOffset = 1;
        const int before = platformtest::openFdCount();
        int fd = 0;
        EXPECT_EQ(platform::openThroughHelper(*launcher, target, O_RDONLY, fd), EPERM) << which;
        EXPECT_EQ(fd, -1) << which;
        EXPECT_FALSE(replied) << which;  // the impostor never got the request
        EXPECT_EQ(platformtest::openFdCount(), before);
    }
}

TEST_F(HelperClientTest, PathsOver1024BytesAreRefusedBeforeAnythingStarts) {
    auto& scripted = install([](const HelperRun& run) {
        serve(run, [](int sock, const std::string&, std::uint32_t) { platform::helperSendReply(sock, EACCES, -1); });
    });
    std::string longPath = dir.path() + "/";
    longPath += std::string(1025 - longPath.size(), 'x');
    int fd = 0;
    EXPECT_EQ(platform::openThroughHelper(*launcher, longPath, O_RDONLY, fd), ENAMETOOLONG);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(scripted.launches(), 0);

    // 1024 bytes still go to the helper, whole.
    longPath.pop_back();
    EXPECT_EQ(platform::openThroughHelper(*launcher, longPath, O_RDONLY, fd), EACCES);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(scripted.launches(), 1);
}

TEST_F(HelperClientTest, SocketLivesInAPrivateDirectoryAndSignalsAreUntouched) {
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
    int fd = 0;
    EXPECT_EQ(platform::openThroughHelper(*launcher, target, O_RDONLY, fd), EACCES);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(std::filesystem::path(socketDir).parent_path().string(), runtime.path());
    EXPECT_TRUE(S_ISDIR(dirStat.st_mode));
    EXPECT_EQ(dirStat.st_mode & 0777, 0700U);
    EXPECT_EQ(dirStat.st_uid, ::getuid());
    EXPECT_TRUE(signalsKept);
    EXPECT_TRUE(runtime.empty());
}

TEST_F(HelperClientTest, HelperHangingUpDoesNotRaiseSigpipe) {
    install([](const HelperRun& run) { ::close(platformtest::connectToEngine(run.socketPath)); });
    int fd = 0;
    const int err = platform::openThroughHelper(*launcher, target, O_RDONLY, fd);  // alive: no SIGPIPE
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(err == EPIPE || err == EPROTO || err == ECONNRESET) << err;
}

// A helper attempt as the launcher sees it: from its launch until the client lets go of the
// helper. Tells the launcher when it ends.
class CountedHelper final : public platform::HelperProcess {
public:
    CountedHelper(std::unique_ptr<platform::HelperProcess> helper, std::function<void()> ended)
        : m_helper(std::move(helper)), m_ended(std::move(ended)) {}
    ~CountedHelper() override {
        m_helper.reset();
        m_ended();
    }
    CountedHelper(const CountedHelper&) = delete;
    CountedHelper& operator=(const CountedHelper&) = delete;

    pid_t expectedPid() const override { return m_helper->expectedPid(); }
    uid_t expectedUid() const override { return m_helper->expectedUid(); }
    bool waitFor(std::chrono::milliseconds timeout) override { return m_helper->waitFor(timeout); }
    void terminate() override { m_helper->terminate(); }

private:
    std::unique_ptr<platform::HelperProcess> m_helper;
    std::function<void()> m_ended;
};

// Starts helpers that refuse every request and records the most attempts alive at once. The
// first launch is held until a second launch starts (the attempts overlap) or kHold has
// passed: callers that are not kept apart launch within that time, so an overlap is always
// seen; with the attempts kept apart no second launch can come while the first is held.
class OverlapLauncher final : public platform::HelperLauncher {
public:
    static constexpr auto kHold = 2s;

    std::unique_ptr<platform::HelperProcess> launch(const std::string& socketPath, int& err) override {
        err = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        const int n = ++m_launches;
        m_most = std::max(m_most, ++m_alive);
        m_changed.notify_all();
        if (n == 1) m_changed.wait_for(lock, kHold, [this] { return m_launches > 1; });
        lock.unlock();
        auto helper = std::make_unique<platformtest::ThreadHelper>(
            [](const HelperRun& run) {
                serve(run, [](int sock, const std::string&, std::uint32_t) {
                    platform::helperSendReply(sock, EACCES, -1);
                });
            },
            socketPath, n, ::getpid(), ::getuid());
        return std::make_unique<CountedHelper>(std::move(helper), [this] {
            std::lock_guard<std::mutex> ended(m_mutex);
            --m_alive;
        });
    }
    std::chrono::seconds connectWindow() const override { return 5s; }

    int launches() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_launches;
    }
    int most() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_most;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_launches = 0;
    int m_alive = 0;
    int m_most = 0;
};

TEST_F(HelperClientTest, AttemptsOfOneProcessDoNotOverlap) {
    OverlapLauncher overlap;
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            int fd = 0;
            EXPECT_EQ(platform::openThroughHelper(overlap, target, O_RDONLY, fd), EACCES);
            EXPECT_EQ(fd, -1);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(overlap.launches(), 3);
    EXPECT_EQ(overlap.most(), 1);
    EXPECT_TRUE(runtime.empty());
}

} // namespace

// The client side of the privileged opening helper: openThroughHelper (Privileged.h, and the
// machine's form in Machine.h).
#include "platform/Machine.h"
#include "platform/Privileged.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

using namespace std::chrono_literals;

// Send and receive time-out of the exchange with a connected helper.
constexpr auto kExchangeTimeout = 10s;
// How long an exited or stopped helper may take to be reaped.
constexpr auto kReapWait = 2s;
// Interval at which a helper that ended without connecting is noticed.
constexpr auto kConnectPollSlice = 100ms;

// Helper attempts of one process are serialised: the callers (engine, drive layer, card
// workers) run on different threads.
std::mutex& helperMutex() {
    static std::mutex m;
    return m;
}

// A listening socket bound inside a private (0700) directory; everything is removed when it
// goes out of scope.
class PrivateSocket {
public:
    PrivateSocket() = default;
    ~PrivateSocket() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_path.empty()) ::unlink(m_path.c_str());
        if (!m_dir.empty()) ::rmdir(m_dir.c_str());
    }
    PrivateSocket(const PrivateSocket&) = delete;
    PrivateSocket& operator=(const PrivateSocket&) = delete;

    // Answers 0 or an errno value.
    int create() {
        std::string base = "/tmp";
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat st {};
        if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
            fits(std::string(runtime)))
            base = runtime;
        if (!fits(base)) return ENAMETOOLONG;

        std::string templ = base + "/zar_sock_XXXXXX";
        if (!::mkdtemp(templ.data())) return errno;  // mkdtemp makes the directory 0700
        m_dir = templ;

        const std::string path = m_dir + "/sock";
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return errno;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return errno;
        m_path = path;
        if (::listen(m_fd, 1) != 0) return errno;
        return 0;
    }

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

private:
    static bool fits(const std::string& base) {
        // base + "/zar_sock_XXXXXX/sock" and its terminator must fit sun_path.
        return base.size() + std::strlen("/zar_sock_XXXXXX/sock") + 1 <= sizeof(sockaddr_un{}.sun_path);
    }

    int m_fd = -1;
    std::string m_dir;
    std::string m_path;
};

int acceptOne(int listenFd, HelperProcess& helper, int& conn) {
    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return errno;
    // Only the process we started may answer: anyone else could hand us a descriptor of
    // their choice.
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred) ||
        cred.pid != helper.expectedPid() || cred.uid != helper.expectedUid()) {
        ::close(c);
        return EPERM;
    }
    conn = c;
    return 0;
}

// Waits for the helper's connection within the window. Answers 0 (conn set) or an errno:
// ETIMEDOUT when it did not connect in time, EACCES when it ended without connecting (a
// declined authentication), EPERM when the peer is not the helper.
int acceptHelper(int listenFd, std::chrono::seconds window, HelperProcess& helper, int& conn) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    bool helperEnded = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kConnectPollSlice);
        if (helperEnded || slice < std::chrono::steady_clock::duration::zero()) slice = {};
        pollfd p{listenFd, POLLIN, 0};
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready > 0) {
            const int err = acceptOne(listenFd, helper, conn);
            if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
            return err;
        }
        if (helperEnded) return EACCES;
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
        // A helper that has ended will not connect; look at the socket once more, then give up.
        helperEnded = helper.waitFor(0ms);
    }
}

// Sets both time-outs of a connection. Answers 0 or an errno.
int setTimeouts(int conn, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
    const auto toTimeval = [](std::chrono::milliseconds ms) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
        return tv;
    };
    const timeval rcv = toTimeval(receive);
    const timeval snd = toTimeval(send);
    if (::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof(rcv)) != 0 ||
        ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd)) != 0)
        return errno;
    return 0;
}

// Sends the request and receives the reply on a connected helper. Answers 0 with fd set, or
// an errno value (the helper's own for a refusal).
int exchange(int conn, const std::string& path, int flags, int& fd) {
    fd = -1;
    if (const int err = setTimeouts(conn, kExchangeTimeout, kExchangeTimeout)) return err;
    int err = helperSendRequest(conn, path, static_cast<std::uint32_t>(flags));
    std::uint32_t replyErr = 0;
    if (err == 0) err = helperReceiveReply(conn, replyErr, fd);
    if (err == EAGAIN) err = ETIMEDOUT;  // SO_RCVTIMEO / SO_SNDTIMEO expired
    if (err == 0 && replyErr != 0) err = static_cast<int>(replyErr);
    if (err != 0 && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return err;
}

// Lets the helper end: it exits by itself after answering; one that is stuck is asked to
// stop. A helper started as root may not be ours to stop; it ends at its own deadline.
void finishHelper(HelperProcess& helper, bool answered) {
    if (answered && helper.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kReapWait))) return;
    helper.terminate();
    helper.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kReapWait));
}

// Starts a helper and takes its connection; the socket file is gone when this returns.
// Answers 0 with helper and conn set, or an errno; a helper that did not connect has been let
// go already. The caller holds helperMutex().
int connectHelper(HelperLauncher& launcher, std::unique_ptr<HelperProcess>& helper, int& conn) {
    conn = -1;
    PrivateSocket sock;
    if (const int err = sock.create(); err != 0) return err;

    int launchErr = 0;
    helper = launcher.launch(sock.path(), launchErr);
    // No helper to start: the node simply stays refused.
    if (!helper) return launchErr != 0 && launchErr != ENOENT ? launchErr : EACCES;

    const int err = acceptHelper(sock.fd(), launcher.connectWindow(), *helper, conn);
    if (err != 0) {
        finishHelper(*helper, false);
        helper.reset();
    }
    return err;
}

} // namespace

int openThroughHelper(HelperLauncher& launcher, const std::string& path, int flags, int& fd) {
    fd = -1;
    // The request carries at most kHelperMaxPath bytes; a cut path would name another node.
    if (path.size() > kHelperMaxPath) return ENAMETOOLONG;

    std::lock_guard<std::mutex> lock(helperMutex());
    std::unique_ptr<HelperProcess> helper;
    int conn = -1;
    if (const int err = connectHelper(launcher, helper, conn)) return err;
    const int err = exchange(conn, path, flags, fd);
    ::close(conn);
    finishHelper(*helper, true);
    return err;
}

int openThroughHelper(Machine& m, const std::string& path, int flags, int& fd) {
    int received = -1;
    if (const int err = openThroughHelper(m.helperLauncher(), path, flags, received); err != 0) {
        fd = -1;
        return err;
    }
    fd = m.nodes().adopt(received, path.c_str());
    if (fd >= 0) return 0;
    const int err = errno;
    ::close(received);
    return err;
}

// --- pass-through sessions ----------------------------------------------------------------

namespace {

// What the caller allows for the two processes' clocks and the exchange itself when judging
// whether the helper is still there for a command.
constexpr auto kSessionMargin = 15s;

} // namespace

HelperSession::HelperSession(std::unique_ptr<HelperProcess> helper, int conn)
    : m_helper(std::move(helper)), m_conn(conn), m_started(std::chrono::steady_clock::now()), m_lastUse(m_started) {}

HelperSession::~HelperSession() {
    // Closing our end is the helper's signal to end.
    ::close(m_conn);
    finishHelper(*m_helper, !m_broken);
}

int HelperSession::start(HelperLauncher& launcher, const std::string& path, int flags,
                         std::unique_ptr<HelperSession>& session) {
    session.reset();
    if (path.size() > kHelperMaxPath) return ENAMETOOLONG;
    if ((static_cast<std::uint32_t>(flags) & kHelperSessionFlag) != 0) return EINVAL;

    std::lock_guard<std::mutex> lock(helperMutex());
    std::unique_ptr<HelperProcess> helper;
    int conn = -1;
    if (const int err = connectHelper(launcher, helper, conn)) return err;
    int err = setTimeouts(conn, kExchangeTimeout, kExchangeTimeout);
    if (err == 0) err = helperSendRequest(conn, path, static_cast<std::uint32_t>(flags) | kHelperSessionFlag);
    std::uint32_t replyErr = 0;
    if (err == 0) err = helperReceiveSessionReply(conn, replyErr);
    if (err == EAGAIN) err = ETIMEDOUT;
    if (err == 0 && replyErr != 0) err = static_cast<int>(replyErr);
    if (err != 0) {
        ::close(conn);
        finishHelper(*helper, true);
        return err;
    }
    session.reset(new HelperSession(std::move(helper), conn));
    return 0;
}

int HelperSession::execute(const HelperCommand& cmd, const void* dataOut, HelperCommandReply& reply,
                           std::uint8_t* sense, std::vector<std::uint8_t>& dataIn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    reply = {};
    dataIn.clear();
    if (m_broken) return EPIPE;
    const auto answerWithin =
        std::chrono::milliseconds(std::min(cmd.timeoutMs, kHelperMaxCommandTimeoutMs)) + kExchangeTimeout;
    int err = setTimeouts(m_conn, answerWithin, kExchangeTimeout);
    // A command that breaks the rules is refused before anything is sent; the session goes on.
    if (err == 0) {
        err = helperSendCommand(m_conn, cmd, dataOut);
        if (err == EINVAL) return EINVAL;
    }
    if (err == 0) err = helperReceiveCommandReply(m_conn, cmd, reply, sense, dataIn);
    m_lastUse = std::chrono::steady_clock::now();
    if (err == EAGAIN) err = ETIMEDOUT;
    if (err != 0) m_broken = true;  // the stream may be anywhere in an answer: never reused
    return err;
}

bool HelperSession::usableFor(std::chrono::milliseconds commandTimeout) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_broken) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastUse + kSessionMargin >= kHelperSessionIdle) return false;
    return now + commandTimeout + kExchangeTimeout + kSessionMargin < m_started + kHelperSessionDeadline;
}

} // namespace platform

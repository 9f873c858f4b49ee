#include "helper/HelperServer.h"

#include "platform/Privileged.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace helper {

namespace {

using Clock = std::chrono::steady_clock;

// Sets both socket time-outs to the exchange time-out, cut to what is left before the deadline.
bool setTimeouts(int sock, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    left = std::min<std::chrono::microseconds>(left, kHelperIoTimeout);
    if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    return ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
           ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

// Whether fd is the very file that was approved (it may have been replaced in between).
bool sameFile(const struct stat& approved, const struct stat& opened) {
    if ((approved.st_mode & S_IFMT) != (opened.st_mode & S_IFMT)) return false;
    if (approved.st_dev != opened.st_dev || approved.st_ino != opened.st_ino) return false;
    if (S_ISBLK(opened.st_mode) || S_ISCHR(opened.st_mode)) return approved.st_rdev == opened.st_rdev;
    return true;
}

// Writes path into the log without letting its bytes start new lines or control the console.
std::string printable(const std::string& path) {
    std::string out;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Opens path for the request if the policy allows it. Answers 0 with fd set, or an errno.
// The node is first pinned with O_PATH (which runs no driver's open) and approved from that
// very inode; only then is it opened, through the pinned descriptor, so nothing the caller
// swaps in after the approval is ever opened with our rights.
int openApproved(const std::string& path, int requestedFlags, const OpenPolicy& policy, int& fd) {
    fd = -1;
    if (path.empty() || path.front() != '/') return EINVAL;
    if ((requestedFlags & O_ACCMODE) == O_ACCMODE) return EINVAL;
    const int pinned = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pinned < 0) return errno == ELOOP ? EACCES : errno;  // a symbolic link is never followed
    struct stat approved {};
    if (::fstat(pinned, &approved) != 0) {
        const int err = errno;
        ::close(pinned);
        return err;
    }
    if (const int refused = policy.approve(path, approved)) {
        ::close(pinned);
        ::syslog(LOG_WARNING, "refused %s (%d)", printable(path).c_str(), refused);
        return refused;
    }
    const std::string reopen = "/proc/self/fd/" + std::to_string(pinned);
    const int opened = ::open(reopen.c_str(), maskedOpenFlags(requestedFlags) | O_NOCTTY);
    const int openErr = errno;
    ::close(pinned);
    if (opened < 0) return openErr;
    struct stat actual {};
    if (::fstat(opened, &actual) != 0 || !sameFile(approved, actual)) {
        ::close(opened);
        ::syslog(LOG_WARNING, "refused %s: replaced while opening", printable(path).c_str());
        return EACCES;
    }
    fd = opened;
    return 0;
}

} // namespace

int maskedOpenFlags(int requested) {
    return requested & (O_ACCMODE | O_EXCL | O_DIRECT | O_CLOEXEC | O_NONBLOCK);
}

int runHelper(const char* socketPath, const OpenPolicy& policy) {
    const Clock::time_point deadline = Clock::now() + kHelperDeadline;
    if (!socketPath) return 1;
    sockaddr_un addr{};
    const std::size_t length = std::strlen(socketPath);
    if (length == 0 || length >= sizeof(addr.sun_path)) {
        ::syslog(LOG_ERR, "bad socket path");
        return 1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath, length + 1);

    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 1;
    int result = 1;
    // A blocking connect to a full backlog waits at most the send time-out.
    if (setTimeouts(sock, deadline) &&
        ::connect(sock, reinterpret_cast<const sockaddr*>(&addr),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1)) == 0 &&
        setTimeouts(sock, deadline)) {
        std::string path;
        std::uint32_t flags = 0;
        const int received = platform::helperReceiveRequest(sock, path, flags);
        if (received == 0) {
            int fd = -1;
            const int err = openApproved(path, static_cast<int>(flags), policy, fd);
            if (setTimeouts(sock, deadline) &&
                platform::helperSendReply(sock, static_cast<std::uint32_t>(err), err == 0 ? fd : -1) == 0)
                result = 0;
            if (fd >= 0) ::close(fd);
        } else {
            ::syslog(LOG_ERR, "no request: %s", std::strerror(received));
        }
    } else {
        ::syslog(LOG_ERR, "cannot reach the caller: %s", std::strerror(errno));
    }
    ::close(sock);
    return result;
}

} // namespace helper

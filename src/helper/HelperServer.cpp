#include "helper/HelperServer.h"

#include "platform/Privileged.h"
#include "smartdriver/SmartCommandFilter.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace helper {

namespace {

using Clock = std::chrono::steady_clock;

// Sets both socket time-outs to limit, cut to what is left before the deadline.
bool setTimeouts(int sock, Clock::time_point deadline, std::chrono::microseconds limit = kHelperIoTimeout) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    left = std::min<std::chrono::microseconds>(left, limit);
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
// Every path that is not approved answers EACCES, whatever the reason (missing, not a
// directory on the way, a symbolic link, refused by the policy): the caller must learn nothing
// about files it may not see itself.
int openApproved(const std::string& path, int requestedFlags, const OpenPolicy& policy, int& fd, DeviceKind& kind) {
    fd = -1;
    if ((requestedFlags & O_ACCMODE) == O_ACCMODE) return EINVAL;
    if (path.empty() || path.front() != '/') return EACCES;
    const int pinned = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pinned < 0) {
        ::syslog(LOG_WARNING, "refused %s (%s)", printable(path).c_str(), std::strerror(errno));
        return EACCES;
    }
    struct stat approved {};
    if (::fstat(pinned, &approved) != 0) {
        ::close(pinned);
        return EACCES;
    }
    if (const int refused = policy.approve(path, approved, kind)) {
        ::close(pinned);
        ::syslog(LOG_WARNING, "refused %s (%d)", printable(path).c_str(), refused);
        return EACCES;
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

// Whether the process listening on sock belongs to uid: a socket of anyone else could ask us
// to act on that user's behalf.
bool listenerIs(int sock, uid_t uid) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    return ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof(cred) &&
           cred.uid == uid;
}

// Runs one command of a session and answers it. Answers 0, or the errno of a failed send.
// kind and writable: the held node's kind and whether it was opened for writing.
int answerCommand(int sock, int fd, DeviceKind kind, bool writable, const platform::HelperCommand& cmd,
                  const std::vector<std::uint8_t>& dataOut, PassThroughExecutor& executor) {
    platform::HelperCommandReply reply{};
    PassThroughOutcome outcome;
    if (!isAllowedCommand(cmd, kind, writable)) {
        ::syslog(LOG_WARNING, "refused opcode 0x%02X on a %s%s", cmd.cdb[0],
                 kind == DeviceKind::StorageDrive ? "storage drive" : "card reader",
                 writable ? "" : " opened read-only");
        reply.err = EPERM;
    } else if (const int err = executor.execute(fd, cmd, dataOut, outcome); err != 0) {
        reply.err = static_cast<std::uint32_t>(err);
    } else {
        // Never more than the caller asked for, whatever the executor made of it.
        outcome.sense.resize(std::min<std::size_t>(outcome.sense.size(), cmd.senseLength));
        outcome.dataIn.resize(cmd.dataInLength, 0);
        reply.status = outcome.status;
        reply.hostStatus = outcome.hostStatus;
        reply.driverStatus = outcome.driverStatus;
        reply.resid = outcome.resid;
        reply.senseLength = static_cast<std::uint8_t>(outcome.sense.size());
        reply.dataInLength = cmd.dataInLength;
    }
    return platform::helperSendCommandReply(sock, reply, outcome.sense.data(),
                                            reply.dataInLength ? outcome.dataIn.data() : nullptr);
}

// A session on path: open it as for an open request, answer, then run commands until the
// caller closes, the idle time-out or the deadline. Answers runHelper's result.
int serveSession(int sock, const std::string& path, int flags, const HelperSetup& setup, Clock::time_point started) {
    const Clock::time_point deadline = started + setup.sessionDeadline;
    int fd = -1;
    DeviceKind kind = DeviceKind::StorageDrive;
    const int err = openApproved(path, flags, setup.policy, fd, kind);
    // The mode the node was opened in, not what the caller may ask later.
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    if (!setTimeouts(sock, deadline) || platform::helperSendSessionReply(sock, static_cast<std::uint32_t>(err)) != 0) {
        if (fd >= 0) ::close(fd);
        return 1;
    }
    if (err != 0) return 0;
    // The backstop alarm, if the program set one, now guards the session's deadline.
    if (::alarm(0) > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
        ::alarm(static_cast<unsigned>(std::max<std::int64_t>(left.count(), 1)) + 5);
    }
    int result = 0;
    for (;;) {
        if (!setTimeouts(sock, deadline, setup.sessionIdle)) break;  // deadline reached
        platform::HelperCommand cmd{};
        std::vector<std::uint8_t> dataOut;
        const int received = platform::helperReceiveCommand(sock, cmd, dataOut);
        if (received == ENOTCONN || received == EAGAIN) break;  // closed by the caller, or idle
        if (received != 0) {
            ::syslog(LOG_ERR, "session ended: %s", std::strerror(received));
            result = 1;
            break;
        }
        if (!setTimeouts(sock, deadline) || answerCommand(sock, fd, kind, writable, cmd, dataOut, setup.executor) != 0) {
            result = 1;
            break;
        }
    }
    ::close(fd);
    return result;
}

} // namespace

int maskedOpenFlags(int requested) {
    return requested & (O_ACCMODE | O_EXCL | O_DIRECT | O_CLOEXEC | O_NONBLOCK);
}

bool isAllowedOpcode(std::uint8_t opcode) {
    switch (opcode) {
    case 0xF7: case 0xFB: case 0xFC: case 0xDF:  // vendor commands of cards, readers, bridges
    case 0xA1: case 0x85:                        // ATA PASS-THROUGH (12), (16)
    case 0x00: case 0x12: case 0x1B: case 0x25:  // TEST UNIT READY, INQUIRY, START STOP UNIT, READ CAPACITY
    case 0x28: case 0x2A: case 0x5A:             // READ(10), WRITE(10), MODE SENSE(10)
        return true;
    default:
        return false;
    }
}

namespace {

// The vendor sets of the cards (0xF7, 0xFB) and the card readers (0xFC).
bool isCardVendorOpcode(std::uint8_t opcode) { return opcode == 0xF7 || opcode == 0xFB || opcode == 0xFC; }

bool isAtaForm(std::uint8_t opcode) { return opcode == 0xA1 || opcode == 0x85 || opcode == 0xDF; }

bool isSmartRead(const platform::HelperCommand& cmd) {
    return cmd.direction == platform::kHelperDataIn && cmd.dataOutLength == 0 &&
           isAllowedSmartCommand(cmd.cdb, cmd.cdbLength, cmd.dataInLength);
}

} // namespace

bool isWriteClassCommand(const platform::HelperCommand& cmd) {
    if (cmd.direction == platform::kHelperDataOut || cmd.dataOutLength != 0) return true;
    switch (cmd.cdb[0]) {
    case 0x04:                        // FORMAT UNIT
    case 0x07:                        // REASSIGN BLOCKS
    case 0x0A: case 0x2A: case 0xAA: case 0x8A:  // WRITE(6), (10), (12), (16)
    case 0x2E: case 0xAE: case 0x8E:  // WRITE AND VERIFY(10), (12), (16)
    case 0x3B:                        // WRITE BUFFER (firmware download)
    case 0x3F: case 0x9F:             // WRITE LONG(10), (16)
    case 0x41: case 0x93:             // WRITE SAME(10), (16)
    case 0x42:                        // UNMAP
    case 0x48:                        // SANITIZE
    case 0x89:                        // COMPARE AND WRITE
    case 0x7F:                        // variable-length commands (WRITE(32) and kin)
        return true;
    default:
        break;
    }
    // The card and reader vendor sets mix reads with blank, erase and flash commands behind
    // the same opcode, and the direction is the caller's word, not the command's: whatever
    // direction is declared, they count as writes.
    if (isCardVendorOpcode(cmd.cdb[0])) return true;
    // The bridges' ATA form reads nothing back when it writes.
    return cmd.cdb[0] == 0xDF && cmd.direction != platform::kHelperDataIn;
}

bool isAllowedCommand(const platform::HelperCommand& cmd, DeviceKind kind, bool writable) {
    const std::uint8_t opcode = cmd.cdb[0];
    if (!isAllowedOpcode(opcode)) return false;
    if (!writable && isWriteClassCommand(cmd)) return false;
    if (kind == DeviceKind::StorageDrive) return isAtaForm(opcode) && isSmartRead(cmd);
    return !isAtaForm(opcode);
}

bool callerUid(const char* pkexecUid, uid_t own, uid_t& uid) {
    if (!pkexecUid) {
        uid = own;
        return true;
    }
    const std::string text = pkexecUid;
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long value = std::stoull(text);
    if (value > static_cast<unsigned long long>(static_cast<uid_t>(-1)) - 1) return false;  // (uid_t)-1 is no user
    uid = static_cast<uid_t>(value);
    return true;
}

int runHelper(const char* socketPath, const HelperSetup& setup) {
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + kHelperDeadline;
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
        int received = 0;
        if (!listenerIs(sock, setup.callerUid)) {
            ::syslog(LOG_ERR, "the socket is not the caller's");
        } else if ((received = platform::helperReceiveRequest(sock, path, flags)) != 0) {
            ::syslog(LOG_ERR, "no request: %s", std::strerror(received));
        } else if ((flags & platform::kHelperSessionFlag) != 0) {
            result = serveSession(sock, path, static_cast<int>(flags & ~platform::kHelperSessionFlag), setup, started);
        } else {
            int fd = -1;
            DeviceKind kind = DeviceKind::StorageDrive;
            const int err = openApproved(path, static_cast<int>(flags), setup.policy, fd, kind);
            if (setTimeouts(sock, deadline) &&
                platform::helperSendReply(sock, static_cast<std::uint32_t>(err), err == 0 ? fd : -1) == 0)
                result = 0;
            if (fd >= 0) ::close(fd);
        }
    } else {
        ::syslog(LOG_ERR, "cannot reach the caller: %s", std::strerror(errno));
    }
    ::close(sock);
    return result;
}

} // namespace helper

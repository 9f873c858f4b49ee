// The privileged opening helper's wire protocol (see Privileged.h).
#include "platform/Privileged.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t kRequestBytes = kHelperPathField + sizeof(std::uint32_t);

// Sends every byte of the iovecs, resuming after partial sends and EINTR. The control
// message (if any) goes with the first piece only.
int sendAll(int sock, iovec* iov, std::size_t iovCount, msghdr* control) {
    std::size_t remaining = 0;
    for (std::size_t i = 0; i < iovCount; ++i) remaining += iov[i].iov_len;
    bool first = true;
    while (remaining > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = iovCount;
        if (first && control) {
            msg.msg_control = control->msg_control;
            msg.msg_controllen = control->msg_controllen;
        }
        const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        first = false;
        auto sent = static_cast<std::size_t>(n);
        remaining -= sent;
        while (sent > 0 && iovCount > 0) {
            if (sent >= iov->iov_len) {
                sent -= iov->iov_len;
                ++iov;
                --iovCount;
            } else {
                iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
                iov->iov_len -= sent;
                sent = 0;
            }
        }
        while (iovCount > 0 && iov->iov_len == 0) {
            ++iov;
            --iovCount;
        }
    }
    return 0;
}

// Reads exactly len bytes. EPROTO when the peer closes before that.
int recvAll(int sock, void* buf, std::size_t len) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::recv(sock, p + got, len - got, MSG_WAITALL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EPROTO;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}

} // namespace

int helperSendRequest(int sock, const std::string& path, std::uint32_t flags) {
    // Never truncate: a cut path would name a different node.
    if (path.size() > kHelperMaxPath) return ENAMETOOLONG;
    if (path.find('\0') != std::string::npos) return EINVAL;
    char field[kHelperPathField] = {};
    std::memcpy(field, path.data(), path.size());
    iovec iov[2];
    iov[0].iov_base = field;
    iov[0].iov_len = sizeof(field);
    iov[1].iov_base = &flags;
    iov[1].iov_len = sizeof(flags);
    return sendAll(sock, iov, 2, nullptr);
}

int helperReceiveRequest(int sock, std::string& path, std::uint32_t& flags) {
    char buf[kRequestBytes];
    if (int err = recvAll(sock, buf, sizeof(buf))) return err;
    const void* nul = std::memchr(buf, '\0', kHelperPathField);
    if (!nul) return EPROTO;  // 1025 bytes without a terminator: not a path of at most 1024
    path.assign(buf, static_cast<std::size_t>(static_cast<const char*>(nul) - buf));
    std::memcpy(&flags, buf + kHelperPathField, sizeof(flags));
    return 0;
}

int helperSendReply(int sock, std::uint32_t err, int fd) {
    iovec iov[1];
    iov[0].iov_base = &err;
    iov[0].iov_len = sizeof(err);
    if (fd < 0) return sendAll(sock, iov, 1, nullptr);

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr ctl{};
    ctl.msg_control = control;
    ctl.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&ctl);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    return sendAll(sock, iov, 1, &ctl);
}

namespace {

// Receives a u32 errno and whatever descriptors came with it. EPROTO (closing every
// descriptor) when the message is malformed: short data, a control message that is not
// SCM_RIGHTS, more than one descriptor.
int receiveErrnoAndDescriptor(int sock, std::uint32_t& err, std::vector<int>& fds) {
    err = 0;
    fds.clear();
    std::uint32_t value = 0;
    iovec iov{};
    iov.iov_base = &value;
    iov.iov_len = sizeof(value);
    // Room for more than the one descriptor expected, so that extra ones arrive and are
    // closed here instead of being dropped by the kernel with MSG_CTRUNC.
    constexpr std::size_t kRoom = 8;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRoom) + CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;

    // Collect every descriptor that came, whatever else is wrong with the message.
    bool malformed = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const std::size_t bytes = c->cmsg_len - CMSG_LEN(0);
            const std::size_t count = bytes / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int one = -1;
                std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds.push_back(one);
            }
            if (bytes != sizeof(int)) malformed = true;
        } else {
            malformed = true;
        }
    }
    if (fds.size() > 1) malformed = true;

    // The data may in theory arrive in pieces on a stream socket; descriptors only come
    // with the first one.
    std::size_t got = static_cast<std::size_t>(n);
    if (got == 0) malformed = true;
    if (!malformed && got < sizeof(value)) {
        if (recvAll(sock, reinterpret_cast<char*>(&value) + got, sizeof(value) - got) != 0) malformed = true;
    }
    if (malformed) {
        closeAll(fds);
        fds.clear();
        return EPROTO;
    }
    err = value;
    return 0;
}

bool validCommand(const HelperCommand& cmd) {
    if (cmd.cdbLength < 1 || cmd.cdbLength > sizeof(cmd.cdb) || cmd.reserved != 0) return false;
    if (cmd.senseLength > kHelperMaxSense || cmd.timeoutMs == 0) return false;
    if (cmd.dataOutLength > kHelperMaxTransfer || cmd.dataInLength > kHelperMaxTransfer) return false;
    switch (cmd.direction) {
    case kHelperDataNone: return cmd.dataOutLength == 0 && cmd.dataInLength == 0;
    case kHelperDataIn: return cmd.dataOutLength == 0;
    case kHelperDataOut: return cmd.dataInLength == 0;
    default: return false;
    }
}

} // namespace

int helperReceiveReply(int sock, std::uint32_t& err, int& fd) {
    fd = -1;
    std::vector<int> fds;
    if (const int failed = receiveErrnoAndDescriptor(sock, err, fds)) return failed;
    if (err != 0) {
        // An error reply never hands over a descriptor, whatever came with it.
        closeAll(fds);
        return 0;
    }
    if (fds.empty()) return EPROTO;  // success must carry the descriptor
    fd = fds.front();
    return 0;
}

int helperSendSessionReply(int sock, std::uint32_t err) { return helperSendReply(sock, err, -1); }

int helperReceiveSessionReply(int sock, std::uint32_t& err) {
    std::vector<int> fds;
    if (const int failed = receiveErrnoAndDescriptor(sock, err, fds)) return failed;
    if (!fds.empty()) {
        // A session keeps the node on the helper's side: a descriptor here is a wrong peer.
        closeAll(fds);
        err = 0;
        return EPROTO;
    }
    return 0;
}

int helperSendCommand(int sock, const HelperCommand& cmd, const void* dataOut) {
    if (!validCommand(cmd) || (cmd.dataOutLength > 0 && !dataOut)) return EINVAL;
    HelperCommand copy = cmd;
    iovec iov[2];
    iov[0].iov_base = &copy;
    iov[0].iov_len = sizeof(copy);
    iov[1].iov_base = const_cast<void*>(dataOut);
    iov[1].iov_len = cmd.dataOutLength;
    return sendAll(sock, iov, cmd.dataOutLength > 0 ? 2 : 1, nullptr);
}

int helperReceiveCommand(int sock, HelperCommand& cmd, std::vector<std::uint8_t>& dataOut) {
    dataOut.clear();
    // The first byte tells a closed session from a command.
    char* p = reinterpret_cast<char*>(&cmd);
    ssize_t n;
    do {
        n = ::recv(sock, p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return ENOTCONN;
    if (const int err = recvAll(sock, p + 1, sizeof(cmd) - 1)) return err;
    if (!validCommand(cmd)) return EPROTO;
    dataOut.resize(cmd.dataOutLength);
    if (cmd.dataOutLength > 0) return recvAll(sock, dataOut.data(), dataOut.size());
    return 0;
}

int helperSendCommandReply(int sock, const HelperCommandReply& reply, const std::uint8_t* sense,
                           const std::uint8_t* dataIn) {
    if ((reply.senseLength > 0 && !sense) || (reply.dataInLength > 0 && !dataIn)) return EINVAL;
    HelperCommandReply copy = reply;
    iovec iov[3];
    std::size_t count = 0;
    iov[count++] = {&copy, sizeof(copy)};
    if (reply.senseLength > 0) iov[count++] = {const_cast<std::uint8_t*>(sense), reply.senseLength};
    if (reply.dataInLength > 0) iov[count++] = {const_cast<std::uint8_t*>(dataIn), reply.dataInLength};
    return sendAll(sock, iov, count, nullptr);
}

int helperReceiveCommandReply(int sock, const HelperCommand& cmd, HelperCommandReply& reply, std::uint8_t* sense,
                              std::vector<std::uint8_t>& dataIn) {
    dataIn.clear();
    if (const int err = recvAll(sock, &reply, sizeof(reply))) return err;
    if (reply.senseLength > cmd.senseLength || reply.dataInLength > cmd.dataInLength) return EPROTO;
    if (reply.senseLength > 0) {
        if (const int err = recvAll(sock, sense, reply.senseLength)) return err;
    }
    dataIn.resize(reply.dataInLength);
    if (reply.dataInLength > 0) return recvAll(sock, dataIn.data(), dataIn.size());
    return 0;
}

} // namespace platform

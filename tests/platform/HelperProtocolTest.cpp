#include "platform/Privileged.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace platformtest;

namespace {

// A connected pair of stream sockets, closed at the end of the test.
struct SocketPair {
    int a = -1;  // the engine's end
    int b = -1;  // the helper's end
    SocketPair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~SocketPair() {
        closeB();
        if (a >= 0) ::close(a);
    }
    void closeB() {
        if (b >= 0) ::close(b);
        b = -1;
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Sends data with the given SCM_RIGHTS groups: one control message per group.
void sendRaw(int sock, const void* data, std::size_t len, const std::vector<std::vector<int>>& groups) {
    iovec iov{};
    iov.iov_base = const_cast<void*>(data);
    iov.iov_len = len;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    std::size_t space = 0;
    for (const auto& g : groups) space += CMSG_SPACE(sizeof(int) * g.size());
    control.resize(space);
    if (space > 0) {
        msg.msg_control = control.data();
        msg.msg_controllen = space;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        for (const auto& g : groups) {
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * g.size());
            std::memcpy(CMSG_DATA(c), g.data(), sizeof(int) * g.size());
            c = CMSG_NXTHDR(&msg, c);
        }
    }
    ASSERT_EQ(::sendmsg(sock, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(len));
}

struct TempFileFd {
    TempDir dir;
    int fd;
    TempFileFd() : fd(::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~TempFileFd() { ::close(fd); }
};

bool sameFile(int x, int y) {
    struct stat sx {}, sy {};
    return ::fstat(x, &sx) == 0 && ::fstat(y, &sy) == 0 && sx.st_dev == sy.st_dev && sx.st_ino == sy.st_ino;
}

} // namespace

TEST(HelperProtocol, RequestRoundTrip) {
    const std::string longest(platform::kHelperMaxPath, 'p');
    for (const std::string& path : {std::string("/dev/sdb"), longest, std::string()}) {
        SocketPair s;
        ASSERT_EQ(platform::helperSendRequest(s.a, path, O_RDWR | O_EXCL), 0);
        std::string got;
        std::uint32_t flags = 0;
        ASSERT_EQ(platform::helperReceiveRequest(s.b, got, flags), 0);
        EXPECT_EQ(got, path);
        EXPECT_EQ(flags, static_cast<std::uint32_t>(O_RDWR | O_EXCL));
    }
}

TEST(HelperProtocol, RequestWireLayoutIsPathFieldThenFlags) {
    SocketPair s;
    ASSERT_EQ(platform::helperSendRequest(s.a, "/dev/sg1", 0x12345678U), 0);
    std::vector<char> wire(platform::kHelperPathField + 4 + 1);
    ASSERT_EQ(::recv(s.b, wire.data(), wire.size(), MSG_DONTWAIT), static_cast<ssize_t>(platform::kHelperPathField + 4));
    EXPECT_STREQ(wire.data(), "/dev/sg1");
    for (std::size_t i = 8; i < platform::kHelperPathField; ++i) ASSERT_EQ(wire[i], 0) << i;
    std::uint32_t flags = 0;
    std::memcpy(&flags, wire.data() + platform::kHelperPathField, 4);
    EXPECT_EQ(flags, 0x12345678U);
}

TEST(HelperProtocol, OverlongPathIsRefusedNotTruncated) {
    SocketPair s;
    EXPECT_EQ(platform::helperSendRequest(s.a, std::string(platform::kHelperMaxPath + 1, 'p'), 0), ENAMETOOLONG);
    char c;
    EXPECT_EQ(::recv(s.b, &c, 1, MSG_DONTWAIT), -1);  // nothing was sent
    EXPECT_EQ(errno, EAGAIN);
}

TEST(HelperProtocol, MalformedRequestsAreRefused) {
    {
        SocketPair s;  // 1025 bytes without a terminator
        std::vector<char> wire(platform::kHelperPathField + 4, 'a');
        sendRaw(s.a, wire.data(), wire.size(), {});
        std::string path;
        std::uint32_t flags = 0;
        EXPECT_EQ(platform::helperReceiveRequest(s.b, path, flags), EPROTO);
    }
    {
        SocketPair s;  // the peer goes away mid-request
        std::vector<char> wire(100, 0);
        sendRaw(s.a, wire.data(), wire.size(), {});
        ::shutdown(s.a, SHUT_WR);
        std::string path;
        std::uint32_t flags = 0;
        EXPECT_EQ(platform::helperReceiveRequest(s.b, path, flags), EPROTO);
    }
}

TEST(HelperProtocol, ReplyCarriesARealDescriptor) {
    TempFileFd file;
    ASSERT_GE(file.fd, 0);
    SocketPair s;
    ASSERT_EQ(platform::helperSendReply(s.b, 0, file.fd), 0);
    std::uint32_t err = 99;
    int fd = -1;
    ASSERT_EQ(platform::helperReceiveReply(s.a, err, fd), 0);
    EXPECT_EQ(err, 0U);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, file.fd);
    EXPECT_TRUE(sameFile(fd, file.fd));
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ::close(fd);
}

TEST(HelperProtocol, ErrorRepliesHandOverNoDescriptor) {
    TempFileFd file;
    ASSERT_GE(file.fd, 0);
    for (bool withFd : {true, false}) {
        SCOPED_TRACE(withFd ? "errno with a descriptor" : "errno alone");
        const int before = openFdCount();
        {
            SocketPair s;
            ASSERT_EQ(platform::helperSendReply(s.b, EACCES, withFd ? file.fd : -1), 0);
            std::uint32_t err = 0;
            int fd = 42;
            ASSERT_EQ(platform::helperReceiveReply(s.a, err, fd), 0);
            EXPECT_EQ(err, static_cast<std::uint32_t>(EACCES));
            EXPECT_EQ(fd, -1);
        }
        EXPECT_EQ(openFdCount(), before);  // the descriptor that came along was closed
    }
}

TEST(HelperProtocol, MalformedRepliesAnswerEprotoAndLeakNothing) {
    TempFileFd file;
    ASSERT_GE(file.fd, 0);
    const int f = file.fd;
    const std::uint32_t ok = 0;
    struct Case {
        const char* name;
        std::function<void(SocketPair&)> send;
    } const cases[] = {
        {"two descriptors in one message", [&](SocketPair& s) { sendRaw(s.b, &ok, 4, {{f, f}}); }},
        {"two control messages", [&](SocketPair& s) { sendRaw(s.b, &ok, 4, {{f}, {f}}); }},
        {"short data with a descriptor",
         [&](SocketPair& s) {
             sendRaw(s.b, &ok, 2, {{f}});
             s.closeB();
         }},
        {"short data", [&](SocketPair& s) {
             sendRaw(s.b, &ok, 3, {});
             s.closeB();
         }},
        {"no data at all", [&](SocketPair& s) { s.closeB(); }},
        {"success without a descriptor", [&](SocketPair& s) { sendRaw(s.b, &ok, 4, {}); }},
        {"credentials instead of rights",
         [&](SocketPair& s) {
             // With SO_PASSCRED the kernel adds an SCM_CREDENTIALS message to what arrives.
             const int on = 1;
             ASSERT_EQ(::setsockopt(s.a, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
             sendRaw(s.b, &ok, 4, {{f}});
         }},
        {"many descriptors (truncated control)",
         [&](SocketPair& s) { sendRaw(s.b, &ok, 4, {std::vector<int>(40, f)}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = openFdCount();
        {
            SocketPair s;
            c.send(s);
            std::uint32_t err = 7;
            int fd = 42;
            EXPECT_EQ(platform::helperReceiveReply(s.a, err, fd), EPROTO);
            EXPECT_EQ(fd, -1);
        }
        EXPECT_EQ(openFdCount(), before);
    }
}

TEST(HelperProtocol, SilentPeerTimesOut) {
    SocketPair s;
    timeval tv{};
    tv.tv_usec = 50000;
    ASSERT_EQ(::setsockopt(s.a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    std::uint32_t err = 0;
    int fd = 42;
    const int rc = platform::helperReceiveReply(s.a, err, fd);
    EXPECT_TRUE(rc == EAGAIN || rc == EWOULDBLOCK) << rc;
    EXPECT_EQ(fd, -1);
}

TEST(HelperProtocol, SendingToAClosedPeerFailsWithoutSignal) {
    SocketPair s;
    s.closeB();
    EXPECT_EQ(platform::helperSendRequest(s.a, "/dev/sdb", 0), EPIPE);
    EXPECT_EQ(platform::helperSendReply(s.a, 0, -1), EPIPE);
}

// --- pass-through sessions ----------------------------------------------------------------

namespace {

platform::HelperCommand vendorRead(std::uint32_t length) {
    platform::HelperCommand cmd{};
    cmd.cdb[0] = 0xFC;
    cmd.cdb[2] = 0xC3;
    cmd.cdbLength = 12;
    cmd.direction = platform::kHelperDataIn;
    cmd.senseLength = 18;
    cmd.timeoutMs = 10000;
    cmd.dataInLength = length;
    return cmd;
}

} // namespace

TEST(HelperProtocol, SessionCommandAndAnswerRoundTrip) {
    SocketPair s;
    platform::HelperCommand write = vendorRead(0);
    write.direction = platform::kHelperDataOut;
    write.dataOutLength = 5;
    ASSERT_EQ(platform::helperSendCommand(s.a, write, "chunk"), 0);
    platform::HelperCommand got{};
    std::vector<std::uint8_t> out;
    ASSERT_EQ(platform::helperReceiveCommand(s.b, got, out), 0);
    EXPECT_EQ(std::memcmp(&got, &write, sizeof got), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "chunk");

    const platform::HelperCommand read = vendorRead(4);
    platform::HelperCommandReply reply{};
    reply.status = 2;
    reply.senseLength = 3;
    reply.resid = 1;
    reply.dataInLength = 4;
    const std::uint8_t sense[] = {0x70, 0, 5};
    const std::uint8_t data[] = {'1', '.', '0', 0};
    ASSERT_EQ(platform::helperSendCommandReply(s.b, reply, sense, data), 0);
    platform::HelperCommandReply back{};
    std::uint8_t senseBack[platform::kHelperMaxSense] = {};
    std::vector<std::uint8_t> in;
    ASSERT_EQ(platform::helperReceiveCommandReply(s.a, read, back, senseBack, in), 0);
    EXPECT_EQ(back.status, 2);
    EXPECT_EQ(back.resid, 1);
    EXPECT_EQ(senseBack[2], 5);
    EXPECT_EQ(in, std::vector<std::uint8_t>(data, data + 4));

    // The caller closing between commands ends the session in order.
    SocketPair t;
    ::close(t.a);
    t.a = -1;
    EXPECT_EQ(platform::helperReceiveCommand(t.b, got, out), ENOTCONN);
}

TEST(HelperProtocol, CommandsAndAnswersOutsideTheRulesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(platform::HelperCommand&)> spoil;
    };
    const Case commands[] = {
        {"no CDB", [](auto& c) { c.cdbLength = 0; }},
        {"CDB over 16 bytes", [](auto& c) { c.cdbLength = 17; }},
        {"unknown direction", [](auto& c) { c.direction = 3; }},
        {"data in past the limit", [](auto& c) { c.dataInLength = platform::kHelperMaxTransfer + 1; }},
        {"data out on a data-in command", [](auto& c) { c.dataOutLength = 4; }},
        {"no time-out", [](auto& c) { c.timeoutMs = 0; }},
    };
    for (const Case& c : commands) {
        platform::HelperCommand cmd = vendorRead(16);
        c.spoil(cmd);
        SocketPair s;
        EXPECT_EQ(platform::helperSendCommand(s.a, cmd, "data"), EINVAL) << c.name;
        sendRaw(s.a, &cmd, sizeof cmd, {});  // a peer that sends it anyway
        platform::HelperCommand got{};
        std::vector<std::uint8_t> out;
        EXPECT_EQ(platform::helperReceiveCommand(s.b, got, out), EPROTO) << c.name;
    }

    // An answer with more than was asked for.
    for (const bool moreSense : {true, false}) {
        SocketPair s;
        platform::HelperCommandReply reply{};
        reply.senseLength = moreSense ? 19 : 0;
        reply.dataInLength = moreSense ? 0 : 17;
        std::vector<std::uint8_t> bytes(32, 1);
        ASSERT_EQ(platform::helperSendCommandReply(s.b, reply, bytes.data(), bytes.data()), 0);
        platform::HelperCommandReply back{};
        std::uint8_t sense[platform::kHelperMaxSense];
        std::vector<std::uint8_t> in;
        EXPECT_EQ(platform::helperReceiveCommandReply(s.a, vendorRead(16), back, sense, in), EPROTO) << moreSense;
    }
}

TEST(HelperProtocol, SessionReplyNeverCarriesADescriptor) {
    TempFileFd file;
    SocketPair s;
    ASSERT_EQ(platform::helperSendReply(s.b, 0, file.fd), 0);  // a peer handing a node over instead
    const int before = openFdCount();
    std::uint32_t err = 99;
    EXPECT_EQ(platform::helperReceiveSessionReply(s.a, err), EPROTO);
    EXPECT_EQ(openFdCount(), before);

    SocketPair t;
    ASSERT_EQ(platform::helperSendSessionReply(t.b, EACCES), 0);
    EXPECT_EQ(platform::helperReceiveSessionReply(t.a, err), 0);
    EXPECT_EQ(err, static_cast<std::uint32_t>(EACCES));
}

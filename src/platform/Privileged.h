#pragma once
// Privileged access to device nodes: a helper program, started on demand, connects to a
// UNIX-domain socket, receives one request (path, open flags) and either opens the node with
// its own rights and passes the descriptor back, or keeps the node open and runs SCSI
// pass-through commands on it for the caller (a pass-through session). The session exists
// because the kernel checks CAP_SYS_RAWIO on the task that issues SG_IO: a descriptor handed
// over is not enough for vendor commands and ATA pass-through, and the program itself never
// holds the capability.
//
// Wire protocol (native byte order throughout):
//   request: one message, two pieces: the path zero-padded to 1025 bytes (at most 1024
//            characters), then the open flags as a u32;
//   reply:   a u32 errno as data; when it is 0, one SCM_RIGHTS control message carries the
//            descriptor.
//   A request whose flags carry kHelperSessionFlag asks for a session instead: the helper
//   opens the node as for an open request (same policy; the flag is removed first) and
//   answers a u32 errno with no descriptor. After 0, the caller sends commands and the helper
//   answers each, in turn, on the same connection:
//   command: HelperCommand (32 bytes), then dataOutLength bytes of data out;
//   answer:  HelperCommandReply (20 bytes), then senseLength bytes of sense, then
//            dataInLength bytes of data in (the whole data-in buffer, zero past what came).
//   The session ends when the caller closes its end, after kHelperSessionIdle without a
//   command, at kHelperSessionDeadline after the helper started, or on a malformed command.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

inline constexpr std::size_t kHelperPathField = 1025;
inline constexpr std::size_t kHelperMaxPath = 1024;

// A started helper. The launcher knows who the peer on the socket must be.
class HelperProcess {
public:
    virtual ~HelperProcess() = default;
    // Process id and user id that the connecting peer must have (SO_PEERCRED).
    virtual pid_t expectedPid() const = 0;
    virtual uid_t expectedUid() const = 0;
    // Waits up to timeout for the helper to end and reaps it; true when it has ended.
    virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
    // Asks the helper to stop now (it may not be ours to kill; it ends at its own deadline).
    virtual void terminate() = 0;
};

class HelperLauncher {
public:
    virtual ~HelperLauncher() = default;
    // Starts a helper that will connect to socketPath. nullptr with err set on failure
    // (ENOENT when there is no helper to start).
    virtual std::unique_ptr<HelperProcess> launch(const std::string& socketPath, int& err) = 0;
    // How long the helper may take to connect (a person may have to authenticate).
    virtual std::chrono::seconds connectWindow() const = 0;
};

// One privileged opening of path: starts a helper through launcher, offers it the request on a
// UNIX-domain socket in a private (0700) directory below $XDG_RUNTIME_DIR (else /tmp), takes
// only the started helper as the peer (SO_PEERCRED), receives the descriptor and lets the
// helper end; nothing of the socket is left behind. Attempts of one process never overlap:
// a second caller waits until the first has finished. Changes no signal disposition.
// Answers 0 with fd set to the received descriptor (close-on-exec; the caller owns it and
// adopts it where it needs to), or an errno value with fd -1: the helper's refusal, EACCES when
// there is no helper or it ended without connecting, ETIMEDOUT when it did not connect in the
// launcher's window or did not answer within 10 s, EPERM when the peer was not the started
// helper, EPROTO for a malformed reply, ENAMETOOLONG for a path over kHelperMaxPath bytes.
int openThroughHelper(HelperLauncher& launcher, const std::string& path, int flags, int& fd);

// Protocol pieces, shared by the client above and the helper programs. Each answers
// 0 or an errno value; none changes signal dispositions (sends use MSG_NOSIGNAL).
int helperSendRequest(int sock, const std::string& path, std::uint32_t flags);
// path receives the text up to the first NUL of the 1025-byte field (EPROTO when the field
// has none; a path longer than 1024 bytes is refused by the sender with ENAMETOOLONG).
int helperReceiveRequest(int sock, std::string& path, std::uint32_t& flags);
// fd < 0 sends no descriptor.
int helperSendReply(int sock, std::uint32_t err, int fd);
// fd is -1 when no descriptor came; a descriptor that came with a non-zero errno is closed
// here and fd is -1. A malformed reply (short data, a control message that is not exactly
// one SCM_RIGHTS descriptor, errno 0 without a descriptor) answers EPROTO and closes
// whatever descriptors arrived. Received descriptors are close-on-exec.
int helperReceiveReply(int sock, std::uint32_t& err, int& fd);

// --- pass-through sessions ----------------------------------------------------------------

// Added to the open flags of a request to ask for a session (no open flag uses this bit).
inline constexpr std::uint32_t kHelperSessionFlag = 0x80000000U;
// Largest data-out or data-in length of one command.
inline constexpr std::uint32_t kHelperMaxTransfer = 16U << 20;
// Most sense bytes a command may ask for (sg_io_hdr's mx_sb_len is one byte).
inline constexpr std::size_t kHelperMaxSense = 255;
// Longest time-out of one command; longer ones are cut to it.
inline constexpr std::uint32_t kHelperMaxCommandTimeoutMs = 600'000;
// A session's helper ends after this long without a command...
inline constexpr std::chrono::seconds kHelperSessionIdle{120};
// ...and at the latest this long after it started.
inline constexpr std::chrono::seconds kHelperSessionDeadline{1800};

// Data direction of a command.
inline constexpr std::uint8_t kHelperDataNone = 0;
inline constexpr std::uint8_t kHelperDataIn = 1;   // from the device
inline constexpr std::uint8_t kHelperDataOut = 2;  // to the device

#pragma pack(push, 4)
struct HelperCommand {
    std::uint8_t cdb[16];
    std::uint8_t cdbLength;      // 1..16
    std::uint8_t direction;      // kHelperData*
    std::uint8_t senseLength;    // sense bytes wanted, at most kHelperMaxSense
    std::uint8_t reserved;       // 0
    std::uint32_t timeoutMs;     // 1..; cut to kHelperMaxCommandTimeoutMs
    std::uint32_t dataOutLength; // bytes that follow; 0 unless direction is out
    std::uint32_t dataInLength;  // bytes wanted; 0 unless direction is in
};
struct HelperCommandReply {
    std::uint32_t err;          // 0: issued (the fields below are SG_IO's); else the errno of
                                // the refusal (EPERM: opcode not allowed) or of the SG_IO call
    std::uint8_t status;        // SCSI status
    std::uint8_t senseLength;   // sense bytes that follow, at most the command's senseLength
    std::uint16_t hostStatus;   // sg_io_hdr host_status
    std::uint16_t driverStatus; // sg_io_hdr driver_status
    std::uint16_t reserved;     // 0
    std::int32_t resid;         // data bytes not moved
    std::uint32_t dataInLength; // bytes that follow the sense: the command's dataInLength, or 0
};
#pragma pack(pop)
static_assert(sizeof(HelperCommand) == 32);
static_assert(sizeof(HelperCommandReply) == 20);

// Sends a session request's answer: a u32 errno and no descriptor.
int helperSendSessionReply(int sock, std::uint32_t err);
// Receives it. EPROTO (closing what came) when a descriptor comes with it or it is short.
int helperReceiveSessionReply(int sock, std::uint32_t& err);

// A command with its data out (dataOutLength bytes). EINVAL for a command that breaks the
// rules in HelperCommand (nothing is sent).
int helperSendCommand(int sock, const HelperCommand& cmd, const void* dataOut);
// Receives a command and its data out. ENOTCONN when the caller closed the session between
// commands; EPROTO for a command that breaks the rules (the session cannot go on: its data
// cannot be skipped safely); EAGAIN when the receive time-out ran out.
int helperReceiveCommand(int sock, HelperCommand& cmd, std::vector<std::uint8_t>& dataOut);
// An answer with reply.senseLength sense bytes and reply.dataInLength data bytes.
int helperSendCommandReply(int sock, const HelperCommandReply& reply, const std::uint8_t* sense,
                           const std::uint8_t* dataIn);
// Receives the answer to cmd: sense (room for kHelperMaxSense) and dataIn (resized to what
// came). EPROTO when it carries more sense or data than cmd asked for.
int helperReceiveCommandReply(int sock, const HelperCommand& cmd, HelperCommandReply& reply, std::uint8_t* sense,
                              std::vector<std::uint8_t>& dataIn);

// The caller's side of one session: the helper it started, the connection, and the node the
// helper holds. Commands of one session never overlap. Destroying it closes the connection
// (the helper then ends) and lets the helper end as openThroughHelper does.
class HelperSession {
public:
    // Starts a helper through launcher and asks it for a session on path, opened with flags
    // (O_RDWR | O_NONBLOCK, say). Answers 0 with session set, or an errno as openThroughHelper
    // does (the helper's refusal, EACCES without a helper, ETIMEDOUT, EPERM for an impostor,
    // EPROTO, ENAMETOOLONG). Launches of sessions and of openThroughHelper never overlap.
    static int start(HelperLauncher& launcher, const std::string& path, int flags,
                     std::unique_ptr<HelperSession>& session);
    ~HelperSession();
    HelperSession(const HelperSession&) = delete;
    HelperSession& operator=(const HelperSession&) = delete;

    // Runs one command: 0 when the helper answered (reply.err may still be a refusal), or the
    // errno of a failed exchange, after which the session is unusable (EPIPE or ECONNRESET:
    // the helper ended; ETIMEDOUT: no answer within the command's time-out and 10 s; EPROTO).
    int execute(const HelperCommand& cmd, const void* dataOut, HelperCommandReply& reply, std::uint8_t* sense,
                std::vector<std::uint8_t>& dataIn);

    // Whether a command with this time-out may still be given to this session: the exchange
    // has not failed and the helper will neither have ended by its idle time-out nor reach
    // its deadline meanwhile (with a margin for the clocks of two processes).
    bool usableFor(std::chrono::milliseconds commandTimeout) const;

private:
    HelperSession(std::unique_ptr<HelperProcess> helper, int conn);

    std::unique_ptr<HelperProcess> m_helper;
    int m_conn;
    bool m_broken = false;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_lastUse;
    mutable std::mutex m_mutex;
};

} // namespace platform

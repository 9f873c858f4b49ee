#pragma once
// Privileged opening of device nodes: a helper program, started per attempt, connects to a
// UNIX-domain socket, receives one request (path, open flags), opens the node with its own
// rights and passes the descriptor back.
//
// Wire protocol (fixed):
//   request: one message, two pieces: the path zero-padded to 1025 bytes (at most 1024
//            characters), then the open flags as a u32 in native byte order;
//   reply:   a u32 errno in native byte order as data; when it is 0, one SCM_RIGHTS control
//            message carries the descriptor.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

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

} // namespace platform

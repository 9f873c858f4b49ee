/*
 * Plays both ends of the helper's socket in one thread: the input is sent into one end of a socket
 * pair, that end is shut for writing, and the helper's own receive functions then read the other.
 * Each request and command they accept is held against the protocol's rules, and a broken rule
 * aborts. A refusal with EPROTO is a normal end, as is a stream that closes between commands. The
 * seed builds a stream in the same layout: path field, flags, then commands, each followed by its
 * data out.
 */
#include "fuzz/HelperRequestFuzz.h"

#include "helper/HelperServer.h"
#include "platform/Privileged.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace helper {

namespace {

// Within a UNIX stream socket's default send buffer, so the input is written before the
// helper's side reads (what the buffer does not take is left out).
constexpr std::size_t kMaxInput = 64 * 1024;
// More commands than a stream of kMaxInput bytes can hold.
constexpr int kMaxCommands = static_cast<int>(kMaxInput / sizeof(platform::HelperCommand)) + 1;

// These are the bits that may be left after masking; O_CREAT or O_TRUNC coming through, for
// example, aborts.
constexpr int kHonouredFlags = O_ACCMODE | O_EXCL | O_DIRECT | O_CLOEXEC | O_NONBLOCK;

bool isAtaForm(std::uint8_t opcode) { return opcode == 0xA1 || opcode == 0x85 || opcode == 0xDF; }

// The checks down to the direction switch hold for any command that was received, allowed or not.
// Those after the allow-list test concern only commands that the helper would pass on.
void checkCommand(const platform::HelperCommand& cmd, const std::vector<std::uint8_t>& dataOut) {
    if (cmd.cdbLength < 1 || cmd.cdbLength > sizeof(cmd.cdb) || cmd.reserved != 0 || cmd.timeoutMs == 0) std::abort();
    if (cmd.dataOutLength > platform::kHelperMaxTransfer || cmd.dataInLength > platform::kHelperMaxTransfer)
        std::abort();
    if (dataOut.size() != cmd.dataOutLength) std::abort();
    // The length for the opposite direction must be zero, while the length for the command's own
    // direction may be zero too.
    switch (cmd.direction) {
    case platform::kHelperDataNone:
        if (cmd.dataOutLength != 0 || cmd.dataInLength != 0) std::abort();
        break;
    case platform::kHelperDataIn:
        if (cmd.dataOutLength != 0) std::abort();
        break;
    case platform::kHelperDataOut:
        if (cmd.dataInLength != 0) std::abort();
        break;
    default: std::abort();
    }
    if (!isAllowedCommand(cmd)) return;
    // The allow-list for whole commands must never be wider than the one for opcodes.
    if (!isAllowedOpcode(cmd.cdb[0])) std::abort();
    // The storage disks' ATA forms carry only one-sector reads from the device.
    if (isAtaForm(cmd.cdb[0]) &&
        (cmd.direction != platform::kHelperDataIn || cmd.dataInLength != 512 || (cmd.cdbLength != 12 && cmd.cdbLength != 16)))
        std::abort();
}

// PKEXEC_UID is taken only as a plain decimal user id, and never as (uid_t)-1.
void checkCallerUid(const std::string& text) {
    uid_t uid = 0;
    const bool taken = callerUid(text.c_str(), 7, uid);
    // Ten digits are enough for any 32-bit id and keep std::stoull from overflowing. Leading zeros
    // are accepted, so "007" must give 7.
    const bool digits = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long long value = digits ? std::stoull(text) : 0;
    // Both ways of being wrong abort: taking a bad text and refusing a good one. With a 32-bit
    // uid_t, "4294967294" must be taken and "4294967295" refused.
    if (taken != (digits && value < static_cast<uid_t>(-1))) std::abort();
    if (taken && uid != value) std::abort();
}

// The helper's side of the exchange on sock, as runHelper and its session read it.
void serve(int sock) {
    std::string path;
    std::uint32_t flags = 0;
    const int received = platform::helperReceiveRequest(sock, path, flags);
    if (received == EPROTO) return;
    if (received != 0) std::abort();
    if (path.size() > platform::kHelperMaxPath || path.find('\0') != std::string::npos) std::abort();
    // The path has just been shown to hold no zero byte, so c_str() hands over the whole text and
    // both parsers judge the same string.
    checkCallerUid(path);
    // The session bit belongs to the protocol and is not an open flag, so it is taken off before
    // the masking is tested.
    const int requested = static_cast<int>(flags & ~platform::kHelperSessionFlag);
    if ((maskedOpenFlags(requested) & ~kHonouredFlags) != 0) std::abort();
    if ((flags & platform::kHelperSessionFlag) == 0) return;
    for (int i = 0; i < kMaxCommands; ++i) {
        platform::HelperCommand cmd{};
        std::vector<std::uint8_t> dataOut;
        const int got = platform::helperReceiveCommand(sock, cmd, dataOut);
        if (got == ENOTCONN || got == EPROTO) return;  // closed between commands, or a broken command
        if (got != 0) std::abort();
        checkCommand(cmd, dataOut);
    }
    std::abort();  // more commands than the input can hold
}

} // namespace

int fuzzHelperRequest(const std::uint8_t* data, std::size_t size) {
    // A null pointer with size 0 goes on as an empty stream, since the send loop then never
    // touches data.
    if (!data && size != 0) return 0;
    int socks[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) std::abort();
    const std::size_t length = std::min(size, kMaxInput);
    std::size_t sent = 0;
    while (sent < length) {
        // Nobody reads until serve runs in this same thread, so a blocking send on a full buffer
        // would hang; MSG_DONTWAIT makes it fail and the loop ends.
        const ssize_t n = ::send(socks[0], data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(socks[0], SHUT_WR);
    // The write side is shut by now, so reading past the last byte gives end of stream rather than
    // a wait without end.
    serve(socks[1]);
    ::close(socks[0]);
    ::close(socks[1]);
    return 0;
}

std::vector<std::uint8_t> helperRequestSeed() {
    // The path field has a fixed width and is padded with zeros, so the flags always start at
    // kHelperPathField.
    std::vector<std::uint8_t> stream(platform::kHelperPathField, 0);
    const char path[] = "/dev/sg1";
    std::memcpy(stream.data(), path, sizeof(path) - 1);
    const std::uint32_t flags = platform::kHelperSessionFlag | static_cast<std::uint32_t>(O_RDWR);
    const auto put = [&](const void* bytes, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        stream.insert(stream.end(), p, p + n);
    };
    put(&flags, sizeof(flags));
    // Only the length that matches the direction is set, as checkCommand demands, and data out
    // follows its command at once as filler bytes.
    const auto command = [&](std::initializer_list<std::uint8_t> cdb, std::uint8_t direction, std::uint32_t length) {
        platform::HelperCommand cmd{};
        std::copy(cdb.begin(), cdb.end(), cmd.cdb);
        cmd.cdbLength = static_cast<std::uint8_t>(cdb.size());
        cmd.direction = direction;
        cmd.senseLength = 32;
        cmd.timeoutMs = 10000;
        if (direction == platform::kHelperDataIn) cmd.dataInLength = length;
        if (direction == platform::kHelperDataOut) cmd.dataOutLength = length;
        put(&cmd, sizeof(cmd));
        if (direction == platform::kHelperDataOut) stream.resize(stream.size() + length, 0xA5);
    };
    // The 16-byte ATA form reads one sector of 512 bytes, which is just what checkCommand requires
    // of an allowed one.
    command({0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, platform::kHelperDataIn, 512);
    // Bytes 2 to 5 give block 8 and bytes 7 and 8 a count of 1, hence 512 bytes of data out.
    command({0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0}, platform::kHelperDataOut, 512);
    command({0x12, 0, 0, 0, 36, 0}, platform::kHelperDataIn, 36);
    return stream;
}

} // namespace helper

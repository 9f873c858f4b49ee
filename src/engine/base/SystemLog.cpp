/*
 * Formats one message, frames it as a syslog datagram and sends it to the local log socket. A
 * socket is opened and closed for each call, so no state is kept between calls. Sending neither
 * waits nor reports failure: a line that cannot be delivered at once is lost.
 */
#include "engine/base/SystemLog.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kivutill {

void systemLog(const char* identity, int priority, const char* format, ...) {
    // Restored at the end, so a caller can log between a failed call and its own look at errno.
    const int savedErrno = errno;
    char message[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 bytes.
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    std::size_t length = std::strlen(message);
    while (length > 0 && message[length - 1] == '\n') message[--length] = '\0';

    // RFC 3164 framing, as syslog(3) sends it to the local logger.
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    char line[1200];
    const int n = std::snprintf(line, sizeof(line), "<%d>%s %s[%d]: %s", priority, stamp, identity,
                                static_cast<int>(::getpid()), message);
    if (n > 0) {
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock >= 0) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            static constexpr char kLogSocket[] = "/dev/log";
            std::memcpy(addr.sun_path, kLogSocket, sizeof(kLogSocket));
            const auto addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof(kLogSocket));
            // snprintf returns the length it wanted, not what it stored: for 1300 only the 1199
            // bytes present are sent.
            const std::size_t bytes = std::min(static_cast<std::size_t>(n), sizeof(line) - 1);
            (void)::sendto(sock, line, bytes, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
                           addrLength);
            ::close(sock);
        }
    }
    errno = savedErrno;
}

} // namespace kivutill

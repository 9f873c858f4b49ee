/*
 * Loops over pread, which leaves the descriptor's own file position unchanged.
 */
#include "platform/ReadFully.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

bool preadFully(int fd, std::uint64_t offset, void* buf, std::size_t len) {
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        // After 300 of 512 bytes, the next call asks for 212 at offset + 300.
        const ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace platform

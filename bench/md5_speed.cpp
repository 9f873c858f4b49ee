// md5_speed: the backup engine's MD5 (HXB::MSMD5) on one thread, two ways, for bench/backup.sh:
//
//   md5_speed [--mib N]  N MiB (default 1024) of seeded pseudo-random bytes held in memory,
//                      digested in 1 MiB pieces: the digest alone. Prints "md5_speed: <MB/s>
//                      MB/s" (best of three passes), set beside `openssl speed md5`.
//   md5_speed FILE     FILE read and digested as the backup's verification reads a copy: opened
//                      O_DIRECT (the ordinary way where the file system refuses it), its cached
//                      pages dropped first, 1 MiB pieces into a 4 KiB-aligned buffer, each
//                      digested as it comes. Prints "md5_file: <MB/s> MB/s <bytes> bytes" (one
//                      pass: a second would find nothing cold), set beside md5sum of the same
//                      file with its cached pages dropped.
// MB/s: decimal megabytes per wall second.
#include "drive/MSMD5.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr std::size_t kPiece = 1048576;
constexpr std::size_t kAlignment = 4096;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int digestMemory(std::size_t pieces) {
    // 64 MiB of pattern, digested 16 times over: the bytes come from memory, as a chunk just
    // read does, without allocating a whole GiB.
    std::vector<std::uint8_t> pattern(64 * kPiece);
    std::uint32_t state = 2463534242u;
    for (auto& byte : pattern) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
        HXB::MSMD5 md5;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < pieces; ++i) md5.Update(pattern.data() + (i % 64) * kPiece, kPiece);
        const auto digest = md5.Final();
        const double seconds = secondsSince(start);
        if (digest.size() != 16) return 1;
        best = std::max(best, static_cast<double>(kPiece * pieces) / 1e6 / seconds);
    }
    std::printf("md5_speed: %.0f MB/s\n", best);
    return 0;
}

// Bytes read and digested, or -1 (errno set) when the file cannot be read; *refused when the
// file system refuses O_DIRECT at the open or the first read.
long long readAndDigest(const char* path, bool direct, std::uint8_t* buffer, bool* refused) {
    *refused = false;
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd < 0) {
        *refused = direct && errno == EINVAL;
        return -1;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    HXB::MSMD5 md5;
    long long total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, kPiece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            *refused = direct && total == 0 && error == EINVAL;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (got == 0) break;
        md5.Update(buffer, static_cast<std::size_t>(got));
        total += got;
    }
    ::close(fd);
    return md5.Final().size() == 16 ? total : -1;
}

int digestFile(const char* path) {
    auto* buffer = static_cast<std::uint8_t*>(::operator new(kPiece, std::align_val_t{kAlignment}));
    const auto start = std::chrono::steady_clock::now();
    bool refused = false;
    long long bytes = readAndDigest(path, true, buffer, &refused);
    if (bytes < 0 && refused) bytes = readAndDigest(path, false, buffer, &refused);
    const double seconds = secondsSince(start);
    ::operator delete(buffer, std::align_val_t{kAlignment});
    if (bytes < 0) {
        std::fprintf(stderr, "md5_speed: cannot read %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::printf("md5_file: %.0f MB/s %lld bytes\n", static_cast<double>(bytes) / 1e6 / seconds, bytes);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 1) return digestMemory(1024);
    if (argc == 3 && std::strcmp(argv[1], "--mib") == 0 && std::atoi(argv[2]) > 0)
        return digestMemory(static_cast<std::size_t>(std::atoi(argv[2])));
    if (argc == 2 && argv[1][0] != '-') return digestFile(argv[1]);
    std::fprintf(stderr, "usage: md5_speed [--mib N] | md5_speed FILE\n");
    return 2;
}

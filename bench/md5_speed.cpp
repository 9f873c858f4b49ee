// md5_speed: the backup engine's MD5 (HXB::MSMD5) over 1 GiB of seeded pseudo-random bytes held
// in memory, in 1 MiB pieces as the engine digests them, on one thread. Prints
// "md5_speed: <MB/s> MB/s" (decimal megabytes per wall second, best of three passes), for
// bench/backup.sh to set beside `openssl speed md5`.
#include "drive/MSMD5.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
    constexpr std::size_t kPiece = 1048576;
    constexpr std::size_t kPieces = 1024;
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
        for (std::size_t i = 0; i < kPieces; ++i) {
            md5.Update(pattern.data() + (i % 64) * kPiece, kPiece);
        }
        const auto digest = md5.Final();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (digest.size() != 16) return 1;
        best = std::max(best, static_cast<double>(kPiece * kPieces) / 1e6 / seconds);
    }
    std::printf("md5_speed: %.0f MB/s\n", best);
    return 0;
}

/*
 * Asks the partition lookup the same question twice over an endless disk made by repeating the
 * input, and aborts on bad bounds, differing answers or too many reads. The read callback does the
 * counting, so a looping chain of records ends in an abort instead of a hang.
 */
#include "fuzz/PartitionTableFuzz.h"

#include "model/storage/StorageUtility.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kDiskAt = 2;
// The MBR, a chain of at most 256 records behind each of four extended entries, or a GPT header
// and one entry.
constexpr int kMaxReads = 1 + 4 * 256;

void putLe32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putEntry(std::vector<std::uint8_t>& d, std::size_t record, int slot, std::uint8_t type, std::uint32_t first,
              std::uint32_t count) {
    // The four 16-byte entries of a boot record start at byte 446, so slot 1 is at 462. kDiskAt
    // skips the two control bytes.
    const std::size_t at = kDiskAt + record + 446 + static_cast<std::size_t>(slot) * 16;
    d[at + 4] = type;
    putLe32(d, at + 8, first);
    putLe32(d, at + 12, count);
    d[kDiskAt + record + 510] = 0x55;
    d[kDiskAt + record + 511] = 0xAA;
}

} // namespace

int fuzzPartitionTable(const std::uint8_t* data, std::size_t size) {
    if (!data || size <= kDiskAt) return 0;
    const std::uint32_t blockSize = (data[0] & 1) ? 4096 : 512;
    const std::uint32_t number = data[1];
    const std::uint8_t* disk = data + kDiskAt;
    const std::size_t diskBytes = size - kDiskAt;
    int reads = 0;
    const StorageUtility::ByteReader read = [&](void* buffer, std::size_t len, std::uint64_t offset) -> ssize_t {
        if (++reads > kMaxReads) std::abort();
        auto* out = static_cast<std::uint8_t*>(buffer);
        // diskBytes is at least 1 after the size check above. With 100 disk bytes, offset 512
        // reads from byte 12.
        for (std::size_t i = 0; i < len; ++i) out[i] = disk[(offset + i) % diskBytes];
        return static_cast<ssize_t>(len);
    };
    const auto first = StorageUtility::partitionBounds(read, blockSize, number);
    if (first && (number == 0 || first->firstLBA == 0 || first->lastLBA < first->firstLBA)) std::abort();
    // The second lookup gets the full read budget again.
    reads = 0;
    if (StorageUtility::partitionBounds(read, blockSize, number) != first) std::abort();
    return 0;
}

std::vector<std::uint8_t> partitionTableSeed() {
    // 64 blocks of 512 bytes: partition 1 at 2-9, the extended one at 16-63 with EBRs at 16 and 32.
    std::vector<std::uint8_t> s(kDiskAt + 64 * 512, 0);
    s[0] = 0;
    s[1] = 6;
    putEntry(s, 0, 0, 0x83, 2, 8);
    putEntry(s, 0, 1, 0x05, 16, 48);
    putEntry(s, 16 * 512, 0, 0x83, 2, 8);
    // A link counts from the extended partition's start, 16 + 16 = 32, while a logical partition
    // counts from its own record: 16 + 2 = 18 above, 32 + 1 = 33 below.
    putEntry(s, 16 * 512, 1, 0x05, 16, 16);
    putEntry(s, 32 * 512, 0, 0x0C, 1, 4);
    return s;
}

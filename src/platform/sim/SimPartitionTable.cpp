#include "platform/sim/SimPartitionTable.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform::sim {

bool simWindowIsHole(int fd, std::uint64_t start, std::uint64_t length) {
    if (length == 0) return true;
    const int saved = errno;
    const off_t data = ::lseek(fd, static_cast<off_t>(start), SEEK_DATA);
    const bool hole = data < 0 ? errno == ENXIO : static_cast<std::uint64_t>(data) - start >= length;
    errno = saved;
    return hole;
}

namespace {

// Calls each with the window's data, in pieces of at most 16 KiB read into a buffer of the stack
// (holes, which read as zeros, skipped: SEEK_DATA, SEEK_HOLE) until it answers false; false
// then, or when a read fails.
template <typename Each>
bool eachDataPiece(int fd, std::uint64_t start, std::uint64_t length, const Each& each) {
    const std::uint64_t end = start + length;
    std::uint64_t at = start;
    while (at < end) {
        if (simWindowIsHole(fd, at, end - at)) return true;
        const int saved = errno;
        off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
        errno = saved;
        // Without an answer the window is read from where it is.
        if (data < 0 || hole < data) {
            data = static_cast<off_t>(at);
            hole = static_cast<off_t>(end);
        }
        const std::uint64_t to = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(hole));
        std::array<std::uint8_t, 16384> buffer;
        for (std::uint64_t from = static_cast<std::uint64_t>(data); from < to;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
            const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
            if (got == 0) return true;  // past the end
            if (got < 0) return false;
            if (!each(from, buffer.data(), static_cast<std::size_t>(got))) return false;
            from += static_cast<std::uint64_t>(got);
        }
        at = std::max(to, at + 1);
    }
    return true;
}

}  // namespace

bool simWindowIsZero(int fd, std::uint64_t start, std::uint64_t length) {
    return eachDataPiece(fd, start, length, [](std::uint64_t, const std::uint8_t* data, std::size_t n) {
        return std::all_of(data, data + n, [](std::uint8_t b) { return b == 0; });
    });
}

bool simXfsLogHeadersAbsent(int fd, std::uint64_t start, std::uint64_t length) {
    constexpr std::uint64_t kScanned = 256 * 1024;
    constexpr std::uint8_t kMagic[4] = {0xFE, 0xED, 0xBA, 0xBE};  // big-endian
    return eachDataPiece(fd, start, std::min(length, kScanned),
                         [&](std::uint64_t at, const std::uint8_t* data, std::size_t n) {
                             // The 512-byte sectors from the window's start that begin in this piece.
                             std::uint64_t sector = (at - start + 511) / 512 * 512 + start;
                             for (; sector + sizeof kMagic <= at + n; sector += 512)
                                 if (std::equal(kMagic, kMagic + sizeof kMagic, data + (sector - at))) return false;
                             // A sector whose first bytes the piece cuts (pieces keep to sectors but at a short read):
                             // not known to be without the magic.
                             return sector >= at + n;
                         });
}

bool simZfsRingsAreZero(int fd, std::uint64_t start, std::uint64_t length) {
    constexpr std::uint64_t kLabel = 256 * 1024;
    constexpr std::uint64_t kRing = 128 * 1024;  // the second half of a label
    if (length < 64ull * 1024 * 1024) return false;
    const std::uint64_t align = length % kLabel;
    for (std::uint64_t label : {std::uint64_t{0}, kLabel, length - 2 * kLabel - align, length - kLabel - align}) {
        if (!simWindowIsZero(fd, start + label + kLabel - kRing, kRing)) return false;
    }
    return true;
}

void simEachTablePartition(const std::string& image, std::uint32_t blockSize, std::uint64_t diskBytes,
                           const std::function<bool(blkid_partition)>& each) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // An image without data holds no table (a new, sparse disk).
    if (simWindowIsHole(fd, 0, diskBytes)) {
        ::close(fd);
        return;
    }
    if (blkid_probe pr = blkid_new_probe()) {
        if (blkid_probe_set_device(pr, fd, 0, static_cast<blkid_loff_t>(diskBytes)) == 0) {
            blkid_probe_set_sectorsize(pr, blockSize);
            blkid_probe_enable_superblocks(pr, 0);
            blkid_probe_enable_partitions(pr, 1);
            if (blkid_partlist list = blkid_probe_get_partitions(pr)) {
                const int count = blkid_partlist_numof_partitions(list);
                for (int i = 0; i < count; ++i) {
                    blkid_partition par = blkid_partlist_get_partition(list, i);
                    if (par && !each(par)) break;
                }
            }
        }
        blkid_free_probe(pr);
    }
    ::close(fd);
}

std::vector<PartitionSpec> simProbePartitions(const std::string& image, std::uint32_t blockSize,
                                              std::uint64_t diskBytes) {
    std::vector<PartitionSpec> out;
    simEachTablePartition(image, blockSize, diskBytes, [&](blkid_partition par) {
        // Tables nested in a partition (a disk label inside an MBR partition) are not the
        // disk's partitions.
        if (blkid_parttable_get_parent(blkid_partition_get_table(par))) return true;
        const int number = blkid_partition_get_partno(par);
        const blkid_loff_t start = blkid_partition_get_start(par);
        const blkid_loff_t size = blkid_partition_get_size(par);
        if (number <= 0 || start <= 0 || size <= 0) return true;
        const auto startByte = static_cast<std::uint64_t>(start) * 512;
        const auto lengthBytes = static_cast<std::uint64_t>(size) * 512;
        if (startByte >= diskBytes || lengthBytes > diskBytes - startByte) return true;
        PartitionSpec p;
        p.number = number;
        p.startByte = startByte;
        p.lengthBytes = lengthBytes;
        out.push_back(p);
        return true;
    });
    std::sort(out.begin(), out.end(), [](const PartitionSpec& a, const PartitionSpec& b) { return a.number < b.number; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const PartitionSpec& a, const PartitionSpec& b) { return a.number == b.number; }),
              out.end());
    return out;
}

} // namespace platform::sim

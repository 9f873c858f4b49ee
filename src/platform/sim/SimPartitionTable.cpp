#include "platform/sim/SimPartitionTable.h"

#include <algorithm>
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

#pragma once
// What the lab writes into a medium's image when it lays a blank volume there: whole byte runs
// at an offset, and a partition table of one partition.
#include "platform/ByteOrder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace platform::sim {

// All of bytes at offset of the open image fd; std::system_error "cannot write <image>" when
// the file takes no more.
inline void writeImageBytes(int fd, const std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                            const std::string& image) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "cannot write " + image);
        done += static_cast<std::size_t>(n);
    }
}

// A master boot record of sectorSize bytes with the disk signature and one partition of the
// given type from sector first for sectors sectors (LBA only: its CHS fields say so).
inline std::vector<std::uint8_t> onePartitionMbr(std::size_t sectorSize, std::uint32_t signature, std::uint8_t type,
                                                 std::uint64_t first, std::uint64_t sectors) {
    std::vector<std::uint8_t> mbr(sectorSize, 0);
    putLe32(mbr.data() + 440, signature);
    std::uint8_t* e = mbr.data() + 446;
    e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF;
    e[4] = type;
    e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
    putLe32(e + 8, static_cast<std::uint32_t>(first));
    putLe32(e + 12, static_cast<std::uint32_t>(sectors));
    mbr[510] = 0x55, mbr[511] = 0xAA;
    return mbr;
}

}  // namespace platform::sim

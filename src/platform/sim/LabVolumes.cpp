/*
 * Turns an existing zero-filled image into a disk with one FAT32 partition from 1 MiB to its end.
 * The sizes are worked out first: sector counts, then cluster size, FAT length and cluster count,
 * which depend on one another and are settled in a loop. Only when they pass does the image get
 * opened and written, so a rejected size leaves it untouched. Just the non-zero structures are
 * written; the rest of the FATs and the root folder rely on the image already reading as zeros.
 */
#include "platform/sim/LabVolumes.h"

#include "platform/ByteOrder.h"
#include "platform/sim/LabImageWrites.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform::sim {

namespace {

constexpr std::uint64_t kVolumeStartBytes = 1ULL << 20;  // the partition starts at 1 MiB
constexpr std::uint32_t kFat32Reserved = 32;
constexpr std::uint64_t kMinFat32Clusters = 65525;

// Cluster bytes as the usual FAT32 formatters choose them by volume size.
std::uint64_t fat32ClusterBytes(std::uint64_t bytes) {
    // The limits are inclusive: a volume of exactly 8 GiB still gets 4096-byte clusters, one byte
    // more gets 8192.
    if (bytes <= (8ULL << 30)) return 4096;
    if (bytes <= (16ULL << 30)) return 8192;
    if (bytes <= (32ULL << 30)) return 16384;
    return 32768;
}

} // namespace

// A space is allowed. The range test has to come before strchr, which would also find the
// terminating zero of its list and so match a NUL character.
bool labVolumeLabelValid(const std::string& label) {
    return !label.empty() && label.size() <= 11 && std::all_of(label.begin(), label.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && !(c >= 'a' && c <= 'z') && std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
    });
}

void writeBlankFat32Disk(const std::string& image, std::uint64_t sizeBytes, std::uint32_t sectorBytes,
                         const std::string& label) {
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 1536 & 1535 is
    // 1024 and is refused.
    if (sectorBytes < 512 || sectorBytes > 4096 || (sectorBytes & (sectorBytes - 1)) != 0)
        throw std::invalid_argument("a FAT32 volume of the lab takes sectors of 512 to 4096 bytes");
    const std::uint64_t sectorSize = sectorBytes;
    const std::uint64_t firstSector = kVolumeStartBytes / sectorSize;
    const std::uint64_t diskSectors = sizeBytes / sectorSize;
    // The partition table and the boot sector both keep sector numbers in 32 bits, so a larger
    // count would be cut off there.
    if (diskSectors > 0xFFFFFFFFULL) throw std::invalid_argument("a FAT32 volume of the lab fits in 2^32 sectors");
    if (diskSectors <= firstSector + kFat32Reserved) throw std::invalid_argument("the medium is too small for FAT32");
    const std::uint64_t sectors = diskSectors - firstSector;
    const std::uint64_t entriesPerSector = sectorSize / 4;
    // The FAT covers every cluster (and the two reserved entries); fewer sectors per cluster
    // while the volume would hold too few clusters for FAT32.
    std::uint64_t spc = std::max<std::uint64_t>(1, fat32ClusterBytes(sectors * sectorSize) / sectorSize);
    std::uint64_t fatSectors = 0, clusters = 0;
    // FAT length and cluster count depend on each other, so each round recomputes both until the
    // FAT is long enough. For 1 GiB with 512-byte sectors, sectors is 2095104 and spc 8: a FAT of
    // 1 sector gives 261883 clusters, which need 2046 sectors; with 2046 there are 261372 clusters
    // needing 2042, so it stops with 2046. A 64 MiB disk has too few clusters until spc has been
    // halved from 8 to 1.
    for (;; spc /= 2) {
        fatSectors = 1;
        for (int round = 0; round < 16; ++round) {
            clusters = (sectors - kFat32Reserved - 2 * fatSectors) / spc;
            const std::uint64_t need = (clusters + 2 + entriesPerSector - 1) / entriesPerSector;
            if (need <= fatSectors) break;
            fatSectors = need;
        }
        if (clusters >= kMinFat32Clusters || spc == 1) break;
    }
    // The loop subtracts unsigned numbers, so on a tiny volume the cluster count can wrap to a
    // huge value and pass the first test. The second test catches that, as the FATs then reach
    // past the volume's end.
    if (clusters < kMinFat32Clusters || kFat32Reserved + 2 * fatSectors >= sectors)
        throw std::invalid_argument("the medium is too small for FAT32");

    // There is no O_CREAT, so the image must exist already, and O_NOFOLLOW makes the open fail
    // when the path's last component is a symbolic link.
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + image);
    try {
        const std::uint64_t base = firstSector * sectorSize;
        // The partition table: one FAT32 (LBA) partition.
        writeImageBytes(fd, onePartitionMbr(sectorSize, 0x4C414231, 0x0C, firstSector, sectors), 0, image);

        // FAT keeps the label as 11 bytes padded with spaces. The same name goes into the boot
        // sector and the root folder, so the two agree.
        std::string name = label.substr(0, 11);
        name.resize(11, ' ');
        // The boot sector, and its copy at sector 6.
        std::vector<std::uint8_t> boot(sectorSize, 0);
        boot[0] = 0xEB, boot[1] = 0x58, boot[2] = 0x90;
        std::memcpy(boot.data() + 3, "MSWIN4.1", 8);
        putLe16(boot.data() + 11, static_cast<std::uint16_t>(sectorSize));
        // At most 32768 / 512 = 64, so it fits the byte.
        boot[13] = static_cast<std::uint8_t>(spc);
        putLe16(boot.data() + 14, static_cast<std::uint16_t>(kFat32Reserved));
        boot[16] = 2;  // FATs
        boot[21] = 0xF8;
        putLe16(boot.data() + 24, 63);
        putLe16(boot.data() + 26, 255);
        putLe32(boot.data() + 28, static_cast<std::uint32_t>(firstSector));
        putLe32(boot.data() + 32, static_cast<std::uint32_t>(sectors));
        // Readers find the second FAT and the root folder from this length, so it must be the
        // value used for the offsets of the writes below.
        putLe32(boot.data() + 36, static_cast<std::uint32_t>(fatSectors));
        putLe32(boot.data() + 44, 2);  // the root folder's cluster
        putLe16(boot.data() + 48, 1);  // FSInfo sector
        putLe16(boot.data() + 50, 6);  // backup boot sector
        boot[64] = 0x80;
        boot[66] = 0x29;
        putLe32(boot.data() + 67, 0x2026F32A);
        std::memcpy(boot.data() + 71, name.data(), 11);
        std::memcpy(boot.data() + 82, "FAT32   ", 8);
        boot[510] = 0x55, boot[511] = 0xAA;
        // FSInfo: every cluster but the root folder's free, the next free one after it.
        std::vector<std::uint8_t> info(sectorSize, 0);
        putLe32(info.data(), 0x41615252);
        putLe32(info.data() + 484, 0x61417272);
        putLe32(info.data() + 488, static_cast<std::uint32_t>(clusters - 1));
        // Cluster numbers start at 2, where the root folder lies, so 3 is the first free one.
        putLe32(info.data() + 492, 3);
        putLe32(info.data() + 508, 0xAA550000);
        // Each boot sector is followed by its FSInfo, giving sectors 0, 1, 6 and 7, all within the
        // 32 reserved ones.
        for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{6}}) {
            writeImageBytes(fd, boot, base + at * sectorSize, image);
            writeImageBytes(fd, info, base + (at + 1) * sectorSize, image);
        }
        // Both FATs: the media entry, the end-of-chain marker, the root folder's one cluster.
        std::vector<std::uint8_t> fatStart(12, 0);
        putLe32(fatStart.data(), 0x0FFFFFF8);
        putLe32(fatStart.data() + 4, 0x0FFFFFFF);
        putLe32(fatStart.data() + 8, 0x0FFFFFFF);
        // In the 1 GiB example the FATs start at sectors 32 and 2078 of the partition and the root
        // folder at 4124.
        for (std::uint64_t k = 0; k < 2; ++k)
            writeImageBytes(fd, fatStart, base + (kFat32Reserved + k * fatSectors) * sectorSize, image);
        // The root folder: the volume label entry.
        std::vector<std::uint8_t> root(32, 0);
        std::memcpy(root.data(), name.data(), 11);
        root[11] = 0x08;
        writeImageBytes(fd, root, base + (kFat32Reserved + 2 * fatSectors) * sectorSize, image);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // close can report a write error that pwrite did not, so its result counts as well.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + image);
}

} // namespace platform::sim

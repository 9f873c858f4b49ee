#include "platform/linux/LinuxSystemTools.h"

#include "platform/Clock.h"
#include "platform/DiskSession.h"
#include "platform/ToolProcess.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <optional>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace platform::linuxhost {

namespace {

constexpr const char* kSfdiskPaths[] = {"/usr/sbin/sfdisk", "/sbin/sfdisk"};
constexpr const char* kPartxPaths[] = {"/usr/bin/partx", "/usr/sbin/partx", "/bin/partx", "/sbin/partx"};
constexpr const char* kFsckFatPaths[] = {"/usr/sbin/fsck.fat", "/sbin/fsck.fat"};
constexpr const char* kMkfsFatPaths[] = {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"};
constexpr char kMbrFat32Type[] = "c";
constexpr char kGptBasicDataType[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

constexpr std::chrono::milliseconds kToolLimit{60000};
// A check or format of a whole card reads or writes its FATs: minutes on a slow reader.
constexpr std::chrono::minutes kFatToolLimit{10};
// How long the erase step waits for the volume's unmount (the format's own unmount time-out).
constexpr std::chrono::seconds kUnmountLimit{20};
// BLKRRPART is refused while a partition is open; udev's probing after a write holds one
// briefly.
constexpr int kRereadAttempts = 20;
constexpr std::chrono::milliseconds kRereadPause{50};

template <std::size_t N>
std::optional<std::string> firstExecutable(const char* const (&candidates)[N]) {
    for (const char* path : candidates)
        if (::access(path, X_OK) == 0) return std::string(path);
    return std::nullopt;
}

// The sysfs folder of the block device with this device number.
std::filesystem::path sysfsDevice(const LinuxPaths& paths, dev_t rdev) {
    return std::filesystem::path(paths.sysfs) / "dev" / "block" /
           (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
}

std::optional<std::uint64_t> readNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::uint64_t value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// The device number of a block node; nullopt with errno set otherwise.
std::optional<dev_t> blockDevice(const std::string& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISBLK(st.st_mode)) {
        errno = ENOTBLK;
        return std::nullopt;
    }
    return st.st_rdev;
}

// One partition: number, first sector and sectors, in 512-byte units.
using Partition = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

struct Table {
    std::string type;  // "dos", "gpt", ...
    std::set<Partition> partitions;          // every partition but extended containers
    std::set<std::uint64_t> extendedNumbers;  // numbers of extended containers
};

// The partition table on a disk as libblkid reads it; nullopt when it finds none.
std::optional<Table> readTable(const std::string& disk) {
    blkid_probe pr = blkid_new_probe_from_filename(disk.c_str());
    if (!pr) return std::nullopt;
    std::optional<Table> out;
    blkid_probe_enable_superblocks(pr, 0);
    blkid_probe_enable_partitions(pr, 1);
    if (blkid_partlist list = blkid_probe_get_partitions(pr)) {
        blkid_parttable root = blkid_partlist_get_table(list);
        const char* type = root ? blkid_parttable_get_type(root) : nullptr;
        if (type) {
            out.emplace();
            out->type = type;
            const int count = blkid_partlist_numof_partitions(list);
            for (int i = 0; i < count; ++i) {
                blkid_partition par = blkid_partlist_get_partition(list, i);
                if (!par) continue;
                const auto number = static_cast<std::uint64_t>(blkid_partition_get_partno(par));
                if (blkid_partition_is_extended(par)) {
                    out->extendedNumbers.insert(number);
                    continue;
                }
                out->partitions.emplace(number, static_cast<std::uint64_t>(blkid_partition_get_start(par)),
                                        static_cast<std::uint64_t>(blkid_partition_get_size(par)));
            }
        }
    }
    blkid_free_probe(pr);
    return out;
}

// The partitions the kernel has of a disk (sysfs), extended containers of table left out.
std::set<Partition> kernelPartitions(const std::filesystem::path& diskDir, const Table& table) {
    std::set<Partition> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(diskDir, ec)) {
        const auto number = readNumber(entry.path() / "partition");
        if (!number || table.extendedNumbers.count(*number)) continue;
        out.emplace(*number, readNumber(entry.path() / "start").value_or(0),
                    readNumber(entry.path() / "size").value_or(0));
    }
    return out;
}

bool isMounted(BlockTopology& topology, dev_t rdev) {
    const auto mounts = topology.mounts();
    if (!mounts) return false;
    return std::any_of(mounts->begin(), mounts->end(), [&](const MountEntry& m) {
        return m.devMajor == major(rdev) && m.devMinor == minor(rdev);
    });
}

} // namespace

LinuxSystemTools::LinuxSystemTools(LinuxPaths paths, BlockTopology& topology, DiskArbitration& arbitration)
    : m_paths(std::move(paths)), m_topology(topology), m_arbitration(arbitration) {}

int LinuxSystemTools::runTool(const std::string& program, const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit) {
    return runToolProcess(program, argv, limit);
}

int LinuxSystemTools::eraseVolumeAsFat32(const std::string& partitionNode, const std::string& label) {
    (void)label;  // the engine writes the file system, label included, afterwards
    const auto rdev = blockDevice(partitionNode);
    if (!rdev) return -1;
    const auto number = readNumber(sysfsDevice(m_paths, *rdev) / "partition");
    const auto disk = m_topology.wholeDisk(partitionNode);
    if (!number || *number == 0 || !disk || *disk == partitionNode) {
        errno = EINVAL;  // no partition of a disk
        return -1;
    }
    // Like the system erase step it stands in for, the tool unmounts the volume itself; a
    // volume that stays mounted is never touched.
    if (isMounted(m_topology, *rdev)) {
        DiskSession session(m_arbitration);
        if (const auto volume = session.diskFromBsdName(partitionNode))
            session.unmountAndWait(*volume, 0, kUnmountLimit);
        if (isMounted(m_topology, *rdev)) {
            errno = EBUSY;
            return -1;
        }
    }
    // Holders the mount table does not show (another namespace, a device mapper) keep the
    // node busy as well.
    if (const int err = busyError(partitionNode, *rdev); err != 0) {
        errno = err;
        return -1;
    }

    const auto table = readTable(*disk);
    const char* type = nullptr;
    if (table && table->type == "dos")
        type = kMbrFat32Type;
    else if (table && table->type == "gpt")
        type = kGptBasicDataType;
    if (!type) {
        errno = EINVAL;
        return -1;
    }
    const auto sfdisk = firstExecutable(kSfdiskPaths);
    if (!sfdisk) {
        errno = ENOENT;
        return -1;
    }
    return runTool(*sfdisk, {"sfdisk", "--no-tell-kernel", "--part-type", *disk, std::to_string(*number), type},
                   kToolLimit);
}

int LinuxSystemTools::busyError(const std::string& node, dev_t rdev) {
    if (isMounted(m_topology, rdev)) return EBUSY;
    const int probe = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (probe < 0) return errno;
    ::close(probe);
    return 0;
}

int LinuxSystemTools::runOnFreeNode(const std::string& node, const std::optional<std::string>& program,
                                    const std::vector<std::string>& argv) {
    const auto rdev = blockDevice(node);
    if (!rdev) return -1;
    if (const int err = busyError(node, *rdev); err != 0) {
        errno = err;
        return -1;
    }
    if (!program) {
        errno = ENOENT;
        return -1;
    }
    return runTool(*program, argv, kFatToolLimit);
}

int LinuxSystemTools::repairFat32Volume(const std::string& partitionNode) {
    return runOnFreeNode(partitionNode, firstExecutable(kFsckFatPaths), {"fsck.fat", "-a", partitionNode});
}

int LinuxSystemTools::formatFat32Volume(const std::string& node, const std::string& label) {
    return runOnFreeNode(node, firstExecutable(kMkfsFatPaths), {"mkfs.fat", "-n", label, node});
}

int LinuxSystemTools::rereadPartitionTable(const std::string& diskNode) {
    const auto rdev = blockDevice(diskNode);
    if (!rdev) return errno;
    const std::filesystem::path diskDir = sysfsDevice(m_paths, *rdev);
    if (readNumber(diskDir / "partition")) return EINVAL;  // a partition has no table of its own

    const int fd = ::open(diskNode.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    for (int attempt = 0; attempt < kRereadAttempts; ++attempt) {
        err = ::ioctl(fd, BLKRRPART) == 0 ? 0 : errno;
        if (err != EBUSY) break;
        platform::clock().sleepFor(kRereadPause);
    }
    ::close(fd);
    if (err != 0) return err;

    const auto table = readTable(diskNode);
    if (!table || kernelPartitions(diskDir, *table) == table->partitions) return 0;
    const auto partx = firstExecutable(kPartxPaths);
    if (!partx) return ENOENT;
    const int status = runTool(*partx, {"partx", "-u", diskNode}, kToolLimit);
    if (status == -1) return errno;
    return status == 0 ? 0 : EIO;
}

int LinuxSystemTools::writePartitionTable(const std::string& diskNode, const std::string& sfdiskScript) {
    const auto rdev = blockDevice(diskNode);
    if (!rdev) return -1;
    if (readNumber(sysfsDevice(m_paths, *rdev) / "partition")) {
        errno = EINVAL;  // a partition has no table of its own
        return -1;
    }
    if (const int err = busyError(diskNode, *rdev); err != 0) {
        errno = err;
        return -1;
    }
    const auto sfdisk = firstExecutable(kSfdiskPaths);
    if (!sfdisk) {
        errno = ENOENT;
        return -1;
    }
    const int status = runToolProcess(
        *sfdisk, {"sfdisk", "--no-reread", "--no-tell-kernel", "--wipe", "always", "-q", diskNode}, kToolLimit,
        &sfdiskScript);
    if (status != 0) return status;
    return rereadPartitionTable(diskNode) == 0 ? 0 : 1;
}

} // namespace platform::linuxhost

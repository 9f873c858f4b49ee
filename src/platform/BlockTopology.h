#pragma once
// Block topology: how device nodes relate (whole disk, partitions, SCSI generic node) and
// what is mounted where. Device nodes are compared by device number, never by text, since
// mount sources can be symlinks or mapper names.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct MountEntry {
    std::string device;      // canonical node path ("/dev/sdb1"), empty when the source is no block node
    std::string mountPoint;  // where it is mounted
    std::string fsType;      // file-system type as the mount table gives it ("vfat", "udf", "fuseblk")
    std::string source;      // mount source as the mount table gives it
    std::string volumeKind;  // what the product sees: fsType, except "kivudf" for a UDF volume written
                             // by our engine and the probed type of a FUSE-served block device
    std::uint32_t devMajor = 0;  // device number of the mounted file system
    std::uint32_t devMinor = 0;
    bool readOnly = false;
};

// Where a partition node lies on its disk, in bytes.
struct PartitionExtent {
    std::uint64_t startByte = 0;
    std::uint64_t lengthBytes = 0;
};

class BlockTopology {
public:
    virtual ~BlockTopology() = default;

    // "/dev/sdb1" -> "/dev/sdb"; a whole disk answers itself. nullopt (errno set) when the
    // node is no block device known to the machine.
    virtual std::optional<std::string> wholeDisk(const std::string& node) = 0;
    // Partition nodes of a whole disk in partition-number order (empty when it has none).
    virtual std::vector<std::string> partitions(const std::string& disk) = 0;
    // Node of partition 1 of a whole disk ("/dev/sdb1", "/dev/mmcblk0p1", "/dev/nvme0n1p1").
    virtual std::optional<std::string> firstPartition(const std::string& disk) = 0;
    // The byte window of a partition node on its whole disk, as the system uses it for the
    // node's I/O. nullopt (errno set: ENOENT unknown node, EINVAL a whole disk, ENOTSUP where
    // the backend cannot tell).
    virtual std::optional<PartitionExtent> partitionExtent(const std::string& node) {
        (void)node;
        errno = ENOTSUP;
        return std::nullopt;
    }
    // SCSI generic node of the SCSI device behind a block node (a partition answers its disk's).
    virtual std::optional<std::string> sgNode(const std::string& blockNode) = 0;
    // Every mounted file system; nullopt (errno set) when the table cannot be read.
    virtual std::optional<std::vector<MountEntry>> mounts() = 0;
    // The mounted file system that holds path (the statfs question); nullopt (errno set) when
    // path cannot be examined.
    virtual std::optional<MountEntry> mountOf(const std::string& path) = 0;
};

} // namespace platform

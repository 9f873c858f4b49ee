#pragma once
// Block topology of the real machine, read from sysfs and the mount table.
//
// sysfs is read the way the kernel lays it out: <sysfs>/class/block/<name> and
// <sysfs>/dev/block/<major>:<minor> lead (through symlinks) to the block device's directory;
// a partition's directory holds a "partition" file and lies inside its disk's directory; a
// SCSI disk's directory has device/scsi_generic/<sgN>. Plain directories, files and symlinks
// are all that is read, so a tree built in a temporary folder stands in for /sys in tests.
#include "platform/BlockTopology.h"
#include "platform/linux/LinuxMachine.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::linuxhost {

class LinuxTopology final : public BlockTopology {
public:
    explicit LinuxTopology(LinuxPaths paths);

    std::optional<std::string> wholeDisk(const std::string& node) override;
    std::vector<std::string> partitions(const std::string& disk) override;
    std::optional<std::string> firstPartition(const std::string& disk) override;
    // sysfs "start" and "size" of the partition, in 512-byte units whatever the block size.
    std::optional<PartitionExtent> partitionExtent(const std::string& node) override;
    std::optional<std::string> sgNode(const std::string& blockNode) override;
    std::optional<std::vector<MountEntry>> mounts() override;
    std::optional<MountEntry> mountOf(const std::string& path) override;

    // SCSI generic node of the block device with this device number (a partition answers its
    // disk's); nullopt with errno ENOENT when it has none.
    std::optional<std::string> sgNodeOfDevice(std::uint32_t major, std::uint32_t minor) const;
    // Node path of the block device (disk or partition) with this device number.
    std::optional<std::string> blockNodeOfDevice(std::uint32_t major, std::uint32_t minor) const;

    // Parses mount-table text (the /proc/<pid>/mountinfo format) into entries carrying the
    // table's own fields only (device number, mount point, fstype, source, read-only); lines
    // that do not have that format are skipped.
    static std::vector<MountEntry> parseMountInfo(std::string_view text);
    // Undoes the table's octal escapes ("\040" is a space).
    static std::string unescapeMountField(std::string_view field);

private:
    std::optional<std::filesystem::path> blockDirOfNode(const std::string& node) const;
    std::optional<std::filesystem::path> blockDirOfDevice(std::uint32_t major, std::uint32_t minor) const;
    std::optional<std::vector<MountEntry>> readMounts() const;  // table fields plus device
    void classify(MountEntry& entry) const;                     // fills volumeKind
    std::string nodePath(const std::filesystem::path& blockDir) const;

    LinuxPaths m_paths;
};

} // namespace platform::linuxhost

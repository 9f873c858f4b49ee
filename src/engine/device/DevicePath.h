#pragma once
// Device paths of mounted volumes and their disks. Two naming schemes meet here: BSD-style
// names ("/dev/disk4", partitions "/dev/disk4s1", raw nodes "/dev/rdisk4") and Linux names
// ("/dev/sdb" with "/dev/sdb1", "/dev/mmcblk0p1", "/dev/nvme0n1p1"), whose relations are
// taken from the machine's block topology rather than from the text.
#include "platform/BlockTopology.h"

#include <string>
#include <vector>

namespace kivutill {

// "/dev/disk4s1" -> "/dev/rdisk4s1". Other paths, Linux nodes included (Linux has no raw
// nodes: the block node is opened with raw semantics), come back unchanged.
std::string RawDevicePathFromDevicePath(const std::string& path);

// The device a mounted volume comes from. A volume served by the user-space file-system host
// ("lifs", source "msdos://disk4s1/NAME") answers "/dev/disk4s1", its source unchanged when no
// "/" follows the "://"; otherwise the canonical node of the volume, or its mount source when
// it has none.
std::string getDevicePathForUserFS(const platform::MountEntry& volume);

// The device of the volume mounted at (or holding) mountPath, raw when asked. Raises
// 0x12005 when the mount path cannot be examined.
std::string DeviceFilePathFromMountPath(const std::string& mountPath, bool raw);

// The mount point of the mounted volume of devicePath. Raises 0x12006 when none is mounted.
std::string GetMountPathFromDevicePath(const std::string& devicePath);

// The device paths of the mounted partitions of the whole disk devicePath (mount-table
// order). A mount table that cannot be read is logged and leaves the list empty.
void GetPartitionFromDevicePath(const std::string& devicePath, std::vector<std::string>& partitions);

} // namespace kivutill

/*
 * Translates between mount points, mounted volumes and device paths by reading the platform's
 * mount table. getDevicePathForUserFS is the shared step: it picks one device path for a mount
 * entry, and the lookups in both directions and the partition listing return or compare that path.
 * BSD-style names are related to their partitions by text alone, other names through the block
 * topology. The single lookups throw when they fail, while the partition listing logs and returns
 * an empty list.
 */
#include "engine/device/DevicePath.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/UtilityLog.h"
#include "platform/Machine.h"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace kivutill {

namespace {

// File-system type of volumes served by the user-space file-system host.
constexpr char kUserFSType[] = "lifs";
constexpr char kBsdDiskPrefix[] = "/dev/disk";
constexpr char kBsdRawDiskPrefix[] = "/dev/rdisk";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool isBsdName(const std::string& path) { return startsWith(path, kBsdDiskPrefix) || startsWith(path, kBsdRawDiskPrefix); }

// The node a symbolic link ("/dev/disk/by-id/...") stands for; the path itself otherwise.
std::string resolved(const std::string& path) {
    return platform::hostFiles().realPath(path).value_or(path);
}

// Tries the plain text comparisons first and resolves a symbolic link only when they fail. Either
// the path chosen by getDevicePathForUserFS or the node in the mount table may match; the
// emptiness tests keep an entry without a node from matching through that field.
bool isVolumeOf(const platform::MountEntry& volume, const std::string& volumeDevice, const std::string& devicePath) {
    if (volumeDevice == devicePath || (!volume.device.empty() && volume.device == devicePath)) return true;
    const std::string node = resolved(devicePath);
    return node != devicePath && !volume.device.empty() && volume.device == node;
}

} // namespace

std::string RawDevicePathFromDevicePath(const std::string& path) {
    // A path that is already raw does not start with this prefix, so converting it a second time
    // changes nothing.
    if (!startsWith(path, kBsdDiskPrefix)) return path;
    std::string raw = path;
    raw.insert(5, "r");  // after "/dev/"
    return raw;
}

std::string getDevicePathForUserFS(const platform::MountEntry& volume) {
    if (volume.fsType == kUserFSType) {
        const std::string& source = volume.source;
        const std::size_t scheme = source.find("://");
        if (scheme == std::string::npos) return source;
        const std::size_t begin = scheme + 3;
        const std::size_t end = source.find('/', begin);
        if (end == std::string::npos) return source;  // no node name ends there
        const std::string name = source.substr(begin, end - begin);
        if (name.empty()) return source;
        std::string device = "/dev/" + name;
        logOut().debug(1, "lifs %s => %s", source.c_str(), device.c_str());
        return device;
    }
    return volume.device.empty() ? volume.source : volume.device;
}

std::string DeviceFilePathFromMountPath(const std::string& mountPath, bool raw) {
    const std::optional<platform::MountEntry> volume = platform::topology().mountOf(mountPath);
    if (!volume) {
        // Read first, because the calls that build the error may change errno.
        const int err = errno;
        KIV_THROW(KIV_ERR_STATFS, "statfs error: mountPath=\"%.512s\" errno=%d", mountPath.c_str(), err);
    }
    const std::string device = getDevicePathForUserFS(*volume);
    return raw ? RawDevicePathFromDevicePath(device) : device;
}

std::string GetMountPathFromDevicePath(const std::string& devicePath) {
    const auto volumes = platform::topology().mounts();
    if (volumes) {
        for (const platform::MountEntry& volume : *volumes) {
            const std::string device = getDevicePathForUserFS(volume);
            logOut().debug(1, "GetMountPathFromDevicePath: %s on %s", device.c_str(), volume.mountPoint.c_str());
            // The first match in table order wins, so a device mounted in several places yields
            // just one of its mount points.
            if (isVolumeOf(volume, device, devicePath)) {
                logOut().debug(1, "GetMountPathFromDevicePath: found %s", volume.mountPoint.c_str());
                return volume.mountPoint;
            }
        }
    } else {
        const int err = errno;
        logOut().warning(1, "getfsstat error: errno=%d", err);
    }
    // Reached both when no volume matches and when the table could not be read; only the warning
    // logged above tells the two apart.
    KIV_THROW(KIV_ERR_MOUNT_PATH_NOT_FOUND, "Error: mount path not found for \"%.512s\"", devicePath.c_str());
}

void GetPartitionFromDevicePath(const std::string& devicePath, std::vector<std::string>& partitions) {
    partitions.clear();
    const auto volumes = platform::topology().mounts();
    if (!volumes) {
        const int err = errno;
        logOut().warning(1, "getfsstat(NULL) error: errno=%d", err);
        return;
    }

    // BSD names: partitions are the disk's name followed by "s" and a number, so "disk1"
    // never takes "disk10s1". Linux names follow no such rule ("sdb" and "sdb1" of a disk
    // "sdb1"...), so the topology says which nodes are the disk's partitions.
    const bool bsd = isBsdName(devicePath);
    // Only the prefix is compared, not the number after it, so a deeper name such as
    // "/dev/disk1s1s1" is also listed for "/dev/disk1".
    const std::string prefix = devicePath + "s";
    std::vector<std::string> members;
    if (!bsd) members = platform::topology().partitions(resolved(devicePath));

    for (const platform::MountEntry& volume : *volumes) {
        const std::string device = getDevicePathForUserFS(volume);
        bool match = false;
        if (bsd) {
            match = startsWith(device, prefix);
        } else {
            const auto isMember = [&](const std::string& node) {
                return !node.empty() && std::find(members.begin(), members.end(), node) != members.end();
            };
            // Both paths are tried because they can differ: for a user-space file system, device
            // is derived from the mount source and not from the entry's node.
            match = isMember(volume.device) || isMember(device);
        }
        if (!match) continue;
        logOut().debug(1, "GetPartitionFromDevicePath: %s", device.c_str());
        // Entries follow mounts, not devices, so a partition mounted twice appears twice.
        partitions.push_back(device);
    }
}

} // namespace kivutill

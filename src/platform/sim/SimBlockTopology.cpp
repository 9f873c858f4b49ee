/*
 * Answers questions about disks, partitions, mounts and free space from the simulated machine's
 * shared state. Node lookups run under the core's mutex, while the image probe in mounts() and the
 * folder walk in volumeSpace() run after it is released, on values copied out before. Most
 * failures are told by an empty optional with errno set. Paths are matched to mounts by their
 * resolved form, and the longest matching mount point wins.
 */
#include "platform/sim/SimBlockTopology.h"

#include "platform/VolumeKind.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace platform::sim {

namespace {

// Simulated device numbers: SCSI disk major, 16 minors per disk as the sd driver has them.
constexpr std::uint32_t kSimMajor = 8;

// The path must exist on the host; when it does not, realpath leaves the reason in errno for the
// caller.
std::optional<std::string> realPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// Whether prefix is path or a parent folder of it, compared component-wise.
bool isPathPrefix(const std::string& prefix, const std::string& path) {
    // The root needs its own case, as it ends in the separator that the last test looks for after
    // the prefix.
    if (prefix == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    // The separator test keeps /mnt/a from matching /mnt/ab, while /mnt/a itself and /mnt/a/b
    // match.
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool probeEngineUdf(const std::string& image, std::uint64_t start, std::uint64_t length) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    // An image that cannot be opened counts as not being an engine volume, so the mount is still
    // listed.
    if (fd < 0) return false;
    const bool result = isEngineUdfVolume(windowReader(fd, start, length), length);
    ::close(fd);
    return result;
}

} // namespace

std::optional<std::string> SimBlockTopology::wholeDisk(const std::string& node) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    const SimNode* n = m_core->nodeLocked(node);
    if (!n) {
        errno = ENOENT;
        return std::nullopt;
    }
    // A generic node belongs to a disk too but is no block device, hence ENOTBLK instead of
    // ENOENT.
    if (n->kind == NodeKind::Generic) {
        errno = ENOTBLK;
        return std::nullopt;
    }
    return n->disk->path();
}

std::vector<std::string> SimBlockTopology::partitions(const std::string& disk) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    std::vector<std::string> out;
    const SimNode* n = m_core->nodeLocked(disk);
    if (!n || n->kind != NodeKind::Disk) return out;
    std::vector<std::pair<int, std::string>> found;
    for (const auto& [path, node] : m_core->nodes)
        if (node.disk == n->disk && node.kind == NodeKind::Partition) found.emplace_back(node.partition, path);
    // Sorted by partition number, so partition 10 comes after 2, which the order of the path
    // strings would not give.
    std::sort(found.begin(), found.end());
    for (auto& [number, path] : found) {
        (void)number;
        out.push_back(path);
    }
    return out;
}

std::optional<PartitionExtent> SimBlockTopology::partitionExtent(const std::string& node) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    const SimNode* n = m_core->nodeLocked(node);
    if (!n || n->kind != NodeKind::Partition) {
        errno = n ? EINVAL : ENOENT;
        return std::nullopt;
    }
    return PartitionExtent{n->start, n->length};
}

// The lock is held in an inner block because partitions() takes the same non-recursive mutex and
// would otherwise deadlock. If the disk goes away between the two steps, the list comes back empty
// and the answer is ENOENT.
std::optional<std::string> SimBlockTopology::firstPartition(const std::string& disk) {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        const SimNode* n = m_core->nodeLocked(disk);
        if (!n || n->kind != NodeKind::Disk) {
            errno = n ? EINVAL : ENOENT;
            return std::nullopt;
        }
    }
    auto parts = partitions(disk);
    if (parts.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    return parts.front();
}

std::optional<std::string> SimBlockTopology::sgNode(const std::string& blockNode) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    const SimNode* n = m_core->nodeLocked(blockNode);
    if (!n || n->kind == NodeKind::Generic) {
        errno = n ? ENOTBLK : ENOENT;
        return std::nullopt;
    }
    if (n->disk->spec().sgName.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    return "/dev/" + n->disk->spec().sgName;
}

std::optional<std::vector<MountEntry>> SimBlockTopology::mounts() {
    struct Pending {
        MountEntry entry;
        std::string image;
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        bool probe = false;
    };
    // First the mounts are copied with what the probe needs (image, start, length), then the
    // images are read without the lock, so slow file reads do not hold up the machine.
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        for (const MountSpec& m : m_core->mounts) {
            Pending p;
            p.entry.mountPoint = m.mountPoint;
            p.entry.fsType = m.fsType;
            p.entry.source = m.source.empty() ? m.node : m.source;
            p.entry.volumeKind = m.fsType;
            p.entry.readOnly = m.readOnly;
            // A mount whose node is not found is still listed, but without device numbers and
            // without a probe. The node can be dereferenced unchecked because the lock is held
            // from the lookup on.
            if (auto nodePath = m_core->mountNodeLocked(m)) {
                const SimNode& node = *m_core->nodeLocked(*nodePath);
                p.entry.device = *nodePath;
                p.entry.devMajor = kSimMajor;
                // Partition 2 of the disk with index 1 gets minor 1 * 16 + 2 = 18.
                p.entry.devMinor = static_cast<std::uint32_t>(node.disk->index() * 16 + node.partition);
                p.image = node.disk->imagePath();
                p.start = node.start;
                p.length = node.length;
                p.probe = m.fsType == "udf" && node.kind != NodeKind::Generic;
            }
            pending.push_back(std::move(p));
        }
    }
    // The volume kind comes from the medium itself, read outside the machine's lock.
    std::vector<MountEntry> out;
    out.reserve(pending.size());
    for (Pending& p : pending) {
        if (p.probe) p.entry.volumeKind = volumeKindFor(p.entry.fsType, probeEngineUdf(p.image, p.start, p.length));
        out.push_back(std::move(p.entry));
    }
    return out;
}

std::optional<MountEntry> SimBlockTopology::mountOf(const std::string& path) {
    const auto target = realPath(path);
    if (!target) return std::nullopt;
    auto all = mounts();
    if (!all) return std::nullopt;
    std::optional<MountEntry> best;
    std::size_t bestLen = 0;
    for (MountEntry& m : *all) {
        // A mount point that cannot be resolved on the host is compared as it was written.
        const std::string point = realPath(m.mountPoint).value_or(m.mountPoint);
        if (!isPathPrefix(point, *target)) continue;
        // With mounts at /mnt and /mnt/card, a file in /mnt/card belongs to the second. Of two
        // mounts at the same point the first listed one stays.
        if (!best || point.size() > bestLen) {
            bestLen = point.size();
            best = std::move(m);
        }
    }
    // Set after the loop, as the realpath calls in it may have changed errno.
    if (!best) errno = ENOENT;
    return best;
}

std::optional<VolumeSpace> SimBlockTopology::volumeSpace(const std::string& path) {
    const auto target = realPath(path);
    if (!target) return std::nullopt;
    std::string folder;
    std::uint64_t size = 0;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        std::size_t bestLen = 0;
        for (const MountSpec& m : m_core->mounts) {
            const auto nodePath = m_core->mountNodeLocked(m);
            if (!nodePath) continue;
            const std::string point = realPath(m.mountPoint).value_or(m.mountPoint);
            // An empty folder means nothing has matched yet, so the first match is taken whatever
            // its length; later ones must be longer.
            if (!isPathPrefix(point, *target) || (!folder.empty() && point.size() <= bestLen)) continue;
            folder = point;
            bestLen = point.size();
            size = m_core->nodeLocked(*nodePath)->length;
        }
    }
    if (folder.empty()) return hostVolumeSpace(path);
    constexpr std::uint64_t kCluster = 4096;
    // 1 byte counts as 4096, 4096 stays 4096, 4097 becomes 8192, and an empty file takes nothing.
    const auto rounded = [](std::uint64_t bytes) { return (bytes + kCluster - 1) / kCluster * kCluster; };
    std::uint64_t used = 0;
    std::error_code ec;
    // The error_code forms keep the walk from throwing. An error while stepping ends it, and the
    // sum so far is used.
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code statError;
        // Looks at a link itself and not at its target, so a symbolic link costs one cluster and
        // data outside the volume is not counted.
        const auto status = it->symlink_status(statError);
        if (statError) continue;
        if (std::filesystem::is_regular_file(status)) {
            const auto bytes = it->file_size(statError);
            if (!statError) used += rounded(bytes);
        } else {
            used += kCluster;
        }
    }
    // The folder lies on the host and can hold more than the simulated size, so the result stops
    // at 0 instead of wrapping.
    const std::uint64_t free = size > used ? size - used : 0;
    return VolumeSpace{size, free, free};
}

} // namespace platform::sim

/*
 * Answers the system-tool calls of the simulated machine and logs each one. Erase, repair and
 * format only record their arguments and return a scripted result, while the partition table calls
 * work on the disk's image and the node map in SimCore. writePartitionTable runs the host's sfdisk
 * on the image and then goes through rereadPartitionTable, which swaps the partition nodes and
 * tells disk arbitration. m_mutex guards the logs and scripted results, the core's mutex guards
 * nodes, mounts and open files, and the two are never held together here.
 */
#include "platform/sim/SimSystemTools.h"

#include "platform/DiskArbitration.h"
#include "platform/ReadFully.h"
#include "platform/ToolProcess.h"
#include "platform/sim/SimCore.h"
#include "platform/sim/SimDiskArbitration.h"
#include "platform/sim/SimPartitionTable.h"

#include <algorithm>

namespace platform::sim {

namespace {

// A partition of disk is mounted or open.
bool partitionsBusyLocked(const SimCore& core, const std::shared_ptr<SimDisk>& disk) {
    // The caller must hold the core's mutex. A mount without a node cannot be tied to a disk and
    // is passed over.
    for (const MountSpec& m : core.mounts) {
        const auto node = core.mountNodeLocked(m);
        if (!node) continue;
        const SimNode* n = core.nodeLocked(*node);
        if (n && n->disk == disk && n->kind == NodeKind::Partition) return true;
    }
    // Only open partitions count; an open whole-disk node does not make the disk busy, so a caller
    // may keep it open while the table is replaced.
    return std::any_of(core.files.begin(), core.files.end(), [&](const auto& entry) {
        return entry.second.disk == disk && entry.second.kind == NodeKind::Partition;
    });
}

std::vector<std::string> partitionPathsLocked(const SimCore& core, const std::shared_ptr<SimDisk>& disk) {
    std::vector<std::string> out;
    for (const auto& [path, node] : core.nodes)
        if (node.disk == disk && node.kind == NodeKind::Partition) out.push_back(path);
    return out;
}

} // namespace

SimSystemTools::SimSystemTools(std::shared_ptr<SimCore> core, SimDiskArbitration& arbitration)
    : m_core(std::move(core)), m_arbitration(arbitration) {}

// errno is set only for -1, the "cannot start" answer; an exit status such as 1 leaves it alone.
int SimSystemTools::eraseVolumeAsFat32(const std::string& partitionNode, const std::string& label) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eraseCalls.push_back({partitionNode, label});
    if (m_eraseStatus == -1) errno = m_eraseError;
    return m_eraseStatus;
}

// Returns 0 or an error number directly, without setting errno. The work is done in two locked
// steps with the image read between them, so the state is checked in both.
int SimSystemTools::rereadPartitionTable(const std::string& diskNode) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rereadCalls.push_back(diskNode);
    }
    std::shared_ptr<SimDisk> disk;
    std::vector<std::string> oldPaths;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        const SimNode* node = m_core->nodeLocked(diskNode);
        if (!node) return ENOENT;
        if (node->kind != NodeKind::Disk) return EINVAL;
        // The shared pointer keeps the disk alive once the lock is released; node is a pointer
        // into the map and must not be used after that.
        disk = node->disk;
        if (disk->removed) return ENXIO;
        if (partitionsBusyLocked(*m_core, disk)) return EBUSY;
        oldPaths = partitionPathsLocked(*m_core, disk);
    }
    // Reads the image without the core's mutex, so the machine is not held up by file access.
    const std::vector<PartitionSpec> table = simProbePartitions(disk->imagePath(), disk->blockSize(), disk->sizeBytes());

    // The partitions' last descriptions, taken while their nodes are still there.
    std::vector<DiskDescription> gone;
    // A description that leaves mediaWhole unset does not compare equal to false and is left out,
    // as is the whole disk's own.
    for (const DiskDescription& d : m_arbitration.describeForRemoval(disk->spec().name))
        if (d.mediaWhole == false) gone.push_back(d);

    std::vector<std::string> added;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        // The disk may have become busy while the table was read.
        if (disk->removed) return ENXIO;
        if (partitionsBusyLocked(*m_core, disk)) return EBUSY;
        // All names are checked before the first node is touched, so a clash with another disk's
        // node returns EEXIST with the old partitions still in place.
        for (const PartitionSpec& e : table) {
            const std::string path = "/dev/" + simPartitionName(disk->spec().name, static_cast<std::size_t>(e.number));
            const SimNode* other = m_core->nodeLocked(path);
            if (other && other->disk != disk) return EEXIST;
        }
        // The old paths must go before the new ones are added, because both tables may use the
        // same path, such as /dev/sdb1. Flags pending for an old path go with it, so they cannot
        // pass to a new partition of that name.
        for (const std::string& path : oldPaths) {
            m_core->nodes.erase(path);
            m_core->pendingAdoptFlags.erase(path);
        }
        for (const PartitionSpec& e : table) {
            const std::string name = simPartitionName(disk->spec().name, static_cast<std::size_t>(e.number));
            m_core->nodes["/dev/" + name] = SimNode{disk, NodeKind::Partition, e.number, e.startByte, e.lengthBytes};
            added.push_back(name);
        }
    }
    // Announced after the swap and outside the lock: the added partitions already have their
    // nodes, and the removed ones are known only by the descriptions saved in gone.
    m_arbitration.partitionsReplaced(disk->spec().name, gone, added);
    return 0;
}

int SimSystemTools::repairFat32Volume(const std::string& partitionNode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_repairCalls.push_back(partitionNode);
    if (m_repairStatus == -1) errno = m_repairError;
    return m_repairStatus;
}

int SimSystemTools::formatFat32Volume(const std::string& node, const std::string& label) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_formatCalls.push_back({node, label});
    if (m_formatStatus == -1) errno = m_formatError;
    return m_formatStatus;
}

void SimSystemTools::setRepairResult(int status, int error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_repairStatus = status;
    m_repairError = error;
}

void SimSystemTools::setFormatResult(int status, int error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_formatStatus = status;
    m_formatError = error;
}

// The log is copied under the lock, so the caller's list does not change with later calls.
std::vector<std::string> SimSystemTools::repairCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_repairCalls;
}

std::vector<SimFormatCall> SimSystemTools::formatCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_formatCalls;
}

void SimSystemTools::setEraseResult(int status, int error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eraseStatus = status;
    m_eraseError = error;
}

std::vector<SimEraseCall> SimSystemTools::eraseCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eraseCalls;
}

std::vector<std::string> SimSystemTools::rereadCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rereadCalls;
}

// Returns -1 with errno when refused or when no sfdisk is found, sfdisk's own status when that is
// not 0, and 1 when the table was written but could not be read back.
int SimSystemTools::writePartitionTable(const std::string& diskNode, const std::string& sfdiskScript) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tableCalls.push_back({diskNode, sfdiskScript});
        // A scripted failure ends the call before the image is touched; status 0 means the real
        // tool is run.
        if (m_tableStatus != 0) {
            if (m_tableStatus == -1) errno = m_tableError;
            return m_tableStatus;
        }
    }
    std::string image;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        const SimNode* node = m_core->nodeLocked(diskNode);
        if (!node || node->kind != NodeKind::Disk || node->disk->removed) {
            errno = EINVAL;
            return -1;
        }
        if (partitionsBusyLocked(*m_core, node->disk)) {
            errno = EBUSY;
            return -1;
        }
        // The path is copied so that the lock is not held while the tool runs.
        image = node->disk->imagePath();
    }
    std::string sfdisk;
    for (const char* path : {"/usr/sbin/sfdisk", "/sbin/sfdisk"})
        if (::access(path, X_OK) == 0) {
            sfdisk = path;
            break;
        }
    if (sfdisk.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The image is a plain file: no kernel to tell (sfdisk would wait for one), the machine
    // reads the new table itself.
    const int status =
        runToolProcess(sfdisk, {"sfdisk", "--wipe", "always", "-q", "--no-reread", "--no-tell-kernel", image},
                       std::chrono::minutes(1), &sfdiskScript);
    {
        // Whatever the tool's status: it may have written.
        std::lock_guard<std::mutex> lock(m_core->mutex);
        // Looked up again because the node may have gone while the lock was released.
        if (const SimNode* node = m_core->nodeLocked(diskNode)) ++node->disk->writeGeneration;
    }
    if (status != 0) return status;
    // The error number is reduced to 1: a partition mounted while sfdisk ran gives EBUSY there and
    // 1 here. This call also appears in rereadCalls.
    return rereadPartitionTable(diskNode) == 0 ? 0 : 1;
}

void SimSystemTools::setPartitionTableResult(int status, int error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tableStatus = status;
    m_tableError = error;
}

std::vector<SimPartitionTableCall> SimSystemTools::partitionTableCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tableCalls;
}

// Empties the logs only; the scripted results stay in force.
void SimSystemTools::clearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eraseCalls.clear();
    m_rereadCalls.clear();
    m_repairCalls.clear();
    m_formatCalls.clear();
    m_tableCalls.clear();
}

} // namespace platform::sim

/*
 * Answers mount, unmount, eject, claim and rename requests against the simulated machine, and
 * describes its disks from a snapshot of their node plus a libblkid probe of the image behind it.
 * A request enters through submit, which logs it and then performs, refuses, holds or drops it as
 * the scripted answers say. Disk arrivals, removals and repartitioning update the device tree and
 * publish events. The core's mutex guards nodes and mounts, m_mutex the labels, scripts and tree
 * entries, m_probeMutex the probe cache. These locks are taken one after another and not nested,
 * so describe must be called with none of them held.
 */
#include "platform/sim/SimDiskArbitration.h"


#include "platform/DiskNaming.h"
#include "platform/VolumeKind.h"
#include "platform/sim/SimCore.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimPartitionTable.h"
#include "platform/sim/SimTopology.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace platform::sim {

// What the machine knows of one node, copied out under the core's lock.
struct SimNodeInfo {
    std::string name;       // "sdb1"
    std::string diskName;   // "sdb"
    NodeKind kind = NodeKind::Disk;
    std::string image;
    // Byte offset of the node's window within the image; a partition starting at sector 2048 of
    // 512 bytes has 1048576 here. The length below is in bytes too.
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    // Size of the whole disk even when the node is a partition, because the partition table is
    // read from the whole image and not from the node's window.
    std::uint64_t diskLength = 0;
    std::uint32_t blockSize = 512;
    bool removable = false;
    bool ejectable = false;
    bool readOnly = false;
    std::string vendor;
    std::string model;
    std::string mediaName;  // the whole medium's entry name when its DiskSpec names one
    std::optional<std::string> mountPoint;
    // Computed from the open descriptors at the time of the snapshot, so it can be out of date as
    // soon as the core's lock is released.
    bool heldExclusively = false;  // an O_EXCL descriptor holds the node (or its whole disk)
    // Part of the probe cache's comparison: a different value makes probedWindow read the image
    // again.
    std::uint64_t generation = 0;  // the disk's writeGeneration
};

namespace {

using NodeInfo = SimNodeInfo;

// Takes the core's lock itself, so callers must not hold it. The result is a copy and stays usable
// after the disk has gone; it is empty for an unknown name, a generic node or a removed disk.
std::optional<NodeInfo> nodeInfo(SimCore& core, const std::string& name) {
    // Names come without the directory: "sdb1" is looked up as "/dev/sdb1", while "/dev/sdb1"
    // itself is turned down here.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const std::string path = "/dev/" + name;
    std::lock_guard<std::mutex> lock(core.mutex);
    const SimNode* n = core.nodeLocked(path);
    // The kind is tested before the disk pointer is followed.
    if (!n || n->kind == NodeKind::Generic || n->disk->removed) return std::nullopt;
    const DiskSpec& spec = n->disk->spec();
    NodeInfo info;
    info.name = name;
    info.diskName = spec.name;
    info.kind = n->kind;
    info.image = n->disk->imagePath();
    info.start = n->start;
    info.length = n->length;
    info.diskLength = n->disk->sizeBytes();
    info.blockSize = n->disk->blockSize();
    info.generation = n->disk->writeGeneration;
    info.removable = spec.removable;
    // Removable media count as ejectable even where the spec does not say so; performEject and
    // diskAdded rely on this.
    info.ejectable = spec.ejectable || spec.removable;
    info.readOnly = spec.readOnly;
    info.mediaName = spec.mediaName;
    info.vendor = spec.vendor;
    info.model = spec.model;
    // The first mount that resolves to this node gives the mount point; further mounts of the same
    // node are not reported.
    for (const MountSpec& m : core.mounts) {
        if (core.mountNodeLocked(m) == path) {
            info.mountPoint = m.mountPoint;
            break;
        }
    }
    for (const auto& [fd, f] : core.files) {
        (void)fd;
        // An exclusive descriptor on sdb1 marks sdb1 and sdb as held but leaves sdb2 free, whereas
        // one on sdb marks the disk and its partitions alike.
        if (f.disk == n->disk && (f.flags & O_EXCL) &&
            (f.path == path || f.kind == NodeKind::Disk || n->kind == NodeKind::Disk))
            info.heldExclusively = true;
    }
    return info;
}

// Strips blanks at both ends only: "  Flash Disk " becomes "Flash Disk", and a string of blanks
// becomes empty, which describe treats as no vendor or model.
std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Copies the value into a string because libblkid owns the memory and releases it with the probe.
// A missing key gives an empty string.
std::string probeValue(blkid_probe pr, const char* key) {
    const char* value = nullptr;
    if (blkid_probe_lookup_value(pr, key, &value, nullptr) == 0 && value) return value;
    return {};
}

// What is on a node's window of the image.
struct MediumProbe {
    std::string fsType;     // libblkid's TYPE ("vfat", "exfat", "udf", ...); "udf" for an engine UDF volume
    std::string label;      // libblkid's LABEL
    bool engineUdf = false;
    std::string tableType;  // libblkid's PTTYPE ("dos", "gpt")
};

// An image that cannot be opened gives the same empty result as a window with nothing on it, so
// callers see "no file system" in both cases.
MediumProbe probeWindow(const NodeInfo& info) {
    MediumProbe p;
    const int fd = ::open(info.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return p;
    // A window of zeros (a new, sparse image) holds nothing any probe below could find.
    if (simWindowIsHole(fd, info.start, info.length)) {
        ::close(fd);
        return p;
    }
    // Checked apart from libblkid, so an engine volume is recognised even when the probe below
    // finds nothing or cannot be created.
    p.engineUdf = isEngineUdfVolume(windowReader(fd, info.start, info.length), info.length);
    if (blkid_probe pr = blkid_new_probe()) {
        // The offset and length confine libblkid to the node's window, so a partition is probed as
        // if it were a device of its own.
        if (blkid_probe_set_device(pr, fd, static_cast<blkid_loff_t>(info.start),
                                   static_cast<blkid_loff_t>(info.length)) == 0) {
            // An image file has no sector size that libblkid could ask for, and it would assume
            // 512. On a disk with 4096-byte blocks the GPT header lies at byte 4096, not 512, and
            // would be missed.
            blkid_probe_set_sectorsize(pr, info.blockSize);
            blkid_probe_enable_superblocks(pr, 1);
            blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
            blkid_probe_enable_partitions(pr, 1);
            // Most of what libblkid reads (into buffers of its own, each page of them new to the
            // process) is the ZFS labels, 1 MiB, and the first 256 KiB for an XFS log. Where
            // the uberblock rings hold zeros and no sector starts an XFS log record, those
            // probers can find nothing; the description is the same without them.
            char zfs[] = "zfs_member";
            char xfsLog[] = "xfs_external_log";
            // libblkid expects a list that ends in a null pointer. With both names entered, the
            // third slot is that end.
            char* leftOut[3] = {nullptr, nullptr, nullptr};
            std::size_t count = 0;
            if (simZfsRingsAreZero(fd, info.start, info.length)) leftOut[count++] = zfs;
            if (simXfsLogHeadersAbsent(fd, info.start, info.length)) leftOut[count++] = xfsLog;
            if (count != 0) blkid_probe_filter_superblocks_type(pr, BLKID_FLTR_NOTIN, leftOut);
            // Zero is the sole result accepted. When nothing is found, on an error, or when
            // several signatures contradict each other, the three strings stay empty.
            if (blkid_do_safeprobe(pr) == 0) {
                p.fsType = probeValue(pr, "TYPE");
                p.label = probeValue(pr, "LABEL");
                p.tableType = probeValue(pr, "PTTYPE");
            }
        }
        blkid_free_probe(pr);
    }
    ::close(fd);
    // Comes after the probe so that it overrides whatever type libblkid reported.
    if (p.engineUdf) p.fsType = "udf";
    return p;
}

// What the partition table says about one partition, as opposed to what lies inside it. Both
// fields stay empty when no entry matches.
struct PartitionEntry {
    std::optional<std::string> content;
    std::string name;  // GPT partition name, when it has one
};

// The partition-table entry that starts where a partition's window starts.
PartitionEntry partitionEntry(const NodeInfo& info) {
    PartitionEntry e;
    simEachTablePartition(info.image, info.blockSize, info.diskLength, [&](blkid_partition par) {
        // libblkid counts partition starts in units of 512 bytes whatever the disk's block size,
        // so the factor is fixed: start 2048 is byte 1048576. Entries are matched by position, not
        // by partition number.
        if (static_cast<std::uint64_t>(blkid_partition_get_start(par)) * 512 != info.start) return true;
        const char* table = blkid_parttable_get_type(blkid_partition_get_table(par));
        // An MBR entry has a numeric type and no name, while a GPT entry has a type GUID and
        // possibly a name. Under another kind of table the matching entry adds nothing.
        if (table && std::strcmp(table, "dos") == 0) {
            e.content = mbrPartitionContent(static_cast<unsigned>(blkid_partition_get_type(par)));
        } else if (table && std::strcmp(table, "gpt") == 0) {
            if (const char* guid = blkid_partition_get_type_string(par)) e.content = gptPartitionContent(guid);
            if (const char* name = blkid_partition_get_name(par)) e.name = name;
        }
        return false;
    });
    return e;
}

} // namespace

SimDiskArbitration::SimDiskArbitration(SimMachine& machine, std::shared_ptr<SimCore> core, DeviceNodes& nodes,
                                       UserClients& userClients)
    : DiskArbitration(nodes, userClients), m_machine(machine), m_core(std::move(core)) {}

// Claims are released first, then the volumes folder is deleted, but only if volumesFolder created
// it; a folder given through setVolumesFolder stays.
SimDiskArbitration::~SimDiskArbitration() {
    shutdown();
    if (m_ownVolumes && !m_volumes.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_volumes, ec);
    }
}

void SimDiskArbitration::shutdown() { releaseAllClaims(); }

// Returns the cached probe when the window, the disk's write generation and the image's stat data
// are unchanged, and probes again otherwise. The mutex is not held during the probe, so two
// threads may both read the image; the later one's record stays in the cache.
SimDiskArbitration::WindowProbe SimDiskArbitration::probedWindow(const SimNodeInfo& info) {
    // The image is probed (libblkid reads about a megabyte each time) only when it was written
    // since the node's last probe; the stat catches writers outside the machine.
    struct stat st {};
    const bool statted = ::stat(info.image.c_str(), &st) == 0;
    // Joins seconds and nanoseconds into one number: 2 s and 5 ns give 2000000005. Whole seconds
    // alone would miss two writes within the same second.
    const auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    WindowProbe w;
    w.generation = info.generation;
    w.image = info.image;
    w.start = info.start;
    w.length = info.length;
    w.imageDev = statted ? static_cast<std::uint64_t>(st.st_dev) : 0;
    w.imageIno = statted ? static_cast<std::uint64_t>(st.st_ino) : 0;
    w.imageSize = statted ? static_cast<std::uint64_t>(st.st_size) : 0;
    w.mtimeNs = statted ? ns(st.st_mtim) : 0;
    w.ctimeNs = statted ? ns(st.st_ctim) : 0;
    const bool partition = info.kind != NodeKind::Disk;
    // Without stat data a change from outside could not be noticed, so the cache is then neither
    // consulted nor filled.
    if (statted) {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        const auto it = m_probes.find(info.name);
        if (it != m_probes.end()) {
            const WindowProbe& k = it->second;
            // The last term compares two bools: a whole disk accepts any record, a partition only
            // one that also carries its table entry. This matters when a name has been used for
            // both kinds of node.
            if (k.generation == w.generation && k.image == w.image && k.start == w.start && k.length == w.length &&
                k.imageDev == w.imageDev && k.imageIno == w.imageIno && k.imageSize == w.imageSize &&
                k.mtimeNs == w.mtimeNs && k.ctimeNs == w.ctimeNs && k.withEntry >= partition)
                return k;
        }
    }
    const MediumProbe probe = probeWindow(info);
    w.fsType = probe.fsType;
    w.label = probe.label;
    w.tableType = probe.tableType;
    w.engineUdf = probe.engineUdf;
    if (partition) {
        const PartitionEntry entry = partitionEntry(info);
        w.content = entry.content;
        w.entryName = entry.name;
        w.withEntry = true;
    }
    // The record keeps the stat taken before the probe. A change made while probing is thus
    // compared with the older values on the next call and leads to a fresh probe.
    if (statted) {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        m_probes[info.name] = w;
    }
    return w;
}

// Builds the description from the node snapshot, the probe, the recorded tree path and any label
// set by a rename. Empty when the node does not exist.
std::optional<DiskDescription> SimDiskArbitration::describe(const std::string& bsdName) {
    const auto info = nodeInfo(*m_core, bsdName);
    if (!info) return std::nullopt;
    const bool whole = info->kind == NodeKind::Disk;
    const WindowProbe probe = probedWindow(*info);
    DiskDescription d;
    d.mediaKind = kDiskMediaKind;
    d.mediaWhole = whole;
    d.mediaRemovable = info->removable;
    d.mediaEjectable = info->ejectable;
    d.mediaWritable = !info->readOnly;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Paths are known once attachEntries or partitionsReplaced has recorded them. Descriptions
        // made earlier, such as those used to build the tree entries, have no mediaPath.
        auto e = m_entries.find(info->diskName);
        if (e != m_entries.end()) {
            auto p = e->second.paths.find(info->name);
            if (p != e->second.paths.end()) d.mediaPath = p->second;
        }
    }
    d.bsdName = info->name;
    d.mediaSize = static_cast<std::int64_t>(info->length);
    d.mediaBlockSize = static_cast<std::int64_t>(info->blockSize);
    const std::string vendor = trimmed(info->vendor);
    const std::string model = trimmed(info->model);
    if (whole) {
        // The name of the medium's device-tree entry.
        d.mediaName = info->mediaName.empty() ? topology::mediaName(vendor, model, info->name) : info->mediaName;
        // A file system on the whole disk (a superfloppy) is no partition scheme, even where
        // its boot sector looks like a partition table to the prober.
        if (probe.fsType.empty()) d.mediaContent = partitionSchemeContent(probe.tableType);
    } else {
        // A partition without a GPT name goes by its node name, such as "sdb1".
        d.mediaName = probe.entryName.empty() ? info->name : probe.entryName;
        d.mediaContent = probe.content;
    }
    if (!vendor.empty()) d.deviceVendor = vendor;
    if (!model.empty()) d.deviceModel = model;
    d.volumeKind = volumeKindOfType(probe.fsType, probe.engineUdf);
    if (d.volumeKind) {
        // A renamed label wins over the one in the image. Being optional, it tells "not renamed"
        // from "renamed to nothing": after a rename to an empty label, volumeName stays unset
        // instead of showing the image's label.
        std::optional<std::string> label;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_labels.find(info->name);
            if (it != m_labels.end()) label = it->second;
        }
        if (!label) label = probe.label;
        if (!label->empty()) d.volumeName = *label;
    }
    d.volumePath = info->mountPoint;
    return d;
}

// Lists the nodes disk by disk, each disk ahead of its partitions. The disk names are copied first
// because nodesOfDisk takes the core's lock itself; a disk removed in between simply adds nothing.
std::vector<std::string> SimDiskArbitration::presentDisks() {
    std::vector<std::string> names;
    std::vector<std::string> disks;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        for (const auto& [name, disk] : m_core->disks)
            if (!disk->removed) disks.push_back(name);
    }
    for (const std::string& disk : disks) {
        auto nodes = nodesOfDisk(disk);
        names.insert(names.end(), nodes.begin(), nodes.end());
    }
    return names;
}

std::optional<std::string> SimDiskArbitration::nodePath(const std::string& bsdName) {
    if (!nodeInfo(*m_core, bsdName)) return std::nullopt;
    return "/dev/" + bsdName;
}

// Accepts any node of a disk, so "sdb1" gives the same list as "sdb". The diskName output is
// written only on success and then holds the whole disk's name.
std::vector<std::string> SimDiskArbitration::nodesOfDisk(const std::string& name, std::string* diskName) {
    std::vector<std::string> out;
    if (name.empty() || name.find('/') != std::string::npos) return out;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    const SimNode* n = m_core->nodeLocked("/dev/" + name);
    if (!n || n->kind == NodeKind::Generic || n->disk->removed) return out;
    // Pairs sort by partition number before name, which puts sdb10 after sdb2; sorting by name
    // alone would reverse them. The substr(5) below drops the "/dev/" prefix.
    std::vector<std::pair<int, std::string>> found;
    for (const auto& [path, node] : m_core->nodes)
        if (node.disk == n->disk && node.kind != NodeKind::Generic) found.emplace_back(node.partition, path.substr(5));
    std::sort(found.begin(), found.end());  // the whole disk (0) first, then partitions by number
    for (auto& [number, nodeName] : found) {
        (void)number;
        out.push_back(std::move(nodeName));
    }
    if (diskName) *diskName = n->disk->spec().name;
    return out;
}

// A standing answer serves any number of requests until it is replaced by another call for the
// same operation and disk, or cleared.
void SimDiskArbitration::setAnswer(DiskOp op, const std::string& bsdName, SimDiskAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_standing[{op, bsdNameOf(bsdName)}] = std::move(answer);
}

// Queued answers are used up one per request, in the order they were added.
void SimDiskArbitration::queueAnswer(DiskOp op, const std::string& bsdName, SimDiskAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued[{op, bsdNameOf(bsdName)}].push_back(std::move(answer));
}

// Later requests are performed normally again. Requests already held for a late answer are not
// affected.
void SimDiskArbitration::clearAnswers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_standing.clear();
    m_queued.clear();
}

// Queued answers go before standing ones, even when the standing one is for this very disk. With
// one refusal queued for mounting sdb1 and a standing Never, the first mount is refused and the
// following ones get no reply. With nothing scripted the request is performed.
SimDiskAnswer SimDiskArbitration::takeAnswer(const DiskRequest& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& name : {request.bsdName, std::string()}) {
        auto q = m_queued.find({request.op, name});
        if (q != m_queued.end() && !q->second.empty()) {
            SimDiskAnswer a = std::move(q->second.front());
            q->second.pop_front();
            return a;
        }
    }
    for (const std::string& name : {request.bsdName, std::string()}) {
        auto s = m_standing.find({request.op, name});
        if (s != m_standing.end()) return s->second;
    }
    return SimDiskAnswer::perform();
}

// Replies before returning, on the caller's thread, except for Never and Late. No lock is held
// while the answer runs, so it may submit further requests.
void SimDiskArbitration::submit(const DiskRequest& request, DiskAnswer answer) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before the disk is looked up, so requests for unknown disks appear in calls() as
        // well.
        m_calls.push_back({request.op, request.bsdName, request.options, request.arguments, request.label});
    }
    // Holds the answer by reference and tolerates an empty one. It must not be used once the Late
    // case has moved the answer away.
    auto reply = [&answer](std::optional<Dissenter> d) {
        if (answer) answer(std::move(d));
    };
    // An unknown disk is reported before takeAnswer runs, so such a request does not use up a
    // queued answer.
    if (!nodeInfo(*m_core, request.bsdName)) {
        reply(Dissenter{kDiskStatusNotFound, "no disk \"" + request.bsdName + "\""});
        return;
    }
    SimDiskAnswer a = takeAnswer(request);
    switch (a.kind) {
    case SimAnswerKind::Perform:
        reply(perform(request));
        return;
    case SimAnswerKind::Refuse:
        // A refusal scripted without a reason still needs a dissenter, since an empty optional
        // would mean success.
        reply(a.dissenter ? a.dissenter : Dissenter{});
        return;
    case SimAnswerKind::Never:
        return;
    // Nothing is performed yet: the request is stored with its answer, and deliverLateAnswers does
    // the work.
    case SimAnswerKind::Late: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.push_back({request, std::move(answer), std::move(a.dissenter)});
        return;
    }
    }
}

// Settles the held requests in the order they came and returns how many there were.
std::size_t SimDiskArbitration::deliverLateAnswers() {
    std::deque<Held> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping the queue out lets perform and the answers run without the lock, which both may
        // need. Requests held during the loop wait for the next call.
        held.swap(m_held);
    }
    for (Held& h : held) {
        // A stored dissenter is delivered as it is; otherwise the request is performed now,
        // against the machine's present state. If the disk left in the meantime, the answer is
        // "not found".
        std::optional<Dissenter> d = h.dissenter ? h.dissenter : perform(h.request);
        if (h.answer) h.answer(std::move(d));
    }
    return held.size();
}

std::size_t SimDiskArbitration::lateAnswers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.size();
}

std::vector<SimDiskCall> SimDiskArbitration::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void SimDiskArbitration::clearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

// A temporary folder made earlier is deleted with its contents before the new one takes over. From
// then on the folder belongs to the caller and is not removed here.
void SimDiskArbitration::setVolumesFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ownVolumes && !m_volumes.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_volumes, ec);
    }
    m_volumes = folder;
    m_ownVolumes = false;
}

// Creates the folder at first use. If that fails, the result is empty and the next call tries
// again.
std::string SimDiskArbitration::volumesFolder() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_volumes.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orlune-sim-volumes-XXXXXX";
        // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer that
        // ends in a zero byte.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data())) {
            m_volumes = buf.data();
            m_ownVolumes = true;
        }
    }
    return m_volumes;
}

// Looks the disk up again because a late request arrives here long after submit checked it. An
// empty result means success.
std::optional<Dissenter> SimDiskArbitration::perform(const DiskRequest& request) {
    if (!nodeInfo(*m_core, request.bsdName))
        return Dissenter{kDiskStatusNotFound, "no disk \"" + request.bsdName + "\""};
    switch (request.op) {
    case DiskOp::Mount: return performMount(request.bsdName, request.options);
    case DiskOp::Unmount: return performUnmount(request.bsdName, request.options);
    case DiskOp::Eject: return performEject(request.bsdName);
    case DiskOp::Claim: return claimFor(request.bsdName, request.session);
    case DiskOp::Rename: return performRename(request.bsdName, request.label);
    }
    return Dissenter{kDiskStatusUnsupported, std::string("unknown request")};
}

// Mounts one node, or with the whole option the volumes of its disk. For sdb with two partitions
// the targets are sdb1 and sdb2; for an unpartitioned disk the target stays sdb. An error partway
// leaves the earlier targets mounted.
std::optional<Dissenter> SimDiskArbitration::performMount(const std::string& name, std::uint32_t options) {
    const bool whole = (options & kDiskMountOptionWhole) != 0;
    std::vector<std::string> targets{name};
    if (whole) {
        targets = nodesOfDisk(name);
        if (targets.size() > 1) targets.erase(targets.begin());  // a partitioned disk's volumes are its partitions
    }
    bool mounted = false;
    for (const std::string& target : targets) {
        const auto info = nodeInfo(*m_core, target);
        if (!info) return Dissenter{kDiskStatusNotFound, "no disk \"" + target + "\""};
        if (info->mountPoint) {
            mounted = true;  // already mounted counts as done
            continue;
        }
        const WindowProbe probe = probedWindow(*info);
        if (probe.fsType.empty()) {
            // On a whole-disk mount a partition without a file system is passed over; when it was
            // asked for by name it is an error.
            if (whole) continue;
            return Dissenter{kDiskStatusUnsupported, target + ": no file system"};
        }
        if (info->heldExclusively) return Dissenter{kDiskStatusBusy, target + ": held exclusively"};
        const std::string root = volumesFolder();
        if (root.empty()) return Dissenter{kDiskStatusError, std::string("no folder for simulated volumes")};
        // The folder is named after the node and not the volume label, so two volumes with equal
        // labels do not collide.
        const std::string folder = root + "/" + target;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Dissenter{kDiskStatusError, folder + ": " + ec.message()};
        MountSpec m;
        m.node = "/dev/" + target;
        m.mountPoint = folder;
        m.fsType = probe.fsType;
        m.readOnly = info->readOnly;
        m_machine.addMount(m);
        mounted = true;
    }
    // Reached without a mount when no target had a file system, or when the disk has no nodes
    // left.
    if (!mounted) return Dissenter{kDiskStatusUnsupported, name + ": no volume to mount"};
    return std::nullopt;
}

// With the whole option, a single mounted node on the disk is enough for success; "not mounted" is
// returned only when no target has a mount.
std::optional<Dissenter> SimDiskArbitration::performUnmount(const std::string& name, std::uint32_t options) {
    const std::vector<std::string> targets =
        (options & kDiskUnmountOptionWhole) != 0 ? nodesOfDisk(name) : std::vector<std::string>{name};
    // Mount points are copied out so that the walk over the mounts has ended and the core's lock
    // is released before removeMount is called.
    std::vector<std::string> points;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        for (const MountSpec& m : m_core->mounts) {
            const auto node = m_core->mountNodeLocked(m);
            if (!node) continue;
            for (const std::string& t : targets)
                if (*node == "/dev/" + t) points.push_back(m.mountPoint);
        }
    }
    if (points.empty()) return Dissenter{kDiskStatusNotMounted, name + " is not mounted"};
    for (const std::string& p : points) m_machine.removeMount(p);
    return std::nullopt;
}

// Ejects the whole disk even when a partition is named. The checks run over the full node list
// before removeDisk, so a refused eject changes nothing.
std::optional<Dissenter> SimDiskArbitration::performEject(const std::string& name) {
    std::string disk;
    const auto nodes = nodesOfDisk(name, &disk);
    if (nodes.empty()) return Dissenter{kDiskStatusNotFound, "no disk \"" + name + "\""};
    for (const std::string& n : nodes) {
        const auto info = nodeInfo(*m_core, n);
        if (!info) continue;
        // Only the whole disk's node is tested. It comes first in the list, so a fixed disk is
        // reported as not ejectable even when its partitions are mounted.
        if (n == disk && !info->ejectable) return Dissenter{kDiskStatusUnsupported, disk + " is not ejectable"};
        if (info->mountPoint) return Dissenter{kDiskStatusBusy, n + " is mounted"};
    }
    m_machine.removeDisk(disk);  // the medium leaves: its nodes disappear
    return std::nullopt;
}

// Leaves the image as it is: the label is kept in m_labels, where describe prefers it to the
// probed one until the node goes.
std::optional<Dissenter> SimDiskArbitration::performRename(const std::string& name, const std::string& label) {
    const auto info = nodeInfo(*m_core, name);
    if (!info) return Dissenter{kDiskStatusNotFound, "no disk \"" + name + "\""};
    if (probedWindow(*info).fsType.empty()) return Dissenter{kDiskStatusUnsupported, name + ": no file system"};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_labels[name] = label;
    return std::nullopt;
}

// The order matters: tree entries first, then mounting, then the events, so that the published
// descriptions already hold the tree path and the mount point.
void SimDiskArbitration::diskAdded(const std::string& diskName) {
    const auto info = nodeInfo(*m_core, diskName);
    if (!info) return;
    attachEntries(diskName);
    // Removable media and external drives get their volumes mounted as they arrive, as a
    // desktop's automounter does.
    if (info->removable || info->ejectable) (void)performMount(diskName, kDiskMountOptionWhole);
    for (const std::string& n : nodesOfDisk(diskName))
        if (auto d = describe(n)) publishAppeared(*d);
}

// Must run while the nodes still exist, since describe returns nothing for a removed disk. The
// descriptions it collects stay valid afterwards.
std::vector<DiskDescription> SimDiskArbitration::describeForRemoval(const std::string& diskName) {
    std::vector<DiskDescription> out;
    auto nodes = nodesOfDisk(diskName);
    std::reverse(nodes.begin(), nodes.end());  // partitions go before their disk
    for (const std::string& n : nodes)
        if (auto d = describe(n)) out.push_back(std::move(*d));
    return out;
}

// Works from descriptions taken before the removal, because the nodes can no longer be described.
// Labels are dropped so that a later disk of the same name does not inherit them.
void SimDiskArbitration::disksRemoved(const std::string& diskName, const std::vector<DiskDescription>& last) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const DiskDescription& d : last)
            if (d.bsdName) m_labels.erase(*d.bsdName);
    }
    for (const DiskDescription& d : last) publishDisappeared(d);
    detachEntries(diskName);
}

// Announces the old partitions as gone, rebuilds the scheme below the disk's unchanged media
// entry, and announces the new ones last, when their tree paths are recorded.
void SimDiskArbitration::partitionsReplaced(const std::string& diskName, const std::vector<DiskDescription>& gone,
                                            const std::vector<std::string>& added) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const DiskDescription& d : gone)
            if (d.bsdName) m_labels.erase(*d.bsdName);
    }
    for (const DiskDescription& d : gone) publishDisappeared(d);

    // The old scheme goes with its partitions; the table as it is now takes its place.
    DiskEntries entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(diskName);
        if (it != m_entries.end()) {
            // A copy keeps the old scheme's handle for the detach below, which runs outside the
            // lock. The old paths must be erased here because the later insert does not overwrite
            // existing keys: a new sdb1 would keep the former one's path.
            entries = it->second;
            for (const DiskDescription& d : gone)
                if (d.bsdName) it->second.paths.erase(*d.bsdName);
            it->second.scheme = {};
        }
    }
    // A disk without a recorded media entry has nowhere to attach a scheme, so it gets the events
    // alone.
    if (entries.media) {
        DeviceTree& tree = m_machine.deviceTree();
        tree.detach(entries.scheme);
        if (const auto whole = describe(diskName)) {
            if (whole->mediaContent)
                tree.setProperty(entries.media, "Content", *whole->mediaContent);
            else
                tree.removeProperty(entries.media, "Content");
            EntrySpec scheme;
            if (schemeSpec(diskName, *whole, scheme)) {
                // Collected apart and merged afterwards: recordPaths sees only the new scheme's
                // subtree, and its result must not displace the disk's own path and media entry.
                DiskEntries fresh;
                fresh.scheme = tree.attach(entries.media, std::move(scheme));
                recordPaths(fresh.scheme, fresh);
                std::lock_guard<std::mutex> lock(m_mutex);
                // Looked up again because the lock was released in between and the disk may have
                // been detached since.
                auto it = m_entries.find(diskName);
                if (it != m_entries.end()) {
                    it->second.scheme = fresh.scheme;
                    it->second.paths.insert(fresh.paths.begin(), fresh.paths.end());
                }
            }
        }
    }
    for (const std::string& n : added)
        if (auto d = describe(n)) publishAppeared(*d);
}

// Returns false and leaves the output untouched when the disk is unknown or has no partitions, in
// which case no scheme entry is made. Partitions are collected under the core's lock but described
// after it, since describe takes that lock too.
bool SimDiskArbitration::schemeSpec(const std::string& diskName, const DiskDescription& whole, EntrySpec& out) {
    std::vector<std::pair<int, std::string>> partitions;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        const SimNode* n = m_core->nodeLocked("/dev/" + diskName);
        if (!n) return false;
        for (const auto& [path, node] : m_core->nodes)
            if (node.disk == n->disk && node.kind == NodeKind::Partition) partitions.emplace_back(node.partition, path.substr(5));
    }
    if (partitions.empty()) return false;
    std::sort(partitions.begin(), partitions.end());
    std::vector<int> numbers;
    std::vector<DiskDescription> descriptions;
    // Both vectors grow together so that their indexes match; a partition that vanished in the
    // meantime is left out of both.
    for (const auto& [number, name] : partitions) {
        if (auto d = describe(name)) {
            numbers.push_back(number);
            descriptions.push_back(std::move(*d));
        }
    }
    out = topology::partitionScheme(whole, numbers, descriptions);
    return true;
}

// Walks an attached subtree and notes the scheme, the whole medium and the path of each medium
// that has a BSD name. Needs attached entries, since the path comes from the tree.
void SimDiskArbitration::recordPaths(const DeviceEntry& top, DiskEntries& entries) {
    if (!top) return;
    const DeviceTree& tree = m_machine.deviceTree();
    std::vector<DeviceEntry> all;
    tree.descendants(top, all);
    // The top entry is included because partitionsReplaced passes the scheme itself, which would
    // otherwise not be recorded.
    all.insert(all.begin(), top);
    for (const DeviceEntry& e : all) {
        if (tree.conformsTo(e, "IOPartitionScheme")) entries.scheme = e;
        if (!tree.conformsTo(e, topology::kMediaClass)) continue;
        const auto bsd = tree.property(e, "BSD Name");
        std::string path;
        if (!bsd || !bsd->asString() || tree.path(e, path) != kReturnSuccess) continue;
        entries.paths[*bsd->asString()] = path;
        if (tree.property(e, "Whole") == PropertyValue(true)) entries.media = e;
    }
}

// Builds the complete entry, partitions included, before attaching it in one call. Does nothing if
// the disk has already left.
void SimDiskArbitration::attachEntries(const std::string& diskName) {
    DiskSpec spec;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        auto it = m_core->disks.find(diskName);
        if (it == m_core->disks.end()) return;
        spec = it->second->spec();
    }
    const auto whole = describe(diskName);
    if (!whole) return;
    const std::string name =
        spec.mediaName.empty() ? topology::mediaName(spec.vendor, spec.model, diskName) : spec.mediaName;
    EntrySpec top = topology::wholeMedia(name, *whole);
    EntrySpec scheme;
    if (schemeSpec(diskName, *whole, scheme)) top.children.push_back(std::move(scheme));
    // With a parent given, the medium hangs directly below it. Without one, the spec is wrapped
    // from the inside out, giving SCSI nub, drive services, medium and scheme from top to bottom.
    if (!spec.treeParent) {
        // A disk of its own: the drive chain a plain SCSI disk has.
        EntrySpec drive = topology::blockStorageServices(spec.vendor, spec.model);
        drive.children.push_back(std::move(top));
        top = topology::scsiNub(spec.vendor, spec.model, {}, false, diskName);
        top.children.push_back(std::move(drive));
    }
    DiskEntries entries;
    entries.top = m_machine.deviceTree().attach(spec.treeParent, std::move(top));
    if (!entries.top) return;  // the parent went meanwhile
    recordPaths(entries.top, entries);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[diskName] = std::move(entries);
}

// Removes the record under the lock and detaches the tree entries after releasing it. A disk
// without a record is ignored, so a second call does no harm.
void SimDiskArbitration::detachEntries(const std::string& diskName) {
    DiskEntries entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(diskName);
        if (it == m_entries.end()) return;
        entries = std::move(it->second);
        m_entries.erase(it);
    }
    m_machine.deviceTree().detach(entries.top);
}

} // namespace platform::sim

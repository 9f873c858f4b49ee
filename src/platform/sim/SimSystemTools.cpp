#include "platform/sim/SimSystemTools.h"

#include "platform/ByteOrder.h"
#include "platform/DiskArbitration.h"
#include "platform/ReadFully.h"
#include "platform/ToolProcess.h"
#include "platform/sim/SimCore.h"
#include "platform/sim/SimDiskArbitration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace platform::sim {

namespace {

// A partition found in a table: its slot number and its byte window on the disk.
struct TableEntry {
    int number = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

constexpr std::size_t kMbrEntries = 446;
constexpr std::size_t kMbrEntrySize = 16;
constexpr std::size_t kMbrSlots = 4;
constexpr std::uint8_t kMbrProtective = 0xEE;
// Extended partition containers (CHS, LBA, Linux): their logical partitions are left out.
constexpr std::array<std::uint8_t, 3> kMbrExtended = {0x05, 0x0F, 0x85};

constexpr char kGptSignature[] = "EFI PART";
// Bounds of a GPT entry array the sim reads (a real table has 128 entries of 128 bytes).
constexpr std::uint32_t kGptMaxEntries = 1024;
constexpr std::uint32_t kGptMinEntrySize = 128;
constexpr std::uint32_t kGptMaxEntrySize = 4096;

// Adds the entry when its window lies inside the disk.
void addEntry(std::vector<TableEntry>& out, int number, std::uint64_t firstBlock, std::uint64_t blocks,
              std::uint32_t blockSize, std::uint64_t diskBytes) {
    if (blocks == 0 || firstBlock == 0) return;
    if (firstBlock > diskBytes / blockSize || blocks > diskBytes / blockSize - firstBlock) return;
    out.push_back({number, firstBlock * blockSize, blocks * blockSize});
}

std::vector<TableEntry> readGpt(int fd, std::uint32_t blockSize, std::uint64_t diskBytes) {
    std::vector<TableEntry> out;
    std::vector<std::uint8_t> header(blockSize);
    if (diskBytes < 2ULL * blockSize || !preadFully(fd, blockSize, header.data(), header.size())) return out;
    if (std::memcmp(header.data(), kGptSignature, 8) != 0) return out;
    const std::uint64_t entriesLba = le64(&header[72]);
    const std::uint32_t count = le32(&header[80]);
    const std::uint32_t entrySize = le32(&header[84]);
    if (count == 0 || count > kGptMaxEntries || entrySize < kGptMinEntrySize || entrySize > kGptMaxEntrySize ||
        entriesLba == 0 || entriesLba > diskBytes / blockSize)
        return out;
    std::vector<std::uint8_t> entries(std::size_t{count} * entrySize);
    if (!preadFully(fd, entriesLba * blockSize, entries.data(), entries.size())) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &entries[std::size_t{i} * entrySize];
        if (std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; })) continue;  // unused entry
        const std::uint64_t first = le64(e + 32);
        const std::uint64_t last = le64(e + 40);
        if (last < first) continue;
        addEntry(out, static_cast<int>(i + 1), first, last - first + 1, blockSize, diskBytes);
    }
    return out;
}

// The partitions of the table at the start of the image (none without a table).
std::vector<TableEntry> readTable(const std::string& image, std::uint32_t blockSize, std::uint64_t diskBytes) {
    std::vector<TableEntry> out;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::array<std::uint8_t, 512> mbr{};
    if (diskBytes >= mbr.size() && preadFully(fd, 0, mbr.data(), mbr.size()) && mbr[510] == 0x55 && mbr[511] == 0xAA) {
        bool valid = true;
        bool protective = false;
        for (std::size_t i = 0; i < kMbrSlots; ++i) {
            const std::uint8_t* e = &mbr[kMbrEntries + i * kMbrEntrySize];
            if (e[0] != 0x00 && e[0] != 0x80) valid = false;  // boot flags: a boot sector, no table
            if (e[4] == kMbrProtective) protective = true;
        }
        if (valid && protective) {
            out = readGpt(fd, blockSize, diskBytes);
        } else if (valid) {
            for (std::size_t i = 0; i < kMbrSlots; ++i) {
                const std::uint8_t* e = &mbr[kMbrEntries + i * kMbrEntrySize];
                const std::uint8_t type = e[4];
                if (type == 0 || std::find(kMbrExtended.begin(), kMbrExtended.end(), type) != kMbrExtended.end())
                    continue;
                addEntry(out, static_cast<int>(i + 1), le32(e + 8), le32(e + 12), blockSize, diskBytes);
            }
        }
    }
    ::close(fd);
    return out;
}

// A partition of disk is mounted or open.
bool partitionsBusyLocked(const SimCore& core, const std::shared_ptr<SimDisk>& disk) {
    for (const MountSpec& m : core.mounts) {
        const auto node = core.mountNodeLocked(m);
        if (!node) continue;
        const SimNode* n = core.nodeLocked(*node);
        if (n && n->disk == disk && n->kind == NodeKind::Partition) return true;
    }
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

int SimSystemTools::eraseVolumeAsFat32(const std::string& partitionNode, const std::string& label) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eraseCalls.push_back({partitionNode, label});
    if (m_eraseStatus == -1) errno = m_eraseError;
    return m_eraseStatus;
}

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
        disk = node->disk;
        if (disk->removed) return ENXIO;
        if (partitionsBusyLocked(*m_core, disk)) return EBUSY;
        oldPaths = partitionPathsLocked(*m_core, disk);
    }
    const std::vector<TableEntry> table = readTable(disk->imagePath(), disk->blockSize(), disk->sizeBytes());

    // The partitions' last descriptions, taken while their nodes are still there.
    std::vector<DiskDescription> gone;
    for (const DiskDescription& d : m_arbitration.describeForRemoval(disk->spec().name))
        if (d.mediaWhole == false) gone.push_back(d);

    std::vector<std::string> added;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        // The disk may have become busy while the table was read.
        if (disk->removed) return ENXIO;
        if (partitionsBusyLocked(*m_core, disk)) return EBUSY;
        for (const TableEntry& e : table) {
            const std::string path = "/dev/" + simPartitionName(disk->spec().name, static_cast<std::size_t>(e.number));
            const SimNode* other = m_core->nodeLocked(path);
            if (other && other->disk != disk) return EEXIST;
        }
        for (const std::string& path : oldPaths) {
            m_core->nodes.erase(path);
            m_core->pendingAdoptFlags.erase(path);
        }
        for (const TableEntry& e : table) {
            const std::string name = simPartitionName(disk->spec().name, static_cast<std::size_t>(e.number));
            m_core->nodes["/dev/" + name] = SimNode{disk, NodeKind::Partition, e.number, e.start, e.length};
            added.push_back(name);
        }
    }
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

int SimSystemTools::writePartitionTable(const std::string& diskNode, const std::string& sfdiskScript) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tableCalls.push_back({diskNode, sfdiskScript});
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
    const int status = runToolProcess(sfdisk, {"sfdisk", "--wipe", "always", "-q", image},
                                      std::chrono::minutes(1), &sfdiskScript);
    if (status != 0) return status;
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

void SimSystemTools::clearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eraseCalls.clear();
    m_rereadCalls.clear();
    m_repairCalls.clear();
    m_formatCalls.clear();
    m_tableCalls.clear();
}

} // namespace platform::sim

#pragma once
// Shared state of the simulated machine. Every piece of the sim (nodes, topology, user
// clients, helper) works on one SimCore under its mutex; the core is held by shared_ptr so
// that user-client connections and helper threads may outlive the calls that made them.
#include "platform/KernelServices.h"
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::sim {

struct SimCore;

// A simulated disk: its image, its nodes, its knobs and its command log.
class SimDisk final : public SimDevice {
public:
    SimDisk(SimCore& core, DiskSpec spec, std::string path, std::uint64_t sizeBytes, int index);

    const std::string& path() const override { return m_path; }
    const std::string& imagePath() const override { return m_spec.image; }
    std::uint64_t sizeBytes() const override { return m_size; }
    std::uint32_t blockSize() const override { return m_spec.blockSize; }
    void setFaults(const Faults& f) override;
    Faults faults() const override;
    void setScsiResponder(ScsiResponder r) override;
    void setMountInfoResponder(MountInfoResponder r) override;
    void setSectorResponder(std::shared_ptr<SectorResponder> r) override;
    std::shared_ptr<SectorResponder> sectorResponder() const override;
    std::vector<LogEntry> log() const override;
    void clearLog() override;

    // The following are called with the core's mutex held.
    const DiskSpec& spec() const { return m_spec; }
    int index() const { return m_index; }
    Faults& faultsLocked() { return m_faults; }
    ScsiResponder scsiResponderLocked() const { return m_scsi; }
    MountInfoResponder mountInfoResponderLocked() const { return m_mountInfo; }
    SectorResponder* sectorResponderLocked() const { return m_sectors.get(); }
    void appendLocked(LogEntry e);
    bool removed = false;
    // Counts the writes to the image through the machine (its nodes, user clients and table
    // tool): a description of the image taken at one count holds until the next.
    std::uint64_t writeGeneration = 0;
    std::uint64_t imageDev = 0;  // identity of the image file (st_dev, st_ino)
    std::uint64_t imageIno = 0;
    // Names of the device-tree entries above the disk's medium, nearest first: a registered
    // kernel driver whose class name is among them is attached to the disk (SimUserClients).
    std::vector<std::string> treeAncestors;

private:
    SimCore& m_core;
    DiskSpec m_spec;
    std::string m_path;
    std::uint64_t m_size;
    int m_index;
    Faults m_faults;
    ScsiResponder m_scsi;
    MountInfoResponder m_mountInfo;
    std::shared_ptr<SectorResponder> m_sectors;
    std::deque<LogEntry> m_log;
};

enum class NodeKind { Disk, Partition, Generic };

// A node path of the machine: a byte window of a disk's image.
struct SimNode {
    std::shared_ptr<SimDisk> disk;
    NodeKind kind = NodeKind::Disk;
    int partition = 0;          // 1-based for partitions
    std::uint64_t start = 0;    // byte window on the image
    std::uint64_t length = 0;
};

// One descriptor handed out by the machine's nodes.
struct OpenFile {
    std::shared_ptr<SimDisk> disk;  // null: a plain file
    std::string path;
    NodeKind kind = NodeKind::Disk;
    std::uint64_t start = 0;
    std::uint64_t length = 0;       // plain files: their current size is used instead
    int flags = 0;
    std::uint64_t position = 0;
};

struct SimService {
    std::string className;
    std::vector<std::string> classChain;   // the class and its superclasses
    std::uint64_t parent = 0;
    std::map<std::string, std::string> strings;
    std::weak_ptr<SimDisk> disk;
    // Services that carry a card's commands (driver extension, PCIe controller) answer them
    // with this responder; empty for the card driver's services.
    ScsiResponder responder;
    // A kernel driver attached above the disk (its class is the service's): its connections
    // are the driver's user clients.
    std::shared_ptr<platform::kernel::IOSCSIPeripheralDeviceType00> kernelDriver;
};

struct SimCore {
    mutable std::mutex mutex;

    std::map<std::string, std::shared_ptr<SimDisk>> disks;   // by name ("sdb")
    std::map<std::string, SimNode> nodes;                    // by path ("/dev/sdb1")
    std::map<int, OpenFile> files;                           // by descriptor
    std::vector<MountSpec> mounts;
    std::map<std::uint64_t, SimService> services;
    std::uint64_t nextService = 1;
    int nextDiskIndex = 0;

    std::map<std::string, std::string> driverVersions;
    std::set<std::string> registeredFileSystems;  // volume kinds the kernel can mount
    std::map<std::string, SystemDriver> systemDrivers;  // by the bundle path they stand in for
    bool helperAvailable = true;
    std::map<std::string, bool> helperRefuses;
    int helperLaunches = 0;
    // Flags the helper opened a node with, taken over by the descriptor's adoption.
    std::map<std::string, int> pendingAdoptFlags;
    std::map<std::uint32_t, int> userClientCalls;

    // Log of a device is bounded: the oldest lines go first.
    static constexpr std::size_t kMaxLogEntries = 65536;

    const SimNode* nodeLocked(const std::string& path) const;
    // EBUSY when an exclusive open of node would collide with a mount or another exclusive
    // holder; 0 otherwise.
    int exclusiveConflictLocked(const std::string& path, const SimNode& node) const;
    // Canonical node path of a mount source, when it names a node of the machine.
    std::optional<std::string> mountNodeLocked(const MountSpec& m) const;
};

// Node name of partition `number` of a disk (platform::partitionName).
std::string simPartitionName(const std::string& disk, std::size_t number);

// Byte I/O on a disk's image through a window, with the disk's faults. All answer the
// POSIX-style result and set errno; called with the core's mutex held. offset is relative to
// the window. A zero range is a write of zeros that moves no bytes (DeviceNodes::zeroRange): the
// simulated devices always have it, whatever the host's file system offers, unless the disk's
// zeroRangeErrno refuses it.
ssize_t simReadLocked(int fd, OpenFile& f, void* buf, std::size_t len, std::uint64_t offset);
ssize_t simWriteLocked(int fd, OpenFile& f, const void* buf, std::size_t len, std::uint64_t offset);
ssize_t simZeroLocked(int fd, OpenFile& f, std::size_t len, std::uint64_t offset);

// A plausible plain disk's answer: TEST UNIT READY, INQUIRY (vendor, model) and READ
// CAPACITY(10) succeed, anything else is CHECK CONDITION ILLEGAL REQUEST 5/20/00.
void simPlainDiskAnswer(const std::string& vendor, const std::string& model, std::uint64_t blocks,
                        std::uint32_t blockSize, scsireq_t& req, std::uint8_t* data);

// Runs one pass-through request on a disk: the disk's responder, or the default one. Called
// WITHOUT the core's mutex (responders may call back into the machine).
void simRunScsi(const ScsiResponder& responder, const SimDisk& disk, scsireq_t& req, std::uint8_t* data);

} // namespace platform::sim

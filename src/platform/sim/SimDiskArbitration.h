#pragma once
// The disk-arbitration service of the simulated machine.
//
// Its disks are the machine's block nodes (whole disks and partitions; sg nodes are no disks).
// What a description says comes from the disk's spec (removable, ejectable, read-only, vendor,
// model, block size), from what is on the medium (libblkid on the node's window of the image:
// partition scheme and types, file-system type and label; a UDF volume written by our engine
// is "kivudf"), from the machine's mount table (the volume path) and from this service's own
// state (a label set by rename). A description's media path is the device-tree path of the
// node's medium entry (DeviceTree.h), which this service keeps: the entries of a disk are
// attached before it appears and detached after it disappeared.
//
// Mounting a volume makes the folder <volumes folder>/<name> (a temporary folder of this
// service unless the lab sets one) and enters it in the machine's mount table, read-only for a
// read-only medium; the folder holds the volume's files and stays when the volume is
// unmounted. When a disk is added, the volumes of a removable one are mounted at once, then the
// disk and its partitions appear; when it is removed, its partitions and then the disk
// disappear with their last descriptions. Ejecting a disk removes it from the machine.
//
// Requests run on the calling thread and, unless programmed otherwise, are answered before
// submit returns. Each request is answered as programmed for its kind and disk (see
// SimDiskAnswer); every request is logged.
#include "platform/DeviceTree.h"
#include "platform/DiskArbitration.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::sim {

class SimMachine;
struct SimCore;

enum class SimAnswerKind {
    Perform,  // do it and answer what came of it (done, or the natural dissenter)
    Refuse,   // answer the dissenter; change nothing
    Never,    // never answer; change nothing
    Late,     // hold the request until deliverLateAnswers(), then answer the dissenter if one is
              // given (changing nothing), else perform it
};

struct SimDiskAnswer {
    SimAnswerKind kind = SimAnswerKind::Perform;
    std::optional<Dissenter> dissenter;

    static SimDiskAnswer perform() { return {}; }
    static SimDiskAnswer refuse(std::uint32_t status) {
        SimDiskAnswer a;
        a.kind = SimAnswerKind::Refuse;
        a.dissenter.emplace();
        a.dissenter->status = status;
        return a;
    }
    static SimDiskAnswer refuse(std::uint32_t status, std::string text) {
        SimDiskAnswer a = refuse(status);
        a.dissenter->text = std::move(text);
        return a;
    }
    static SimDiskAnswer never() { return {SimAnswerKind::Never, std::nullopt}; }
    static SimDiskAnswer late(std::optional<Dissenter> dissenter = std::nullopt) {
        return {SimAnswerKind::Late, std::move(dissenter)};
    }
};

// One line of the request log.
struct SimDiskCall {
    DiskOp op = DiskOp::Mount;
    std::string bsdName;
    std::uint32_t options = 0;
    std::vector<std::string> arguments;  // mount
    std::string label;                   // rename
};

struct SimNodeInfo;  // what the machine knows of one node (SimDiskArbitration.cpp)

class SimDiskArbitration final : public DiskArbitration {
public:
    SimDiskArbitration(SimMachine& machine, std::shared_ptr<SimCore> core, DeviceNodes& nodes,
                       UserClients& userClients);
    ~SimDiskArbitration() override;
    SimDiskArbitration(const SimDiskArbitration&) = delete;
    SimDiskArbitration& operator=(const SimDiskArbitration&) = delete;

    std::optional<DiskDescription> describe(const std::string& bsdName) override;
    std::vector<std::string> presentDisks() override;
    std::optional<std::string> nodePath(const std::string& bsdName) override;
    void submit(const DiskRequest& request, DiskAnswer answer) override;

    // Programmed answers. A queued answer serves one request; a standing answer serves every
    // request that finds no queued one. Answers for a disk name come before answers for every
    // disk (empty name); without any, a request is performed. A request for a disk that is not
    // there is answered kDiskStatusNotFound whatever is programmed.
    void setAnswer(DiskOp op, const std::string& bsdName, SimDiskAnswer answer);
    void queueAnswer(DiskOp op, const std::string& bsdName, SimDiskAnswer answer);
    void clearAnswers();
    // Answers every held (Late) request now, in the order they came; returns how many.
    std::size_t deliverLateAnswers();
    std::size_t lateAnswers() const;

    std::vector<SimDiskCall> calls() const;
    void clearCalls();

    // Where mounted volumes' folders are made. Set before the first mount.
    void setVolumesFolder(const std::string& folder);
    // The folder (a temporary one is made on first use when none was set).
    std::string volumesFolder();

    // Called by the machine: a disk was added (after its nodes exist: attaches its tree
    // entries), a disk is about to be removed (its descriptions, partitions first), it was
    // removed (publishes them, then detaches its tree entries).
    void diskAdded(const std::string& diskName);
    std::vector<DiskDescription> describeForRemoval(const std::string& diskName);
    void disksRemoved(const std::string& diskName, const std::vector<DiskDescription>& last);
    // Called by the machine's system tools after a disk's partition table was read again: the
    // old partitions disappear with their last descriptions (gone), their entries are replaced,
    // then the partitions named in added appear. Nothing is mounted.
    void partitionsReplaced(const std::string& diskName, const std::vector<DiskDescription>& gone,
                            const std::vector<std::string>& added);
    // Called by the machine before its descriptors go: releases every claim.
    void shutdown();

private:
    struct Held {
        DiskRequest request;
        DiskAnswer answer;
        std::optional<Dissenter> dissenter;
    };
    using Key = std::pair<DiskOp, std::string>;

    SimDiskAnswer takeAnswer(const DiskRequest& request);
    std::optional<Dissenter> perform(const DiskRequest& request);
    std::optional<Dissenter> performMount(const std::string& name, std::uint32_t options);
    std::optional<Dissenter> performUnmount(const std::string& name, std::uint32_t options);
    std::optional<Dissenter> performEject(const std::string& name);
    std::optional<Dissenter> performRename(const std::string& name, const std::string& label);
    // Names of the nodes of the disk of node name (whole disk first); empty when none.
    std::vector<std::string> nodesOfDisk(const std::string& name, std::string* diskName = nullptr);

    // The device-tree entries of one disk.
    struct DiskEntries {
        DeviceEntry top;     // what goes with the disk: its own drive chain, or its medium
        DeviceEntry media;   // the whole medium
        DeviceEntry scheme;  // the partition scheme; null without partitions
        std::map<std::string, std::string> paths;  // entry path by node name ("sdb", "sdb1")
    };
    void attachEntries(const std::string& diskName);
    void detachEntries(const std::string& diskName);
    // The partition scheme of the disk's partitions as they are now; false without partitions.
    bool schemeSpec(const std::string& diskName, const DiskDescription& whole, EntrySpec& out);
    // Records the paths of the media entries at or below top.
    void recordPaths(const DeviceEntry& top, DiskEntries& entries);

    // What the last probe of a node's window found, kept until the image is written again
    // (through the machine, or by anyone: its size, modification or change time moved).
    struct WindowProbe {
        std::uint64_t generation = 0;  // the disk's writeGeneration at the probe
        std::string image;
        std::uint64_t start = 0, length = 0;
        std::uint64_t imageDev = 0, imageIno = 0, imageSize = 0;
        std::int64_t mtimeNs = 0, ctimeNs = 0;
        std::string fsType, label, tableType;
        bool engineUdf = false;
        std::optional<std::string> content;  // a partition's table entry
        std::string entryName;
        bool withEntry = false;  // content and entryName were read
    };
    // The probe of the node's window: the one kept, or a new one.
    WindowProbe probedWindow(const SimNodeInfo& info);
    std::mutex m_probeMutex;
    std::map<std::string, WindowProbe> m_probes;  // by node name; under m_probeMutex

    SimMachine& m_machine;
    std::shared_ptr<SimCore> m_core;

    mutable std::mutex m_mutex;  // never held while calling the machine, the core or sessions
    std::map<Key, SimDiskAnswer> m_standing;
    std::map<Key, std::deque<SimDiskAnswer>> m_queued;
    std::deque<Held> m_held;
    std::vector<SimDiskCall> m_calls;
    std::map<std::string, std::string> m_labels;  // set by rename, by node name
    std::map<std::string, DiskEntries> m_entries;  // by disk name
    std::string m_volumes;
    bool m_ownVolumes = false;  // m_volumes was made here and goes with the service
};

} // namespace platform::sim

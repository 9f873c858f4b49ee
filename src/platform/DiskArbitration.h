#pragma once
// Disk arbitration: the machine's service that mounts, unmounts, ejects, claims and renames
// disks, describes them, and tells its sessions when disks come and go.
//
// A disk is a block node known by its kernel ("BSD-style") name: "sdb" for a whole disk, "sdb1"
// for a partition. Wherever a name is taken, "/dev/sdb1" is accepted as well.
//
// Every request is asynchronous and is answered at most once by an answer carrying either no
// dissenter (done) or a dissenter (refused: a status and optionally a text). A request may
// never be answered at all, so whoever waits for one bounds the wait (DiskSession's blocking
// forms do). An unmount of a volume that is not mounted is answered with the dissenter status
// kDiskStatusNotMounted; callers that only want the volume gone treat it as success
// (isNotMountedDissenter).
//
// Product code uses the service through a DiskSession (DiskSession.h). The pure virtual
// members below are the backends' side; the non-virtual ones are bookkeeping shared by every
// backend (entry handles, claims, the sessions to tell about disks coming and going).
#include "platform/UserClients.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class DeviceNodes;

// Request options.
inline constexpr std::uint32_t kDiskMountOptionDefault = 0;
inline constexpr std::uint32_t kDiskMountOptionWhole = 0x1;       // every volume of the node's disk
inline constexpr std::uint32_t kDiskUnmountOptionDefault = 0;
inline constexpr std::uint32_t kDiskUnmountOptionWhole = 0x1;     // every volume of the node's disk
inline constexpr std::uint32_t kDiskUnmountOptionForce = 0x80000; // even while files are open

// Dissenter statuses. Callers only ever test for kDiskStatusNotMounted; the others say in the
// logs why a request was refused.
inline constexpr std::uint32_t kDiskStatusError = 0xF8DA0001;        // any other failure (see the text)
inline constexpr std::uint32_t kDiskStatusBusy = 0xF8DA0002;         // in use (mounted, held open)
inline constexpr std::uint32_t kDiskStatusBadArgument = 0xF8DA0003;
inline constexpr std::uint32_t kDiskStatusExclusive = 0xF8DA0004;    // claimed by someone else
inline constexpr std::uint32_t kDiskStatusNotFound = 0xF8DA0006;     // no such disk (any more)
inline constexpr std::uint32_t kDiskStatusNotMounted = 0xF8DA0007;   // unmount of a volume not mounted
inline constexpr std::uint32_t kDiskStatusNotPermitted = 0xF8DA0008;
inline constexpr std::uint32_t kDiskStatusUnsupported = 0xF8DA000C;  // no file system, not ejectable, ...

// Why a request was refused.
struct Dissenter {
    std::uint32_t status = kDiskStatusError;
    std::optional<std::string> text;  // the service's own words, when it gave any
    bool operator==(const Dissenter&) const = default;
};

// True for the answer to an unmount of a volume that was not mounted.
inline bool isNotMountedDissenter(const std::optional<Dissenter>& d) {
    return d && d->status == kDiskStatusNotMounted;
}

// What the service knows of a disk. Every key is optional: a key the backend cannot tell is
// absent, never guessed.
struct DiskDescription {
    std::optional<std::string> mediaKind;       // "IOMedia" for every block node
    std::optional<bool> mediaWhole;             // a whole disk (true) or a partition (false)
    std::optional<bool> mediaRemovable;         // removable medium (a partition inherits its disk's)
    std::optional<bool> mediaEjectable;         // can be ejected (external attachment or removable)
    std::optional<bool> mediaWritable;          // not read-only (a card's write-protect switch makes it false)
    std::optional<std::string> mediaPath;       // the node's path in the machine's device tree
    std::optional<std::string> bsdName;         // kernel name: "sdb", "sdb1", "mmcblk0p1"
    std::optional<std::int64_t> mediaSize;      // bytes
    std::optional<std::int64_t> mediaBlockSize; // logical block size, bytes
    std::optional<std::string> mediaName;       // whole disk: its device-tree entry's name,
                                                // "<vendor> <model> Media"; partition: its
                                                // partition-table name, else its kernel name
    std::optional<std::string> mediaContent;    // whole disk: "FDisk_partition_scheme" or
                                                // "GUID_partition_scheme"; partition: its type
                                                // ("DOS_FAT_32", "Windows_FAT_32", "Windows_NTFS",
                                                // "Apple_HFS", or a GPT type GUID in upper case)
    std::optional<std::string> deviceVendor;
    std::optional<std::string> deviceModel;
    std::optional<std::string> volumeKind;      // "msdos", "exfat", "hfs", "ntfs", "udf", "kivudf", ...;
                                                // absent without a file system
    std::optional<std::string> volumeName;      // the file system's label
    std::optional<std::string> volumePath;      // where the volume is mounted; absent when it is not

    bool operator==(const DiskDescription&) const = default;
};

inline constexpr char kDiskMediaKind[] = "IOMedia";

// A matching dictionary of an appeared/disappeared registration: every key that is set must be
// present in the disk's description with an equal value.
struct DiskMatch {
    std::optional<std::string> mediaKind;
    std::optional<bool> mediaWhole;
    std::optional<bool> mediaEjectable;
    std::optional<bool> mediaRemovable;
    std::optional<bool> mediaWritable;

    bool matches(const DiskDescription& d) const;
    // The product's dictionaries: removable, ejectable and writable media ("IOMedia"), whole
    // disks (whole true) or their volumes (whole false).
    static DiskMatch removableMedia(bool whole);
};

enum class DiskOp { Mount, Unmount, Eject, Claim, Rename };
const char* diskOpName(DiskOp op);

// One request as a backend receives it.
struct DiskRequest {
    DiskOp op = DiskOp::Mount;
    std::string bsdName;                 // "sdb1"
    std::uint32_t options = 0;
    std::vector<std::string> arguments;  // mount: mount options ("ro", ...); may be empty
    std::string label;                   // rename: the new volume label (UTF-8)
    std::uint64_t session = 0;           // the asking session (claims are held per session)
};

// Called at most once per request, on any thread (possibly before submit returns).
using DiskAnswer = std::function<void(std::optional<Dissenter>)>;

// Told when disks come and go; implemented by sessions. Called on the backend's thread with no
// lock of the service held. entry is the disk's device-tree entry handle (see entryOf).
class DiskEventSink {
public:
    virtual ~DiskEventSink() = default;
    virtual void diskAppeared(const DiskDescription& d, ServiceHandle entry) = 0;
    // d is the disk's last description, taken while it was still there.
    virtual void diskDisappeared(const DiskDescription& d, ServiceHandle entry) = 0;
};

class DiskArbitration {
public:
    // nodes: where claims open their exclusive descriptors; userClients: the device tree whose
    // "IOMedia" entries name disks too. Both must outlive the service.
    DiskArbitration(DeviceNodes& nodes, UserClients& userClients);
    virtual ~DiskArbitration();
    DiskArbitration(const DiskArbitration&) = delete;
    DiskArbitration& operator=(const DiskArbitration&) = delete;

    // ---- backends ----
    // The description of a disk now; nullopt when there is no such disk.
    virtual std::optional<DiskDescription> describe(const std::string& bsdName) = 0;
    // Names of every disk there is now, whole disks before their partitions.
    virtual std::vector<std::string> presentDisks() = 0;
    // The node a claim opens exclusively ("/dev/sdb1"); nullopt when there is no such disk.
    virtual std::optional<std::string> nodePath(const std::string& bsdName) = 0;
    // Issues a request. A backend performs a claim with claimFor(); releasing a claim is no
    // request (see unclaim()).
    virtual void submit(const DiskRequest& request, DiskAnswer answer) = 0;

    // ---- shared bookkeeping ----
    // "/dev/sdb1" -> "sdb1"; any other text is taken as a name as it stands.
    static std::string bsdNameOf(std::string_view nameOrPath);

    // Device-tree entries. Every disk that is there has an entry handle of its own, fresh each
    // time the disk appears, so a handle of a disk that went and came back is no longer
    // attached. The handles are this service's own (bit 62 set, so they never equal a handle
    // of the user-client device tree); an "IOMedia" entry of the user-client device tree (the
    // card drivers' media) names the disk of its "BSD Name" as well.
    // The entry of a disk that is there; 0 when there is no such disk.
    ServiceHandle entryOf(const std::string& bsdName);
    // The disk an entry names; nullopt when it names none (or no longer).
    std::optional<std::string> diskOfEntry(ServiceHandle entry);
    bool entryAttached(ServiceHandle entry);

    // Claims: a claim holds an exclusive descriptor of the disk's node (opened through the
    // nodes this service was made with) until it is released, the claiming session ends or the
    // disk goes. Performs a claim for session: nullopt when granted (also when that session
    // already holds it), else the dissenter.
    std::optional<Dissenter> claimFor(const std::string& bsdName, std::uint64_t session);
    // Releases session's claim of the disk; answers whether the disk is unclaimed afterwards
    // (a claim of another session stays).
    bool unclaim(const std::string& bsdName, std::uint64_t session);
    bool isClaimed(const std::string& bsdName);
    void releaseClaims(std::uint64_t session);

    // Sessions.
    std::uint64_t newSessionId();
    void addSink(const std::shared_ptr<DiskEventSink>& sink);
    void removeSink(const DiskEventSink* sink);

protected:
    // Backends call these when a disk has come or gone; never with a lock of their own held
    // that a sink's call back into the backend would take.
    void publishAppeared(const DiskDescription& d);
    void publishDisappeared(const DiskDescription& d);
    // Closes every claim (backends call it before what the claims' descriptors live on goes).
    void releaseAllClaims();

private:
    struct Claim {
        std::uint64_t session = 0;
        int fd = -1;
    };

    ServiceHandle assignEntryLocked(const std::string& bsdName);
    std::vector<std::shared_ptr<DiskEventSink>> sinksSnapshot();
    void closeClaim(const Claim& c);

    DeviceNodes& m_nodes;
    UserClients& m_userClients;
    std::mutex m_mutex;
    std::map<std::string, ServiceHandle> m_entries;  // by name, for disks that are there
    std::uint64_t m_nextEntry = 1;
    std::map<std::string, Claim> m_claims;           // by name
    std::uint64_t m_nextSession = 1;
    std::vector<std::weak_ptr<DiskEventSink>> m_sinks;
};

} // namespace platform

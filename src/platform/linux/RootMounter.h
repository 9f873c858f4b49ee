#pragma once
// Disk arbitration done by the process itself, for a privileged process (effective uid 0 or
// CAP_SYS_ADMIN) on a machine where udisks2 cannot be reached (no system bus, no udisks2
// service: servers, CI). LinuxDiskArbitration asks it only then; udisks2 stays the first choice.
//
// Disks are the kernel's block devices (<sysfs>/class/block), their nodes <devRoot>/<name>.
// A description carries the same keys as one udisks2 would give (UdisksObjects.h), made from
// sysfs, libblkid (file-system type and label, partition scheme, entry type and name) and the
// mount table (the volume path), without a drive object: vendor and model come from sysfs, and
// a disk is ejectable when its medium is removable.
//
// Requests, each performed on a thread of this object (one at a time, in order; the answer
// leaves from that thread):
// - Unmount: umount2(2) of every mount point of the node (of every node of its disk with the
//   whole option), latest mount first; the force option becomes MNT_FORCE. A node with nothing
//   mounted is answered with the not-mounted dissenter. A mount point this object made is
//   removed once empty.
// - Mount: mount(2) of the node's file system, whose type libblkid reads; only the mountable
//   types ("vfat", "exfat" and "udf") are mounted (any other: kDiskStatusUnsupported), always
//   nosuid and nodev. The mount point is <mountRoot>/<the volume's label, else the node's name>
//   (" 1", " 2", ... added while the name is taken by a folder in use or with files; an empty
//   one is taken again), made 0700 in a folder made 0700. The request's arguments are
//   mount options: ro, rw, noexec, exec, sync, dirsync, noatime, nodiratime, relatime,
//   strictatime, nosuid, nodev become flags; suid and dev are refused (kDiskStatusBadArgument);
//   any other is handed to the file system. A node mounted already counts as mounted (done).
//   With the whole option every volume of the node's disk is mounted. A kernel without the
//   type's driver answers kDiskStatusUnsupported naming the type. When the kernel refuses to
//   mount a volume for writing (EACCES, EROFS: a write-protected device, a UDF revision it only
//   reads, such as the cards' 2.50) and neither "ro" nor "rw" was asked for, the volume is
//   mounted read-only instead, as mount(8) does; the mount table then shows it ("ro"), and
//   the system log says so.
// - Eject: refused (kDiskStatusBusy) while a volume of the disk is mounted; else the kernel's
//   eject request (CDROMEJECT) on the whole disk; a device that has none (loop, mmcblk) answers
//   kDiskStatusUnsupported.
// - Rename: kDiskStatusUnsupported; labels are changed through udisks2 only.
// Several targets are answered once, with the first dissenter.
//
// Appeared and disappeared are not told: nothing watches the kernel's devices here.
#include "platform/DiskArbitration.h"
#include "platform/linux/LinuxMachine.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::linuxhost {

class RootMounter {
public:
    // The file-system types it mounts (libblkid's names, which are the kernel's too).
    static const std::vector<std::string>& defaultMountableTypes();

    // mountableTypes: the types mounted; tests widen it to a type their kernel has.
    explicit RootMounter(LinuxPaths paths, std::vector<std::string> mountableTypes = defaultMountableTypes());
    // Waits for the request in progress; requests still queued are dropped unanswered.
    ~RootMounter();
    RootMounter(const RootMounter&) = delete;
    RootMounter& operator=(const RootMounter&) = delete;

    // Whether this process may mount and unmount: effective uid 0 or CAP_SYS_ADMIN in effect.
    static bool privileged();

    std::optional<DiskDescription> describe(const std::string& bsdName) const;
    // Every block device, sorted by name (a whole disk before its partitions).
    std::vector<std::string> presentDisks() const;
    std::optional<std::string> nodePath(const std::string& bsdName) const;

    // Performs a request (not a claim) on this object's thread; answer is called there, once.
    void submit(const DiskRequest& request, DiskAnswer answer);
    // Performs a request on the calling thread.
    std::optional<Dissenter> perform(const DiskRequest& request);

private:
    struct Node;  // a block device: its name, node path, device number, disk
    std::optional<Node> nodeOf(const std::string& bsdName) const;
    std::vector<Node> nodesOfDisk(const Node& node) const;

    std::optional<Dissenter> unmount(const Node& node, std::uint32_t options);
    std::optional<Dissenter> mount(const Node& node, std::uint32_t options, const std::vector<std::string>& arguments);
    // readOnlyFallback: mount read-only when the kernel refuses to write the volume.
    std::optional<Dissenter> mountOne(const Node& node, unsigned long flags, const std::string& data,
                                      bool readOnlyFallback);
    std::optional<Dissenter> eject(const Node& node);
    // A new, empty mount point for a volume; nullopt with the dissenter set when none can be made.
    std::optional<std::string> makeMountPoint(const std::string& wanted, std::optional<Dissenter>& why);
    bool isOwnMountPoint(const std::string& path) const;

    void run();

    const LinuxPaths m_paths;
    const std::vector<std::string> m_mountableTypes;

    std::mutex m_mutex;  // guards the queue and the thread's state
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace platform::linuxhost

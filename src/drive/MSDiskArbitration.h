#pragma once
// The drive layer's session with the machine's disk-arbitration service.
//
// It turns the service's asynchronous requests (mount, unmount, eject, exclusive claim,
// rename) into blocking calls bounded by a time-out (5 seconds unless set; measured on the
// process clock, platform::clock()), answers whether a disk still exists, and relays disk
// appeared and disappeared events of removable media and their volumes to plain callbacks
// that receive the registry path of the medium.
//
// Blocking requests answer true or false and never throw. A failure logs one line (HXBLogging,
// this file and the request's function): refused at level "WARNING", timed out at "INFO",
// anything else at "ERROR"; a refused mount or unmount whose dissenter carries a text logs
// "dissenter = <text>" at "WARNING" before. A request that timed out stays outstanding with the
// service; its answer, should it come later, is dropped and changes nothing here.
//
// Disks are named three ways: a disk reference (platform::Disk) made by this session, a
// device-tree entry of a medium (the disk named by the entry's "BSD Name"; a detached entry
// names none), or a BSD name ("sdb1" or "/dev/sdb1"). A name or entry that names no disk makes
// every request answer false without asking the service.
//
// Watching: registrations are kept in order, one record each (the same callback and context
// may be registered several times and are then called once per registration). Events are
// delivered only while the session is scheduled (ScheduleWatcher), through the dispatcher it
// was scheduled on, on the thread that drains that dispatcher.
//
// Threads: a session is used from one thread at a time. It may be destroyed on another thread
// than the one that drains its dispatcher: destruction unschedules the session from the
// dispatcher it was scheduled on, waits for a relay running meanwhile to return, and nothing
// is delivered to its records afterwards.
#include "drive/DeviceWatcherContext.h"
#include "drive/MSObject.h"
#include "drive/MSURL.h"

#include "platform/DeviceTree.h"
#include "platform/DiskSession.h"
#include "platform/Dispatcher.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace HXB {

class MSDiskArbitration : public MSObject {
public:
    // A session with the process machine's service (entries: the machine's device tree);
    // time-out 5.0 seconds; no registrations.
    MSDiskArbitration();
    ~MSDiskArbitration() override;
    MSDiskArbitration(const MSDiskArbitration&) = delete;
    MSDiskArbitration& operator=(const MSDiskArbitration&) = delete;

    // Seconds every later blocking request waits at most. Zero or less (or not a number): only
    // an answer that is there at once counts.
    void SetTimeout(double seconds);
    double GetTimeout() const;

    // A disk reference made with this session; nullopt when the entry or name names no disk.
    std::optional<platform::Disk> CreateDiskRef(const platform::DeviceEntry& entry);
    std::optional<platform::Disk> CreateDiskRef(const char* bsdName);

    // A copy of the disk's description; nullopt when there is none (or no disk).
    std::optional<platform::DiskDescription> GetDiskDescription(const platform::Disk& disk);
    std::optional<platform::DiskDescription> GetDiskDescription(const platform::DeviceEntry& entry);
    std::optional<platform::DiskDescription> GetDiskDescription(const char* bsdName);

    // Mounts; the service chooses the mount point (path and url are taken but not passed on).
    // The url forms answer false without a request when the URL has no file-system path of at
    // most 1024 bytes (terminator included). Options: platform::kDiskMountOption...
    bool Mount(const platform::Disk& disk, const char* path, std::uint32_t options);
    bool Mount(const platform::Disk& disk, const MSURL& url, std::uint32_t options);
    bool Mount(const platform::DeviceEntry& entry, const char* path, std::uint32_t options);
    bool Mount(const platform::DeviceEntry& entry, const MSURL& url, std::uint32_t options);
    bool Mount(const char* bsdName, const char* path, std::uint32_t options);
    bool Mount(const char* bsdName, const MSURL& url, std::uint32_t options);

    // Unmounts; a volume that was not mounted counts as unmounted. With repeat, a first
    // success is followed by the same request once more, whose result is the call's. The entry
    // and name forms always repeat. Options: platform::kDiskUnmountOption...
    bool Unmount(const platform::Disk& disk, std::uint32_t options, bool repeat);
    bool Unmount(const platform::DeviceEntry& entry, std::uint32_t options);
    bool Unmount(const char* bsdName, std::uint32_t options);

    bool Eject(const platform::Disk& disk, std::uint32_t options);
    bool Eject(const platform::DeviceEntry& entry, std::uint32_t options);
    bool Eject(const char* bsdName, std::uint32_t options);

    // Exclusive claim of the disk for this session.
    bool LockExclusive(const platform::Disk& disk, std::uint32_t options);
    // Releases this session's claim at once; true when the disk is not claimed afterwards.
    bool UnlockExclusive(const platform::Disk& disk);

    // Relabels the volume. A label that is null or not valid UTF-8 answers false and nothing is
    // sent.
    bool RenameLabel(const platform::Disk& disk, const char* label, std::uint32_t options);
    bool RenameLabel(const platform::DeviceEntry& entry, const char* label, std::uint32_t options);
    bool RenameLabel(const char* bsdName, const char* label, std::uint32_t options);

    // Whether the disk is still there: disk form, its medium's entry is still attached; entry
    // form, the entry is attached; name form, the name makes a disk that is still there.
    bool IsValid(const platform::Disk& disk);
    bool IsValid(const platform::DeviceEntry& entry);
    bool IsValid(const char* bsdName);

    // Watch registrations: removable, ejectable, writable "IOMedia" that are whole disks
    // (media) or partitions (volumes). Delivery starts with ScheduleWatcher; disks already
    // there are reported as appeared once the registration is scheduled.
    void RegisterMediaAppearedCallback(DeviceWatcherCallback callback, void* context);
    void RegisterMediaDisappearedCallback(DeviceWatcherCallback callback, void* context);
    void RegisterVolumeAppearedCallback(DeviceWatcherCallback callback, void* context);
    void RegisterVolumeDisappearedCallback(DeviceWatcherCallback callback, void* context);
    // Removes the first appeared and the first disappeared registration of callback with
    // context of that kind.
    void UnregisterMediaWatchCallback(DeviceWatcherCallback callback, void* context);
    void UnregisterVolumeWatchCallback(DeviceWatcherCallback callback, void* context);

    // Starts delivery through dispatcher (the dispatcher of the thread that is to receive the
    // events; it must outlive the time the session is scheduled on it). Scheduling again on the
    // same dispatcher leaves the session scheduled once; on another one moves it there.
    void ScheduleWatcher(platform::Dispatcher& dispatcher);
    // The same on the process-wide default dispatcher (SetDefaultDispatcher); with none set,
    // logs at "ERROR" and schedules nothing.
    void ScheduleWatcher();
    void UnscheduleWatcher();

    // The dispatcher of the program's main thread, for ScheduleWatcher(); returns the previous
    // one. Null: none. Not owning.
    static platform::Dispatcher* SetDefaultDispatcher(platform::Dispatcher* dispatcher);
    static platform::Dispatcher* GetDefaultDispatcher();

    struct Watch;

private:
    void Register(DeviceWatcherContext::Relay relay, DeviceWatcherCallback callback, void* context);
    void Unregister(DeviceWatcherContext::Relay relay, DeviceWatcherCallback callback, void* context);

    platform::DeviceTree& m_tree;  // the machine's, where entries name their disks
    std::unique_ptr<platform::DiskSession> m_session;
    double m_timeout = 5.0;
    std::vector<std::unique_ptr<DeviceWatcherContext>> m_records;  // in the order of registration
    std::shared_ptr<Watch> m_watch;  // delivery guard and the dispatcher the session is scheduled on
};

}  // namespace HXB

#pragma once
// A session with the disk-arbitration service (DiskArbitration.h).
//
// Delivery: completions of the asynchronous requests and the appeared/disappeared callbacks
// run only through the dispatcher the session is scheduled on, on whatever thread drains that
// dispatcher, never on a backend's thread and never inline in a call of the session.
// - Completions that arrive while the session is not scheduled wait, and are delivered once it
//   is scheduled again; each runs once.
// - Disk events that happen while the session is not scheduled are not kept. When a
//   registration is first both made and scheduled, it is told about every matching disk that
//   is there already (as appeared), once.
// - Nothing of a session runs after it is destroyed; what was posted for it is dropped.
//
// Blocking requests (mountAndWait, ...) do not go through the dispatcher: they issue the
// request and wait on the calling thread, for the answer or for the time-out, measured on the
// process clock (platform::clock()). The system clock waits on a condition; any other clock is
// slept through with its sleepFor (a ManualClock passes the time at once, so an answer that is
// not there at once counts as timed out). An answer that arrives after its request timed out
// is dropped: it writes into nothing of the caller's.
//
// Threads: a session is used from one thread at a time, and is destroyed on the thread that
// drains its dispatcher (or when nothing is posted for it any more). It must not outlive the
// service it was made with, and a dispatcher must outlive the time the session is scheduled
// on it.
#include "platform/DiskArbitration.h"
#include "platform/Dispatcher.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A reference to a disk, made by a session. It names one appearance of the disk: after the
// disk went (even if a disk of the same name came back), the session describes it by its last
// description when it has one (references handed to event callbacks do), else not at all.
class Disk {
public:
    const std::string& bsdName() const { return m_name; }
    // The disk's device-tree entry at the time the reference was made.
    ServiceHandle entry() const { return m_entry; }

private:
    friend class DiskSession;
    Disk(std::string name, ServiceHandle entry, std::shared_ptr<const DiskDescription> last)
        : m_name(std::move(name)), m_entry(entry), m_last(std::move(last)) {}

    std::string m_name;
    ServiceHandle m_entry = 0;
    std::shared_ptr<const DiskDescription> m_last;  // description when handed to a callback
};

// Appeared/disappeared callback; context comes back unchanged.
using DiskCallback = void (*)(const Disk& disk, void* context);
// Completion of an asynchronous request: no dissenter means done.
using DiskCompletion = std::function<void(const Disk& disk, const std::optional<Dissenter>& dissenter)>;

// Result of a blocking request.
struct DiskWaitResult {
    bool answered = false;                // false: no answer within the time-out
    std::optional<Dissenter> dissenter;   // the answer's dissenter, when answered
    bool succeeded() const { return answered && !dissenter; }
};

class DiskSession {
public:
    // A session with the process machine's service.
    DiskSession();
    explicit DiskSession(DiskArbitration& service);
    ~DiskSession();
    DiskSession(const DiskSession&) = delete;
    DiskSession& operator=(const DiskSession&) = delete;

    // Delivers completions and events through dispatcher from now on. Scheduling again on the
    // same dispatcher changes nothing; on another one moves the session there.
    void schedule(Dispatcher& dispatcher);
    void unschedule();
    bool isScheduled() const;

    // Disks. A name is "sdb" or "/dev/sdb". nullopt when there is no such disk.
    std::optional<Disk> diskFromBsdName(std::string_view name);
    // The disk a device-tree entry names (see DiskArbitration::entryOf); nullopt for none.
    std::optional<Disk> diskFromEntry(ServiceHandle entry);
    // The disk's description now, or its last description when it went; nullopt when neither.
    std::optional<DiskDescription> copyDescription(const Disk& disk);
    // The disk's entry while this appearance of it is there; 0 afterwards.
    ServiceHandle mediaEntry(const Disk& disk);
    // Whether an entry still names a disk that is there.
    bool isEntryAttached(ServiceHandle entry);

    // Asynchronous requests; done runs once through the dispatcher (or never, when the
    // service never answers).
    void mount(const Disk& disk, std::uint32_t options, DiskCompletion done, std::vector<std::string> arguments = {});
    void unmount(const Disk& disk, std::uint32_t options, DiskCompletion done);
    void eject(const Disk& disk, std::uint32_t options, DiskCompletion done);
    void claim(const Disk& disk, std::uint32_t options, DiskCompletion done);
    void rename(const Disk& disk, const std::string& label, std::uint32_t options, DiskCompletion done);
    // Immediate: releases this session's claim; answers whether the disk is unclaimed afterwards.
    bool unclaim(const Disk& disk);
    bool isClaimed(const Disk& disk);

    // Blocking requests: wait at most timeout (zero or less: take only an answer that is there
    // at once).
    DiskWaitResult mountAndWait(const Disk& disk, std::uint32_t options, std::chrono::nanoseconds timeout,
                                std::vector<std::string> arguments = {});
    DiskWaitResult unmountAndWait(const Disk& disk, std::uint32_t options, std::chrono::nanoseconds timeout);
    DiskWaitResult ejectAndWait(const Disk& disk, std::uint32_t options, std::chrono::nanoseconds timeout);
    DiskWaitResult claimAndWait(const Disk& disk, std::uint32_t options, std::chrono::nanoseconds timeout);
    DiskWaitResult renameAndWait(const Disk& disk, const std::string& label, std::uint32_t options,
                                 std::chrono::nanoseconds timeout);

    // Registrations. The same callback and context may be registered any number of times;
    // each registration calls once per event. A null callback is not registered.
    void registerAppeared(const DiskMatch& match, DiskCallback callback, void* context);
    void registerDisappeared(const DiskMatch& match, DiskCallback callback, void* context);
    // Removes the earliest registration (appeared or disappeared) of callback with context;
    // answers whether there was one.
    bool unregister(DiskCallback callback, void* context);

    struct Core;

private:
    DiskRequest makeRequest(DiskOp op, const Disk& disk, std::uint32_t options) const;
    void submitAsync(DiskRequest request, const Disk& disk, DiskCompletion done);
    DiskWaitResult submitAndWait(const DiskRequest& request, std::chrono::nanoseconds timeout);

    DiskArbitration& m_service;
    std::shared_ptr<Core> m_core;
};

} // namespace platform

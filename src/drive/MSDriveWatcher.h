#pragma once
// Reports storage drives (device-tree entries named "IOBlockStorageServices") as they appear and
// as they are terminated, by calling plain callbacks with the drive's registry path.
//
// Callbacks run through the dispatcher the watcher is scheduled on, on the thread that drains
// it; the drives already present are reported inside ScheduleWatcher, before it returns. Once
// unscheduled (or destroyed), the watcher makes no callbacks and holds nothing of the drives it
// reported. Scheduling, unscheduling and destruction happen on the thread that drains the
// dispatcher. Nothing is locked.
#include "drive/MSObject.h"

#include "platform/DeviceTree.h"
#include "platform/Dispatcher.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace HXB {

class MSDriveWatcher : public MSObject {
public:
    // path: the drive's registry path, zero-terminated; context: as given, unchanged.
    using Callback = void (*)(const char* path, void* context);

    // Either callback may be null; nothing is scheduled yet.
    MSDriveWatcher(Callback appeared, void* appearedContext, Callback disappeared, void* disappearedContext);
    ~MSDriveWatcher() override;
    MSDriveWatcher(const MSDriveWatcher&) = delete;
    MSDriveWatcher& operator=(const MSDriveWatcher&) = delete;

    // Starts watching through dispatcher: reports every drive present now, then every new one.
    // Does nothing when already scheduled, and also after a first-match request that failed
    // (until UnscheduleWatcher).
    void ScheduleWatcher(platform::Dispatcher& dispatcher);
    // The same on the program's default dispatcher (MSDiskArbitration::SetDefaultDispatcher);
    // with none set, logs at "ERROR" and schedules nothing.
    void ScheduleWatcher();
    // Stops watching; does nothing when not scheduled.
    void UnscheduleWatcher();

private:
    static constexpr std::size_t kPathBytes = 512;

    // One reported drive whose termination is awaited (only with a disappeared callback).
    struct InterestRecord {
        std::unique_ptr<platform::Notification> notification;
        char path[kPathBytes] = {};
        MSDriveWatcher* watcher = nullptr;
    };
    // The notification port: the dispatcher its notifications go through and the interest
    // records registered on it, which go with it.
    struct Port {
        platform::Dispatcher* dispatcher = nullptr;
        std::vector<std::unique_ptr<InterestRecord>> records;
    };

    static void AppearedHandler(MSDriveWatcher* watcher, const std::vector<platform::DeviceEntry>& entries);
    static void DisappearedHandler(InterestRecord* record, std::uint32_t messageType);

    platform::Dispatcher* m_runLoop = nullptr;  // where it is scheduled; null when not
    std::unique_ptr<platform::Notification> m_iterator;  // the first-match request
    std::unique_ptr<Port> m_port;
    Callback m_appeared;
    void* m_appearedContext;
    Callback m_disappeared;
    void* m_disappearedContext;
};

}  // namespace HXB

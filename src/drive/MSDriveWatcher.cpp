#include "drive/MSDriveWatcher.h"

#include "drive/HXBLogging.h"
#include "drive/MSDiskArbitration.h"
#include "drive/MSRegistry.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace HXB {

MSDriveWatcher::MSDriveWatcher(Callback appeared, void* appearedContext, Callback disappeared,
                               void* disappearedContext)
    : m_appeared(appeared),
      m_appearedContext(appearedContext),
      m_disappeared(disappeared),
      m_disappearedContext(disappearedContext) {}

MSDriveWatcher::~MSDriveWatcher() {
    UnscheduleWatcher();
    m_iterator.reset();
    m_port.reset();
}

void MSDriveWatcher::ScheduleWatcher() {
    platform::Dispatcher* dispatcher = MSDiskArbitration::GetDefaultDispatcher();
    if (!dispatcher) {
        HXB_LOG(kLogError, "%s", "no default dispatcher to schedule on");
        return;
    }
    ScheduleWatcher(*dispatcher);
}

void MSDriveWatcher::ScheduleWatcher(platform::Dispatcher& dispatcher) {
    if (m_port) return;
    m_port = std::make_unique<Port>();
    m_port->dispatcher = &dispatcher;
    std::vector<platform::DeviceEntry> present;
    m_iterator = Registry().notifyFirstMatch(
        platform::EntryMatch::byName("IOBlockStorageServices"), dispatcher,
        [this](const platform::DeviceEntry& e) { AppearedHandler(this, {e}); }, &present);
    // A failed request leaves the port without notifications: nothing is reported and later
    // calls do nothing until UnscheduleWatcher.
    if (!m_iterator) return;
    AppearedHandler(this, present);
    if (m_port) m_runLoop = &dispatcher;
}

void MSDriveWatcher::UnscheduleWatcher() {
    if (!m_port) return;
    m_runLoop = nullptr;
    // The interest records of drives still attached go with the port: they would never be
    // told anything any more.
    m_port.reset();
    m_iterator.reset();
}

void MSDriveWatcher::AppearedHandler(MSDriveWatcher* watcher, const std::vector<platform::DeviceEntry>& entries) {
    if (!watcher) return;
    platform::DeviceTree& tree = Registry();
    for (const platform::DeviceEntry& entry : entries) {
        // A callback may have unscheduled the watcher: then nothing more is reported.
        if (!watcher->m_port) return;
        std::string path;
        if (tree.path(entry, path) != platform::kReturnSuccess || path.size() >= kPathBytes) continue;
        if (watcher->m_appeared) watcher->m_appeared(path.c_str(), watcher->m_appearedContext);
        if (!watcher->m_disappeared || !watcher->m_port) continue;
        auto record = std::make_unique<InterestRecord>();
        std::memcpy(record->path, path.c_str(), path.size() + 1);
        record->watcher = watcher;
        InterestRecord* r = record.get();
        record->notification = tree.notifyInterest(
            entry, *watcher->m_port->dispatcher,
            [r](const platform::DeviceEntry&, std::uint32_t message) { DisappearedHandler(r, message); });
        // Without a notification (the entry went meanwhile) the record would never be freed.
        if (record->notification) watcher->m_port->records.push_back(std::move(record));
    }
}

void MSDriveWatcher::DisappearedHandler(InterestRecord* record, std::uint32_t messageType) {
    if (!record || messageType != platform::kEntryMessageTerminated) return;
    MSDriveWatcher* watcher = record->watcher;
    if (!watcher->m_port) return;
    auto& records = watcher->m_port->records;
    auto it = std::find_if(records.begin(), records.end(), [record](const auto& r) { return r.get() == record; });
    if (it == records.end()) return;
    // The record is taken out first, so that the callback may unschedule or even destroy the
    // watcher; it is freed (and its notification released) when this returns.
    std::unique_ptr<InterestRecord> owned = std::move(*it);
    records.erase(it);
    if (watcher->m_disappeared) watcher->m_disappeared(owned->path, watcher->m_disappearedContext);
}

}  // namespace HXB

#include "drive/MSDiskArbitration.h"

#include "drive/HXBLogging.h"
#include "drive/Scheduler.h"

#include "platform/Machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

namespace HXB {

using platform::Disk;
using platform::DiskWaitResult;
using platform::Dissenter;

// Delivery of watch events. The session is scheduled on this dispatcher, which hands every
// delivery on to the dispatcher the session is meant to run on, wrapped so that it runs only
// while the object is alive and with the delivery lock held: destruction (on any thread) and
// the removal of a record wait for a relay running meanwhile, and nothing runs afterwards.
struct MSDiskArbitration::Watch final : platform::Dispatcher, std::enable_shared_from_this<Watch> {
    // Held while a relay runs and while records are removed or destroyed. Recursive, so that a
    // callback may unregister, or destroy its session, on the delivering thread.
    std::recursive_mutex mutex;
    bool alive = true;
    // Where the session is scheduled. Changed only while the session is unscheduled, so never
    // while post() runs.
    platform::Dispatcher* target = nullptr;

    void post(std::function<void()> fn) override {
        if (!target) return;
        target->post([self = shared_from_this(), fn = std::move(fn)] {
            std::lock_guard<std::recursive_mutex> lock(self->mutex);
            if (self->alive) fn();
        });
    }
};

namespace {

std::atomic<platform::Dispatcher*> g_defaultDispatcher{nullptr};

enum class Request { Mount, Unmount, Eject, Claim, Rename };

struct RequestTexts {
    const char* refused;   // level "WARNING"
    const char* timedOut;  // level "INFO"
    const char* other;     // level "ERROR"
};

const RequestTexts& textsOf(Request r) {
    static const RequestTexts texts[] = {
        {"DADiskMount(): Could not mount", "DADiskMount(): timeout occurred", "DADiskMount(): Unknown error occurred"},
        {"DADiskUnmount(): Could not unmount", "DADiskUnmount(): timeout occurred",
         "DADiskUnmount(): Unknown error occurred"},
        {"DADiskEject(): Could not eject the media", "DADiskEject(): timeout occurred",
         "DADiskEject(): Unknown error occurred"},
        {"DADiskClaim(): Could not claim the media", "DADiskClaim(): timeout occurred",
         "DADiskClaim(): Unknown error occurred"},
        {"DADiskRename(): Could not rename volume label", "DADiskRename(): timeout occurred",
         "DADiskRename(): Unknown error occurred"},
    };
    return texts[static_cast<int>(r)];
}

// Where a request was made, for the log head.
struct Site {
    const char* function;
    std::int32_t line;
};
#define HXB_SITE (Site{__PRETTY_FUNCTION__, __LINE__})

void logAt(const char* level, const Site& site, const char* text) {
    HXBLogging(level, __FILE__, site.line, site.function, "%s", text);
}

// The completions' verdicts on an answer.
bool mountCompleted(const std::optional<Dissenter>& dissenter) {
    if (dissenter && dissenter->text) HXB_LOG(kLogWarning, "dissenter = %s", dissenter->text->c_str());
    return !dissenter;
}

bool unmountCompleted(const std::optional<Dissenter>& dissenter) {
    if (dissenter && dissenter->text) HXB_LOG(kLogWarning, "dissenter = %s", dissenter->text->c_str());
    // An unmount of a volume that is not mounted has done what was asked.
    return !dissenter || platform::isNotMountedDissenter(dissenter);
}

bool requestCompleted(const std::optional<Dissenter>& dissenter) { return !dissenter; }

// Issues one blocking request and judges its outcome; logs a failure. Never throws.
bool runRequest(Request request, const Site& site, const std::function<DiskWaitResult()>& issue) {
    const RequestTexts& texts = textsOf(request);
    DiskWaitResult result;
    try {
        result = issue();
    } catch (...) {
        logAt(kLogError, site, texts.other);
        return false;
    }
    if (!result.answered) {
        logAt(kLogInfo, site, texts.timedOut);
        return false;
    }
    bool done = false;
    switch (request) {
    case Request::Mount: done = mountCompleted(result.dissenter); break;
    case Request::Unmount: done = unmountCompleted(result.dissenter); break;
    case Request::Eject:
    case Request::Claim:
    case Request::Rename: done = requestCompleted(result.dissenter); break;
    }
    if (!done) logAt(kLogWarning, site, texts.refused);
    return done;
}

// Seconds as the session's time-out; not a number or not positive: zero.
std::chrono::nanoseconds toDuration(double seconds) {
    if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
    const double ns = seconds * 1e9;
    if (ns >= static_cast<double>(std::numeric_limits<std::chrono::nanoseconds::rep>::max()))
        return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned char c = *p;
        int follow = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < follow; ++i, ++p) {
            if ((*p & 0xC0u) != 0x80u) return false;  // also stops at the terminator
            cp = (cp << 6) | (*p & 0x3Fu);
        }
        if ((follow == 2 && cp < 0x800) || (follow == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
    }
    return true;
}

bool isMediaRelay(DeviceWatcherContext::Relay relay) {
    return relay == DeviceWatcherContext::Relay::MediaAppeared || relay == DeviceWatcherContext::Relay::MediaDisappeared;
}

bool isAppearedRelay(DeviceWatcherContext::Relay relay) {
    return relay == DeviceWatcherContext::Relay::MediaAppeared || relay == DeviceWatcherContext::Relay::VolumeAppeared;
}

// The relay of every registration (the record tells which of the four it is): hands the
// disk's media path to the user's callback in a zeroed buffer of kWatchPathBufferBytes.
// Paths are bytes here, so the text needs no conversion: a path that does not fit the buffer
// with its terminator (or holds a zero byte) is not relayed.
// The record may be unregistered, or its session destroyed, by the user's callback: nothing of
// it is touched after the call.
void relayEvent(const Disk& disk, void* context) {
    const auto* record = static_cast<const DeviceWatcherContext*>(context);
    const DeviceWatcherCallback callback = record->GetCallback();
    if (!callback) return;
    void* const userContext = record->GetContext();
    const auto description = record->GetSession().copyDescription(disk);
    if (!description || !description->mediaPath) return;
    const std::string& path = *description->mediaPath;
    if (path.size() >= kWatchPathBufferBytes || path.find('\0') != std::string::npos) return;
    char buffer[kWatchPathBufferBytes] = {};
    std::memcpy(buffer, path.data(), path.size());
    callback(buffer, userContext);
}

}  // namespace

MSDiskArbitration::MSDiskArbitration()
    : m_tree(platform::deviceTree()),
      m_session(std::make_unique<platform::DiskSession>()),
      m_watch(std::make_shared<Watch>()) {}

MSDiskArbitration::~MSDiskArbitration() {
    {
        // Waits for a relay running on the delivering thread; none runs after.
        std::lock_guard<std::recursive_mutex> lock(m_watch->mutex);
        m_watch->alive = false;
    }
    // Unscheduled from the dispatcher it was scheduled on, whatever thread this is.
    m_session->unschedule();
    m_session.reset();
    m_records.clear();
}

void MSDiskArbitration::SetTimeout(double seconds) { m_timeout = seconds; }

double MSDiskArbitration::GetTimeout() const { return m_timeout; }

// ---- disks ----

std::optional<Disk> MSDiskArbitration::CreateDiskRef(const platform::DeviceEntry& entry) {
    // A detached entry names no disk: a disk of the same name now may be another medium.
    if (!entry || !m_tree.attached(entry) || !m_tree.conformsTo(entry, platform::kDiskMediaKind)) return std::nullopt;
    const auto name = m_tree.property(entry, "BSD Name");
    const std::string* text = name ? name->asString() : nullptr;
    if (!text || text->empty()) return std::nullopt;
    return m_session->diskFromBsdName(*text);
}

std::optional<Disk> MSDiskArbitration::CreateDiskRef(const char* bsdName) {
    if (!bsdName) return std::nullopt;
    return m_session->diskFromBsdName(bsdName);
}

std::optional<platform::DiskDescription> MSDiskArbitration::GetDiskDescription(const Disk& disk) {
    return m_session->copyDescription(disk);
}

std::optional<platform::DiskDescription> MSDiskArbitration::GetDiskDescription(const platform::DeviceEntry& entry) {
    const auto disk = CreateDiskRef(entry);
    return disk ? GetDiskDescription(*disk) : std::nullopt;
}

std::optional<platform::DiskDescription> MSDiskArbitration::GetDiskDescription(const char* bsdName) {
    const auto disk = CreateDiskRef(bsdName);
    return disk ? GetDiskDescription(*disk) : std::nullopt;
}

// ---- blocking requests ----

bool MSDiskArbitration::Mount(const Disk& disk, const char* path, std::uint32_t options) {
    (void)path;  // the service chooses the mount point
    Scheduler scheduler(*m_session);
    return runRequest(Request::Mount, HXB_SITE,
                      [&] { return m_session->mountAndWait(disk, options, toDuration(m_timeout)); });
}

namespace {
// The mount path of a URL as the mount forms take it; false when it has none that fits.
bool mountPathOf(const MSURL& url, char (&path)[kWatchPathBufferBytes]) {
    return url.GetFileSystemRepresentation(path, sizeof path);
}
}  // namespace

bool MSDiskArbitration::Mount(const Disk& disk, const MSURL& url, std::uint32_t options) {
    char path[kWatchPathBufferBytes];
    return mountPathOf(url, path) && Mount(disk, path, options);
}

bool MSDiskArbitration::Mount(const platform::DeviceEntry& entry, const char* path, std::uint32_t options) {
    const auto disk = CreateDiskRef(entry);
    return disk && Mount(*disk, path, options);
}

bool MSDiskArbitration::Mount(const platform::DeviceEntry& entry, const MSURL& url, std::uint32_t options) {
    char path[kWatchPathBufferBytes];
    return mountPathOf(url, path) && Mount(entry, path, options);
}

bool MSDiskArbitration::Mount(const char* bsdName, const char* path, std::uint32_t options) {
    const auto disk = CreateDiskRef(bsdName);
    return disk && Mount(*disk, path, options);
}

bool MSDiskArbitration::Mount(const char* bsdName, const MSURL& url, std::uint32_t options) {
    char path[kWatchPathBufferBytes];
    return mountPathOf(url, path) && Mount(bsdName, path, options);
}

bool MSDiskArbitration::Unmount(const Disk& disk, std::uint32_t options, bool repeat) {
    Scheduler scheduler(*m_session);
    bool done = runRequest(Request::Unmount, HXB_SITE,
                           [&] { return m_session->unmountAndWait(disk, options, toDuration(m_timeout)); });
    // Once more after a first success, while this request's scheduler is still in place.
    if (done && repeat) done = Unmount(disk, options, false);
    return done;
}

bool MSDiskArbitration::Unmount(const platform::DeviceEntry& entry, std::uint32_t options) {
    const auto disk = CreateDiskRef(entry);
    return disk && Unmount(*disk, options, true);
}

bool MSDiskArbitration::Unmount(const char* bsdName, std::uint32_t options) {
    const auto disk = CreateDiskRef(bsdName);
    return disk && Unmount(*disk, options, true);
}

bool MSDiskArbitration::Eject(const Disk& disk, std::uint32_t options) {
    Scheduler scheduler(*m_session);
    return runRequest(Request::Eject, HXB_SITE,
                      [&] { return m_session->ejectAndWait(disk, options, toDuration(m_timeout)); });
}

bool MSDiskArbitration::Eject(const platform::DeviceEntry& entry, std::uint32_t options) {
    const auto disk = CreateDiskRef(entry);
    return disk && Eject(*disk, options);
}

bool MSDiskArbitration::Eject(const char* bsdName, std::uint32_t options) {
    const auto disk = CreateDiskRef(bsdName);
    return disk && Eject(*disk, options);
}

bool MSDiskArbitration::LockExclusive(const Disk& disk, std::uint32_t options) {
    Scheduler scheduler(*m_session);
    return runRequest(Request::Claim, HXB_SITE,
                      [&] { return m_session->claimAndWait(disk, options, toDuration(m_timeout)); });
}

bool MSDiskArbitration::UnlockExclusive(const Disk& disk) { return m_session->unclaim(disk); }

bool MSDiskArbitration::RenameLabel(const Disk& disk, const char* label, std::uint32_t options) {
    // A label that is no UTF-8 text makes no name: nothing is sent.
    if (!label || !isValidUtf8(label)) {
        logAt(kLogWarning, HXB_SITE, textsOf(Request::Rename).refused);
        return false;
    }
    Scheduler scheduler(*m_session);
    const std::string name(label);
    return runRequest(Request::Rename, HXB_SITE,
                      [&] { return m_session->renameAndWait(disk, name, options, toDuration(m_timeout)); });
}

bool MSDiskArbitration::RenameLabel(const platform::DeviceEntry& entry, const char* label, std::uint32_t options) {
    const auto disk = CreateDiskRef(entry);
    return disk && RenameLabel(*disk, label, options);
}

bool MSDiskArbitration::RenameLabel(const char* bsdName, const char* label, std::uint32_t options) {
    const auto disk = CreateDiskRef(bsdName);
    return disk && RenameLabel(*disk, label, options);
}

// ---- validity ----

bool MSDiskArbitration::IsValid(const Disk& disk) {
    const platform::ServiceHandle entry = m_session->mediaEntry(disk);
    return entry != 0 && m_session->isEntryAttached(entry);
}

bool MSDiskArbitration::IsValid(const platform::DeviceEntry& entry) { return entry && m_tree.attached(entry); }

bool MSDiskArbitration::IsValid(const char* bsdName) {
    const auto disk = CreateDiskRef(bsdName);
    return disk && IsValid(*disk);
}

// ---- watching ----

void MSDiskArbitration::Register(DeviceWatcherContext::Relay relay, DeviceWatcherCallback callback, void* context) {
    auto record = std::make_unique<DeviceWatcherContext>(relay, callback, context, *m_session);
    DeviceWatcherContext* const registered = record.get();
    {
        std::lock_guard<std::recursive_mutex> lock(m_watch->mutex);
        m_records.push_back(std::move(record));
    }
    const platform::DiskMatch match = platform::DiskMatch::removableMedia(isMediaRelay(relay));
    if (isAppearedRelay(relay))
        m_session->registerAppeared(match, &relayEvent, registered);
    else
        m_session->registerDisappeared(match, &relayEvent, registered);
}

void MSDiskArbitration::Unregister(DeviceWatcherContext::Relay relay, DeviceWatcherCallback callback, void* context) {
    const auto it = std::find_if(m_records.begin(), m_records.end(), [&](const auto& r) {
        return r->GetRelay() == relay && r->GetCallback() == callback && r->GetContext() == context;
    });
    if (it == m_records.end()) return;
    m_session->unregister(&relayEvent, it->get());
    // Waits for a relay of this record running on the delivering thread.
    std::lock_guard<std::recursive_mutex> lock(m_watch->mutex);
    m_records.erase(it);
}

void MSDiskArbitration::RegisterMediaAppearedCallback(DeviceWatcherCallback callback, void* context) {
    Register(DeviceWatcherContext::Relay::MediaAppeared, callback, context);
}

void MSDiskArbitration::RegisterMediaDisappearedCallback(DeviceWatcherCallback callback, void* context) {
    Register(DeviceWatcherContext::Relay::MediaDisappeared, callback, context);
}

void MSDiskArbitration::RegisterVolumeAppearedCallback(DeviceWatcherCallback callback, void* context) {
    Register(DeviceWatcherContext::Relay::VolumeAppeared, callback, context);
}

void MSDiskArbitration::RegisterVolumeDisappearedCallback(DeviceWatcherCallback callback, void* context) {
    Register(DeviceWatcherContext::Relay::VolumeDisappeared, callback, context);
}

void MSDiskArbitration::UnregisterMediaWatchCallback(DeviceWatcherCallback callback, void* context) {
    Unregister(DeviceWatcherContext::Relay::MediaAppeared, callback, context);
    Unregister(DeviceWatcherContext::Relay::MediaDisappeared, callback, context);
}

void MSDiskArbitration::UnregisterVolumeWatchCallback(DeviceWatcherCallback callback, void* context) {
    Unregister(DeviceWatcherContext::Relay::VolumeAppeared, callback, context);
    Unregister(DeviceWatcherContext::Relay::VolumeDisappeared, callback, context);
}

void MSDiskArbitration::ScheduleWatcher(platform::Dispatcher& dispatcher) {
    if (m_watch->target == &dispatcher && m_session->isScheduled()) return;
    m_session->unschedule();
    m_watch->target = &dispatcher;
    m_session->schedule(*m_watch);
}

void MSDiskArbitration::ScheduleWatcher() {
    platform::Dispatcher* dispatcher = GetDefaultDispatcher();
    if (!dispatcher) {
        HXB_LOG(kLogError, "ScheduleWatcher(): no dispatcher to schedule on");
        return;
    }
    ScheduleWatcher(*dispatcher);
}

void MSDiskArbitration::UnscheduleWatcher() { m_session->unschedule(); }

platform::Dispatcher* MSDiskArbitration::SetDefaultDispatcher(platform::Dispatcher* dispatcher) {
    return g_defaultDispatcher.exchange(dispatcher);
}

platform::Dispatcher* MSDiskArbitration::GetDefaultDispatcher() { return g_defaultDispatcher.load(); }

}  // namespace HXB

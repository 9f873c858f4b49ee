/*
 * Turns the service's answers and disk events, which may arrive on any thread, into callbacks run
 * through the session's dispatcher. The state lives in Core, which posted work holds by shared
 * pointer, so that work can outlive the DiskSession. Answers to asynchronous requests pass through
 * completionArrived to runCompletion; disk events pass through event to runEvent, and
 * reportPresent feeds the same path with disks already there. Each scheduling change raises a
 * generation number: events posted under an older one are dropped, while completions are posted
 * again or kept. The blocking forms bypass the dispatcher and wait on a WaitState.
 */
#include "platform/DiskSession.h"

#include "platform/Clock.h"
#include "platform/Machine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform {

namespace {

enum class EventKind { Appeared, Disappeared };

// Shared between a blocking request and its answer; outlives whichever ends first.
struct WaitState {
    std::mutex mutex;
    std::condition_variable cv;
    // Needed beside dissenter, because an answer without a dissenter means success and would look
    // the same as no answer yet.
    bool answered = false;
    bool abandoned = false;  // the caller stopped waiting: a later answer is dropped
    std::optional<Dissenter> dissenter;
};

} // namespace

// The mutex guards all members except service and id, which are set once and read without it.
struct DiskSession::Core final : DiskEventSink, std::enable_shared_from_this<DiskSession::Core> {
    struct Registration {
        std::uint64_t id = 0;
        EventKind kind = EventKind::Appeared;
        DiskMatch match;
        DiskCallback callback = nullptr;
        void* context = nullptr;
        // Used only by Appeared registrations; reportPresent sets it.
        bool reported = false;  // told about the disks that were there already
    };

    Core(DiskArbitration& s, std::uint64_t sessionId) : service(s), id(sessionId) {}

    DiskArbitration& service;
    const std::uint64_t id;

    mutable std::mutex mutex;
    Dispatcher* dispatcher = nullptr;
    std::uint64_t generation = 0;  // changes whenever the session is (un)scheduled
    bool closed = false;
    std::vector<Registration> registrations;
    std::uint64_t nextRegistration = 1;
    std::deque<std::function<void()>> waiting;  // completions answered while unscheduled

    void diskAppeared(const DiskDescription& d, ServiceHandle entry) override {
        event(EventKind::Appeared, d, entry);
    }
    void diskDisappeared(const DiskDescription& d, ServiceHandle entry) override {
        event(EventKind::Disappeared, d, entry);
    }

    // Called by the service on the backend's thread. An event that arrives while the session is
    // unscheduled is dropped, whereas a completion would be kept.
    void event(EventKind kind, const DiskDescription& d, ServiceHandle entry) {
        if (!d.bsdName) return;
        // One copy of the description is shared by the Disk objects posted for this event, so that
        // it can still be read once the disk is gone.
        auto last = std::make_shared<const DiskDescription>(d);
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || !dispatcher) return;
        for (const Registration& r : registrations)
            if (r.kind == kind && r.match.matches(d)) postEventLocked(r.id, Disk(*d.bsdName, entry, last));
    }

    // The caller holds the mutex and has checked that dispatcher is set. The dispatcher must queue
    // the function rather than run it inside post, since runEvent locks the same mutex.
    void postEventLocked(std::uint64_t registration, Disk disk) {
        auto self = shared_from_this();
        const std::uint64_t gen = generation;
        dispatcher->post([self, gen, registration, disk = std::move(disk)] { self->runEvent(gen, registration, disk); });
    }

    // The registration is looked up again by id, because it may have been removed, or the vector
    // reallocated, since the event was posted. The callback runs after the mutex is released, so
    // it may register, unregister or unschedule.
    void runEvent(std::uint64_t gen, std::uint64_t registration, const Disk& disk) {
        DiskCallback callback = nullptr;
        void* context = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed || gen != generation) return;
            auto it = std::find_if(registrations.begin(), registrations.end(),
                                   [&](const Registration& r) { return r.id == registration; });
            if (it == registrations.end()) return;  // unregistered meanwhile
            callback = it->callback;
            context = it->context;
        }
        callback(disk, context);
    }

    // An answer arrived (any thread): hand its completion to the dispatcher, or keep it until
    // the session is scheduled.
    void completionArrived(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        if (!dispatcher) {
            waiting.push_back(std::move(fn));
            return;
        }
        postCompletionLocked(std::move(fn));
    }

    // Same conditions as postEventLocked: the mutex is held, dispatcher is set, and the function
    // must not run inside post.
    void postCompletionLocked(std::function<void()> fn) {
        auto self = shared_from_this();
        const std::uint64_t gen = generation;
        dispatcher->post([self, gen, fn = std::move(fn)]() mutable { self->runCompletion(gen, std::move(fn)); });
    }

    // A completion posted under an older generation is not lost, because its caller is still owed
    // an answer. Only closing the session discards it.
    void runCompletion(std::uint64_t gen, std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed) return;
            if (gen != generation) {
                // (Un)scheduled since it was posted: deliver where the session is now.
                if (dispatcher)
                    postCompletionLocked(std::move(fn));
                else
                    waiting.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

    // Tells the registrations not yet told about the disks that are there. Called without
    // the lock.
    void reportPresent() {
        std::vector<std::uint64_t> due;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed || !dispatcher) return;
            for (Registration& r : registrations) {
                if (r.kind == EventKind::Appeared && !r.reported) {
                    // Marked in the same locked step that collects the id, so a second call
                    // running at the same time does not report the same disks to this registration
                    // again.
                    r.reported = true;
                    due.push_back(r.id);
                }
            }
        }
        if (due.empty()) return;
        std::vector<std::pair<DiskDescription, ServiceHandle>> present;
        // The service is asked without the mutex, since the backend may publish an event meanwhile
        // and event() needs to take it.
        for (const std::string& name : service.presentDisks()) {
            auto d = service.describe(name);
            // The disk went away after it was listed.
            if (!d || !d->bsdName) continue;
            const ServiceHandle entry = service.entryOf(name);
            if (entry != 0) present.emplace_back(std::move(*d), entry);
        }
        // The session may have changed while the mutex was free, so its state is checked again.
        // Registrations are matched by id against due, which leaves out those removed meanwhile.
        // Posting in the order of presentDisks announces whole disks before their partitions.
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || !dispatcher) return;
        for (const auto& [d, entry] : present) {
            auto last = std::make_shared<const DiskDescription>(d);
            for (const Registration& r : registrations)
                if (std::find(due.begin(), due.end(), r.id) != due.end() && r.match.matches(d))
                    postEventLocked(r.id, Disk(*d.bsdName, entry, last));
        }
    }
};

DiskSession::DiskSession() : DiskSession(machine().diskArbitration()) {}

// A session starts unscheduled: completions wait and disk events are ignored until schedule is
// called.
DiskSession::DiskSession(DiskArbitration& service)
    : m_service(service), m_core(std::make_shared<Core>(service, service.newSessionId())) {
    m_service.addSink(m_core);
}

// Posted functions may still hold Core, so closed is set first and makes them return without
// calling anything. Completions not yet delivered are dropped. Core is then taken off the
// service's list and the session's claims are released.
DiskSession::~DiskSession() {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->closed = true;
        m_core->dispatcher = nullptr;
        m_core->registrations.clear();
        m_core->waiting.clear();
    }
    m_service.removeSink(m_core.get());
    m_service.releaseClaims(m_core->id);
}

// Switching straight from one dispatcher to another is allowed, and naming the current one again
// does nothing.
void DiskSession::schedule(Dispatcher& dispatcher) {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (m_core->dispatcher == &dispatcher) return;
        m_core->dispatcher = &dispatcher;
        // Must come before the loop: completions posted below have to carry the new generation, or
        // runCompletion would take them for outdated and post them once more.
        ++m_core->generation;
        while (!m_core->waiting.empty()) {
            m_core->postCompletionLocked(std::move(m_core->waiting.front()));
            m_core->waiting.pop_front();
        }
    }
    // reportPresent takes the mutex itself, so the block above has to end first.
    m_core->reportPresent();
}

// Example: the first schedule makes the generation 1 and a completion is posted under it.
// Unscheduling makes it 2, so when the old dispatcher runs the completion it goes to waiting, and
// the next schedule, generation 3, posts it again. A disk event in the same position is dropped.
void DiskSession::unschedule() {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (!m_core->dispatcher) return;
    m_core->dispatcher = nullptr;
    ++m_core->generation;
}

bool DiskSession::isScheduled() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->dispatcher != nullptr;
}

std::optional<Disk> DiskSession::diskFromBsdName(std::string_view name) {
    const std::string bsd = DiskArbitration::bsdNameOf(name);
    if (bsd.empty()) return std::nullopt;
    const ServiceHandle entry = m_service.entryOf(bsd);
    if (entry == 0) return std::nullopt;
    // No remembered description is attached, so copyDescription has nothing to fall back on for
    // this Disk once it is gone.
    return Disk(bsd, entry, nullptr);
}

// Goes through the name, so a handle from the user-client tree yields a Disk carrying the
// service's own handle, not the one passed in.
std::optional<Disk> DiskSession::diskFromEntry(ServiceHandle entry) {
    auto name = m_service.diskOfEntry(entry);
    if (!name) return std::nullopt;
    return diskFromBsdName(*name);
}

// Equal handles mean the disk has not gone and come back. If "sdb1" was replaced by another
// medium, its handle differs and the remembered description is returned instead of the newcomer's.
std::optional<DiskDescription> DiskSession::copyDescription(const Disk& disk) {
    if (m_service.entryOf(disk.bsdName()) == disk.entry()) {
        if (auto d = m_service.describe(disk.bsdName())) return d;
    }
    if (disk.m_last) return *disk.m_last;
    return std::nullopt;
}

// Gives 0 when the disk is gone, and also when its name now belongs to a later appearance.
ServiceHandle DiskSession::mediaEntry(const Disk& disk) {
    return m_service.entryOf(disk.bsdName()) == disk.entry() ? disk.entry() : 0;
}

bool DiskSession::isEntryAttached(ServiceHandle entry) { return m_service.entryAttached(entry); }

DiskRequest DiskSession::makeRequest(DiskOp op, const Disk& disk, std::uint32_t options) const {
    DiskRequest r;
    r.op = op;
    r.bsdName = disk.bsdName();
    r.options = options;
    // Claims are recorded under this id, which is how the destructor and unclaim find them again.
    r.session = m_core->id;
    return r;
}

// The answer holds Core weakly, so a request that is never answered does not keep it alive, and an
// answer that comes after the session has ended is dropped. With an empty done the request is
// still sent, but its answer is ignored.
void DiskSession::submitAsync(DiskRequest request, const Disk& disk, DiskCompletion done) {
    std::weak_ptr<Core> weak = m_core;
    m_service.submit(request, [weak, disk, done = std::move(done)](std::optional<Dissenter> dissenter) {
        auto core = weak.lock();
        if (!core || !done) return;
        core->completionArrived([disk, done, dissenter = std::move(dissenter)] { done(disk, dissenter); });
    });
}

void DiskSession::mount(const Disk& disk, std::uint32_t options, DiskCompletion done,
                        std::vector<std::string> arguments) {
    DiskRequest r = makeRequest(DiskOp::Mount, disk, options);
    r.arguments = std::move(arguments);
    submitAsync(std::move(r), disk, std::move(done));
}

void DiskSession::unmount(const Disk& disk, std::uint32_t options, DiskCompletion done) {
    submitAsync(makeRequest(DiskOp::Unmount, disk, options), disk, std::move(done));
}

void DiskSession::eject(const Disk& disk, std::uint32_t options, DiskCompletion done) {
    submitAsync(makeRequest(DiskOp::Eject, disk, options), disk, std::move(done));
}

void DiskSession::claim(const Disk& disk, std::uint32_t options, DiskCompletion done) {
    submitAsync(makeRequest(DiskOp::Claim, disk, options), disk, std::move(done));
}

void DiskSession::rename(const Disk& disk, const std::string& label, std::uint32_t options, DiskCompletion done) {
    DiskRequest r = makeRequest(DiskOp::Rename, disk, options);
    r.label = label;
    submitAsync(std::move(r), disk, std::move(done));
}

// Takes effect at once, without a request or completion, and releases only this session's claim.
bool DiskSession::unclaim(const Disk& disk) { return m_service.unclaim(disk.bsdName(), m_core->id); }

// True for a claim of any session, not just this one.
bool DiskSession::isClaimed(const Disk& disk) { return m_service.isClaimed(disk.bsdName()); }

// The answer goes straight to the shared state and not through the dispatcher, so this also works
// on an unscheduled session.
DiskWaitResult DiskSession::submitAndWait(const DiskRequest& request, std::chrono::nanoseconds timeout) {
    auto state = std::make_shared<WaitState>();
    // Taken before submit, so time spent inside submit counts towards the timeout.
    const auto deadline = deadlineAfter(clock().now(), timeout);
    // The state's mutex is not held here, because the backend may answer before submit returns and
    // the answer locks it.
    m_service.submit(request, [state](std::optional<Dissenter> dissenter) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->abandoned || state->answered) return;
        state->answered = true;
        state->dissenter = std::move(dissenter);
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    DiskWaitResult result;
    // After a timeout the request is not withdrawn: the operation may still take place, and only
    // its answer is ignored.
    result.answered = waitOnClock(state->cv, lock, deadline, [&] { return state->answered; });
    if (result.answered)
        result.dissenter = state->dissenter;
    else
        state->abandoned = true;
    return result;
}

DiskWaitResult DiskSession::mountAndWait(const Disk& disk, std::uint32_t options, std::chrono::nanoseconds timeout,
                                         std::vector<std::string> arguments) {
    DiskRequest r = makeRequest(DiskOp::Mount, disk, options);
    r.arguments = std::move(arguments);
    return submitAndWait(r, timeout);
}

DiskWaitResult DiskSession::unmountAndWait(const Disk& disk, std::uint32_t options,
                                           std::chrono::nanoseconds timeout) {
    return submitAndWait(makeRequest(DiskOp::Unmount, disk, options), timeout);
}

DiskWaitResult DiskSession::ejectAndWait(const Disk& disk, std::uint32_t options, std::chrono::nanoseconds timeout) {
    return submitAndWait(makeRequest(DiskOp::Eject, disk, options), timeout);
}

DiskWaitResult DiskSession::claimAndWait(const Disk& disk, std::uint32_t options, std::chrono::nanoseconds timeout) {
    return submitAndWait(makeRequest(DiskOp::Claim, disk, options), timeout);
}

DiskWaitResult DiskSession::renameAndWait(const Disk& disk, const std::string& label, std::uint32_t options,
                                          std::chrono::nanoseconds timeout) {
    DiskRequest r = makeRequest(DiskOp::Rename, disk, options);
    r.label = label;
    return submitAndWait(r, timeout);
}

void DiskSession::registerAppeared(const DiskMatch& match, DiskCallback callback, void* context) {
    if (!callback) return;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        // Ids are not reused, so an event still queued for a removed registration cannot reach a
        // later one.
        m_core->registrations.push_back({m_core->nextRegistration++, EventKind::Appeared, match, callback, context});
    }
    // Reports the disks already there if the session is scheduled; otherwise schedule does it
    // later.
    m_core->reportPresent();
}

// Disks already there are not reported, since they have not gone.
void DiskSession::registerDisappeared(const DiskMatch& match, DiskCallback callback, void* context) {
    if (!callback) return;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->registrations.push_back({m_core->nextRegistration++, EventKind::Disappeared, match, callback, context});
}

// Removes the first registration of either kind with this callback and context, so a pair
// registered twice must be unregistered twice. Events already posted for it are dropped when
// runEvent fails to find the id.
bool DiskSession::unregister(DiskCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto& regs = m_core->registrations;
    auto it = std::find_if(regs.begin(), regs.end(),
                           [&](const Core::Registration& r) { return r.callback == callback && r.context == context; });
    if (it == regs.end()) return false;
    regs.erase(it);
    return true;
}

} // namespace platform

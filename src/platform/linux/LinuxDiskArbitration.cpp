/*
 * Answers disk queries and carries out mount, unmount, eject and rename requests through udisks2,
 * from a local copy of its D-Bus objects. Callers run on their own threads: the first use starts a
 * bus thread that connects, subscribes and lists the objects, and later requests are queued to it
 * as closures. That thread alone touches the connection; the object copy and the kept descriptions
 * are shared under one mutex. Signals keep the copy current and report disks that come and go to
 * the owner. A privileged process on the default bus falls back to RootMounter while udisks2
 * cannot be loaded. Claims are settled without the bus.
 */
#include "platform/linux/LinuxDiskArbitration.h"

#include "platform/linux/RootMounter.h"
#include "platform/linux/SdBus.h"
#include "platform/linux/UdisksCalls.h"
#include "platform/linux/UdisksObjects.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace platform::linuxhost {

namespace {

// A mount may wait for a person to authenticate; the caller's own time-out is usually shorter
// and this only bounds how long the bus keeps the call.
constexpr std::uint64_t kCallTimeoutUsec = 5ULL * 60 * 1000 * 1000;
// Shorter than kLoadWait, so that a listing that times out can still hand its reason to the caller
// waiting in ensureLoaded().
constexpr std::uint64_t kLoadTimeoutUsec = 10ULL * 1000 * 1000;
// How long a first use waits for the connection and the list of objects.
constexpr auto kLoadWait = std::chrono::seconds(15);

// sd-bus gives its deadlines as absolute microseconds of CLOCK_MONOTONIC, so they have to be
// compared with this clock and not with wall time.
std::uint64_t monotonicUsec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1000ULL;
}

// Answers a request that went to several volumes: once, after the last one, with the first
// dissenter (not-mounted dissenters of a whole-disk unmount count as done).
struct Aggregate {
    // The count must be above zero, since the answer is given from done(). issue() ensures this:
    // targetsOf() returns a dissenter instead of an empty target list.
    Aggregate(std::size_t count, DiskAnswer a, bool ignoreNotMountedAnswers)
        : outstanding(count), answer(std::move(a)), ignoreNotMounted(ignoreNotMountedAnswers) {}
    void done(std::optional<Dissenter> d) {
        // Dropped before it can be kept as the first dissenter: a volume that was unmounted
        // between the look-up and the call must not fail a whole-disk unmount, nor hide a real
        // error from another volume.
        if (d && ignoreNotMounted && isNotMountedDissenter(d)) d.reset();
        if (d && !first) first = std::move(d);
        // With three targets answering success, error A, error B, the count goes 3, 2, 1, 0 and
        // the third reply sends A. The test for above zero keeps a surplus call from wrapping the
        // unsigned count. No lock is needed, as the calls come on the bus thread.
        if (outstanding > 0 && --outstanding == 0 && answer) answer(first);
    }
    std::size_t outstanding;
    DiskAnswer answer;
    bool ignoreNotMounted;
    std::optional<Dissenter> first;
};

} // namespace

struct LinuxDiskArbitration::Impl {
    Impl(LinuxDiskArbitration& o, LinuxPaths p) : owner(o), paths(std::move(p)) {}

    LinuxDiskArbitration& owner;
    const LinuxPaths paths;

    std::mutex mutex;  // guards everything below up to the bus-thread-only part
    std::condition_variable cv;
    // Keyed by object path, then interface name, then property name. Drives are in here as well as
    // blocks, so code looking for disks has to test for the block interface.
    UdisksObjects objects;
    std::map<std::string, DiskDescription> last;  // by object path: each block's latest description
    bool loaded = false;
    // True from the moment a load is queued until it ends either way. Callers arriving meanwhile
    // wait for that load instead of queueing a second one.
    bool loading = false;
    std::string failure;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool threadStarted = false;
    std::thread thread;
    int wakeFd = -1;
    // Atomic because it is handed to each udisksCallAsync and can be read there without the mutex.
    // stop() sets it before the thread closes the bus.
    std::atomic<bool> shuttingDown{false};

    // Bus thread only.
    sd_bus* bus = nullptr;
    // Whether both signal matches are on the current connection. Matches belong to a connection,
    // so lost() clears this; after a failed listing it stays true, and the retry does not
    // subscribe twice.
    bool matched = false;

    ~Impl() { stop(); }

    // Runs twice in a normal teardown, from the owner's destructor and from ~Impl(). The second
    // run finds the thread no longer joinable and wakeFd at -1, so it does nothing more.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!threadStarted) return;
            stopping = true;
            shuttingDown = true;
        }
        wake();
        // Joined without the mutex held: the thread needs the mutex to see the stopping flag, so
        // joining under the lock would deadlock.
        if (thread.joinable()) thread.join();
        if (wakeFd >= 0) ::close(wakeFd);
        wakeFd = -1;
    }

    void wake() {
        const std::uint64_t one = 1;
        // An eventfd keeps its count until it is read, so a wake that comes before the thread
        // reaches poll() is not lost, and several wakes merge into one.
        if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof(one));
    }

    // Called with mutex held. The eventfd is made before the thread, because run() polls it from
    // its first round.
    void startLocked() {
        if (threadStarted) return;
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        threadStarted = true;
        thread = std::thread([this] { run(); });
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            startLocked();
            tasks.push_back(std::move(task));
        }
        wake();
    }

    // Connects and loads the objects on first use (and again after a failure).
    bool ensureLoaded() {
        // Must not be entered on the bus thread while nothing is loaded: load() runs on that
        // thread, so the wait would last its full 15 seconds for nothing.
        std::unique_lock<std::mutex> lock(mutex);
        if (loaded) return true;
        if (stopping) return false;
        if (!loading) {
            loading = true;
            startLocked();
            // Pushed directly and not through post(), which would lock the mutex already held
            // here.
            tasks.push_back([this] { load(); });
            lock.unlock();
            wake();
            lock.lock();
        }
        // The wait releases the mutex so load() can finish. On a time-out loading stays true, so
        // the next caller joins the same slow load, and this one gets false.
        cv.wait_for(lock, kLoadWait, [this] { return !loading; });
        return loaded;
    }

    std::string failureText() {
        std::lock_guard<std::mutex> lock(mutex);
        // The text is still empty when a caller's wait ran out before the first load had ended.
        return failure.empty() ? std::string("no answer from udisks2") : failure;
    }

    // ---- bus thread ----

    void run() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) break;
                // Taken out under the lock but run without it, since the tasks lock the mutex
                // themselves and callers must be able to queue more meanwhile.
                batch.swap(tasks);
            }
            for (auto& task : batch) task();
            if (bus) {
                const int r = sdBus().sd_bus_process(bus, nullptr);
                if (r < 0) {
                    lost(r);
                    continue;
                }
                // A positive result means sd-bus made progress and may hold more messages it has
                // already read. Those would not make the descriptor readable again, so poll() is
                // reached only once there is nothing left to process. Going round the loop also
                // lets new tasks in between messages.
                if (r > 0) continue;
            }
            pollfd fds[2]{};
            fds[0].fd = wakeFd;
            fds[0].events = POLLIN;
            nfds_t count = 1;
            // Without a bus deadline the thread sleeps until a wake or bus traffic.
            int timeoutMs = -1;
            if (bus) {
                fds[1].fd = sdBus().sd_bus_get_fd(bus);
                const int events = sdBus().sd_bus_get_events(bus);
                fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
                count = 2;
                std::uint64_t until = 0;
                if (sdBus().sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                    const std::uint64_t now = monotonicUsec();
                    // Rounded up: 1500 microseconds left give (1500 + 999) / 1000 = 2 ms. Rounding
                    // down would wake the thread before the deadline and make it spin with a zero
                    // time-out for the last fraction. A deadline already past gives 0.
                    const std::uint64_t ms = until <= now ? 0 : (until - now + 999) / 1000;
                    // Capped because a larger value could turn negative in the cast, which poll()
                    // takes as no time-out.
                    timeoutMs = static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX));
                }
            }
            (void)::poll(fds, count, timeoutMs);
            // Reading sets the eventfd's count back to 0; left unread, it would make each later
            // poll() return at once.
            if (fds[0].revents & POLLIN) {
                std::uint64_t v = 0;
                (void)!::read(wakeFd, &v, sizeof(v));
            }
        }
        if (bus) {
            // Closed on the thread that used it, after the loop, with the messages still queued
            // for sending written out first.
            sdBus().sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
    }

    // Each failing exit of load() has to come through here: an exit that left loading set would
    // keep callers waiting and block any retry.
    void finishLoad(bool ok, std::string why) {
        std::lock_guard<std::mutex> lock(mutex);
        loading = false;
        loaded = ok;
        failure = std::move(why);
        cv.notify_all();
    }

    std::string connect() {
        std::string address = paths.diskBus;
        // A configured address wins over the environment variable. The constructor of
        // LinuxDiskArbitration tests the same two sources to decide whether root fallback is
        // allowed, so a new source has to be added in both places.
        if (address.empty()) {
            if (const char* env = std::getenv("ORLUNE_DISK_BUS_ADDRESS")) address = env;
        }
        return udisksConnect(address, &bus);
    }

    void load() {
        if (!bus) {
            std::string why = connect();
            if (!why.empty()) {
                finishLoad(false, std::move(why));
                return;
            }
        }
        // Subscribed before the listing: in the other order, a disk added between the two steps
        // would be neither listed nor signalled.
        if (!matched) {
            const std::string om = udisksObjectManagerMatch();
            const std::string pc = udisksPropertiesChangedMatch();
            int r = sdBus().sd_bus_add_match(bus, nullptr, om.c_str(), &Impl::onObjectManagerSignal, this);
            if (r >= 0) r = sdBus().sd_bus_add_match(bus, nullptr, pc.c_str(), &Impl::onPropertiesChanged, this);
            if (r < 0) {
                finishLoad(false, "cannot watch udisks2: " + busErrorText(r));
                return;
            }
            matched = true;
        }
        UdisksObjects loadedObjects;
        // Listed into a local map without the mutex, so other threads are not held up for the
        // length of the bus call and a failed listing leaves the shared map untouched.
        const std::string why = udisksListObjects(bus, kLoadTimeoutUsec, loadedObjects);
        if (!why.empty()) {
            finishLoad(false, why);
            return;
        }
        // The objects, their descriptions and the loaded flag change under one lock, so no caller
        // sees loaded with a half-filled map. finishLoad() is not used here because it takes the
        // same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        objects = std::move(loadedObjects);
        last.clear();
        for (const auto& [path, object] : objects)
            if (object.count(kUdisksBlock))
                if (auto d = describeUdisksBlock(objects, path, paths)) last[path] = std::move(*d);
        loading = false;
        loaded = true;
        failure.clear();
        cv.notify_all();
    }

    // The connection failed: calls in flight are answered as failed, the objects are
    // forgotten, and the next use connects again.
    void lost(int r) {
        // The members are reset before the old connection is closed, so whatever runs next finds
        // no bus and load() connects and subscribes afresh. No disk is reported as disappeared
        // here, and load() reports none as appeared.
        sd_bus* b = bus;
        bus = nullptr;
        matched = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            loaded = false;
            objects.clear();
            last.clear();
            failure = "connection to the bus of udisks2 lost: " + busErrorText(r);
        }
        sdBus().sd_bus_close_unref(b);
    }

    // The block object of a kernel name; empty when none. Called with mutex held.
    std::string blockPathLocked(const std::string& name) const {
        // Without this, an empty name would match a block object for which udisksBsdName() has no
        // name.
        if (name.empty()) return {};
        for (const auto& [path, object] : objects)
            if (object.count(kUdisksBlock) && udisksBsdName(object) == name) return path;
        return {};
    }

    // The whole disk's object of a block object. Called with mutex held.
    std::string diskPathLocked(const std::string& path) const {
        auto it = objects.find(path);
        if (it == objects.end()) return path;
        // A partition names its whole disk's object in "Table". For sdb1 this gives the object of
        // sdb; for sdb itself, which has no such property, the path comes back unchanged.
        if (auto table = udisksText(it->second, kUdisksPartition, "Table")) return *table;
        return path;
    }

    // The disk's partitions in number order. Called with mutex held.
    std::vector<std::string> partitionsLocked(const std::string& diskPath) const {
        std::vector<std::pair<std::uint64_t, std::string>> found;
        for (const auto& [path, object] : objects)
            if (object.count(kUdisksBlock) && udisksText(object, kUdisksPartition, "Table") == diskPath)
                found.emplace_back(udisksUnsigned(object, kUdisksPartition, "Number").value_or(0), path);
        // Sorting by number first puts partition 2 before partition 10, which sorting by path
        // alone would reverse. A partition without a number counts as 0 and comes first.
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& [number, path] : found) out.push_back(std::move(path));
        return out;
    }

    bool hasFilesystemLocked(const std::string& path) const {
        auto it = objects.find(path);
        return it != objects.end() && it->second.count(kUdisksFilesystem) != 0;
    }

    bool isMountedLocked(const std::string& path) const {
        auto it = objects.find(path);
        return it != objects.end() && !udisksTexts(it->second, kUdisksFilesystem, "MountPoints").empty();
    }

    // Call this after changing an object, with mutex held. If no description can be made, the
    // earlier one stays, and interfacesRemoved() can still report it once the device has gone.
    void refreshLocked(const std::string& path) {
        auto it = objects.find(path);
        if (it == objects.end() || !it->second.count(kUdisksBlock)) return;
        if (auto d = describeUdisksBlock(objects, path, paths)) last[path] = std::move(*d);
    }

    // Runs a request on the bus thread: finds the objects it goes to, then sends each its
    // udisks2 call. The answer comes once, after the last reply.
    void issue(const DiskRequest& request, const DiskAnswer& answer) {
        std::vector<std::string> targets;
        // targetsOf() releases the mutex before anything is answered or sent. An answer is the
        // caller's code and may come back to describe(), which takes the mutex.
        if (auto refused = targetsOf(request, targets)) {
            if (answer) answer(refused);
            return;
        }
        const bool whole = (request.options & kDiskMountOptionWhole) != 0;  // same bit for unmount
        // Shared by the reply handlers of all targets, which outlive this call; the last handler
        // to go frees it.
        auto aggregate = std::make_shared<Aggregate>(targets.size(), answer, request.op == DiskOp::Unmount && whole);
        const UdisksMethodCall call = udisksMethodCall(request);
        // A mount that leaves the mode to the system is tried again read-only when udisks2
        // fails it (the kernel refuses to write a UDF revision it only reads, or a write-
        // protected device), as mount(8) does by itself.
        std::optional<UdisksMethodCall> readOnly;
        const auto& args = request.arguments;
        if (request.op == DiskOp::Mount && std::find(args.begin(), args.end(), "ro") == args.end() &&
            std::find(args.begin(), args.end(), "rw") == args.end()) {
            // Built from a copy, so the first try still goes out with the arguments as the caller
            // gave them.
            DiskRequest withRo = request;
            withRo.arguments.push_back("ro");
            readOnly = udisksMethodCall(withRo);
        }
        for (const std::string& target : targets) send(request.op, request.label, call, target, aggregate, readOnly);
    }

    // The objects a request goes to; or the dissenter that answers it at once, without asking.
    std::optional<Dissenter> targetsOf(const DiskRequest& request, std::vector<std::string>& targets) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string path = blockPathLocked(request.bsdName);
        if (path.empty()) return Dissenter{kDiskStatusNotFound, "no disk \"" + request.bsdName + "\""};
        const bool whole = (request.options & kDiskMountOptionWhole) != 0;  // same bit for unmount
        switch (request.op) {
        case DiskOp::Mount: return mountTargetsLocked(request.bsdName, path, whole, targets);
        case DiskOp::Unmount: return unmountTargetsLocked(request.bsdName, path, whole, targets);
        case DiskOp::Eject: return ejectTargetsLocked(request.bsdName, path, targets);
        case DiskOp::Rename: return volumeTargetLocked(request.bsdName, path, targets);
        case DiskOp::Claim: break;  // answered by the service itself, never here
        }
        return Dissenter{kDiskStatusUnsupported, std::string("unsupported request")};
    }

    // The volume itself, when it has a file system (mount, rename). Called with mutex held.
    std::optional<Dissenter> volumeTargetLocked(const std::string& name, const std::string& path,
                                                std::vector<std::string>& targets) const {
        if (!hasFilesystemLocked(path)) return Dissenter{kDiskStatusUnsupported, name + ": no file system"};
        targets.push_back(path);
        return std::nullopt;
    }

    // A mount goes to the volume; with the whole option to every volume of its disk (the disk
    // itself when it has no partitions). Called with mutex held.
    std::optional<Dissenter> mountTargetsLocked(const std::string& name, const std::string& path, bool whole,
                                                std::vector<std::string>& targets) const {
        if (!whole) return volumeTargetLocked(name, path, targets);
        const std::string disk = diskPathLocked(path);
        auto parts = partitionsLocked(disk);
        // A disk without a partition table may carry a file system directly, so it stands in for
        // its own volume. Partitions without a file system are skipped, and a request naming sdb1
        // with the whole option also mounts sdb2.
        if (parts.empty()) parts.push_back(disk);
        for (const std::string& p : parts)
            if (hasFilesystemLocked(p)) targets.push_back(p);
        if (targets.empty()) return Dissenter{kDiskStatusUnsupported, name + ": no volume to mount"};
        return std::nullopt;
    }

    // An unmount goes to the volume; with the whole option to the mounted volumes of its disk.
    // Nothing to unmount is the not-mounted dissenter. Called with mutex held.
    std::optional<Dissenter> unmountTargetsLocked(const std::string& name, const std::string& path, bool whole,
                                                  std::vector<std::string>& targets) const {
        if (whole) {
            const std::string disk = diskPathLocked(path);
            auto nodes = partitionsLocked(disk);
            // The disk itself is looked at too, since a file system can lie on the whole device.
            nodes.insert(nodes.begin(), disk);
            for (const std::string& n : nodes)
                if (hasFilesystemLocked(n) && isMountedLocked(n)) targets.push_back(n);
        } else if (hasFilesystemLocked(path)) {
            // Sent even when the copy shows no mount point: the copy may lag behind, so udisks2
            // decides whether the volume is mounted.
            targets.push_back(path);
        }
        if (targets.empty()) return Dissenter{kDiskStatusNotMounted, name + " is not mounted"};
        return std::nullopt;
    }

    // An eject goes to the block's drive. Called with mutex held.
    std::optional<Dissenter> ejectTargetsLocked(const std::string& name, const std::string& path,
                                                std::vector<std::string>& targets) const {
        // at() cannot throw here: blockPathLocked() found this path under the same lock. A drive
        // path of "/" is how udisks2 says that a block has no drive, as with loop devices.
        const auto drive = udisksText(objects.at(path), kUdisksBlock, "Drive");
        if (!drive || *drive == "/" || !objects.count(*drive))
            return Dissenter{kDiskStatusUnsupported, name + " has no drive to eject"};
        targets.push_back(*drive);
        return std::nullopt;
    }

    // Sends one target its call; the reply, or the loss of the connection, counts towards the
    // aggregate answer.
    // fallback: the call sent instead when this one fails with kDiskStatusError; the first
    // failure is the one answered when the fallback fails as well.
    void send(DiskOp op, const std::string& label, const UdisksMethodCall& call, const std::string& target,
              const std::shared_ptr<Aggregate>& aggregate, std::optional<UdisksMethodCall> fallback = std::nullopt) {
        // Everything but this is captured by value, as the references end with the call and the
        // reply may take minutes. Capturing this is possible because stop() joins the bus thread
        // before Impl goes.
        auto onReply = [this, aggregate, op, target, label, fallback](sd_bus_message* reply) {
            auto d = udisksReplyDissenter(op, reply);
            if (d && fallback && d->status == kDiskStatusError) {
                sendFallback(op, label, *fallback, target, aggregate, std::move(*d));
                return;
            }
            // The copy is updated before the answer goes out, so a caller that asks for the
            // description from its answer already sees the new mount point or label.
            if (!d) noteDone(op, target, label, reply);
            aggregate->done(std::move(d));
        };
        auto onLost = [aggregate] {
            aggregate->done(Dissenter{kDiskStatusError, std::string("connection to the bus of udisks2 lost")});
        };
        const int r = udisksCallAsync(bus, target, call, kCallTimeoutUsec, std::move(onReply), std::move(onLost),
                                      shuttingDown);
        // A call that could not be sent is counted here, or the aggregate would wait for a reply
        // that cannot come.
        if (r < 0) aggregate->done(Dissenter{kDiskStatusError, "cannot ask udisks2: " + busErrorText(r)});
    }

    // The second try of send(): answers its own success, or the first try's failure.
    void sendFallback(DiskOp op, const std::string& label, const UdisksMethodCall& call, const std::string& target,
                      const std::shared_ptr<Aggregate>& aggregate, Dissenter first) {
        auto onReply = [this, aggregate, op, target, label, first](sd_bus_message* reply) {
            if (udisksReplyDissenter(op, reply)) {
                // The first try's error is the one that explains why the requested mount failed;
                // the read-only try was not the caller's request.
                aggregate->done(first);
                return;
            }
            noteDone(op, target, label, reply);
            aggregate->done(std::nullopt);
        };
        auto onLost = [aggregate] {
            aggregate->done(Dissenter{kDiskStatusError, std::string("connection to the bus of udisks2 lost")});
        };
        const int r = udisksCallAsync(bus, target, call, kCallTimeoutUsec, std::move(onReply), std::move(onLost),
                                      shuttingDown);
        if (r < 0) aggregate->done(std::move(first));
    }

    // A request succeeded: the cache shows its effect at once, whether or not udisks2's own
    // property change came before its answer.
    void noteDone(DiskOp op, const std::string& target, const std::string& label, sd_bus_message* reply) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = objects.find(target);
        // The object may have been removed while the call was running; then there is nothing to
        // update.
        if (it == objects.end()) return;
        if (op == DiskOp::Mount) {
            const char* point = nullptr;
            // The reply to a mount carries the mount point as its text argument. The pointer
            // belongs to the message, so it is copied into the list.
            if (sdBus().sd_bus_message_read_basic(reply, 's', &point) > 0 && point && *point &&
                it->second.count(kUdisksFilesystem)) {
                auto& props = it->second[kUdisksFilesystem];
                auto mounts = udisksTexts(it->second, kUdisksFilesystem, "MountPoints");
                // If the property change arrived before the reply, the point is already listed and
                // must not appear twice.
                if (std::find(mounts.begin(), mounts.end(), point) == mounts.end()) {
                    mounts.insert(mounts.begin(), point);
                    props["MountPoints"] = std::move(mounts);
                }
            }
        } else if (op == DiskOp::Unmount) {
            if (it->second.count(kUdisksFilesystem))
                it->second[kUdisksFilesystem]["MountPoints"] = std::vector<std::string>{};
        } else if (op == DiskOp::Rename) {
            if (it->second.count(kUdisksBlock)) it->second[kUdisksBlock]["IdLabel"] = label;
        }
        refreshLocked(target);
    }

    static int onObjectManagerSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        if (sdBus().sd_bus_message_is_signal(m, kDBusObjectManager, "InterfacesAdded"))
            self->interfacesAdded(m);
        else if (sdBus().sd_bus_message_is_signal(m, kDBusObjectManager, "InterfacesRemoved"))
            self->interfacesRemoved(m);
        return 0;
    }

    void interfacesAdded(sd_bus_message* m) {
        const char* p = nullptr;
        if (sdBus().sd_bus_message_read_basic(m, 'o', &p) <= 0 || !p) return;
        UdisksInterfaces added;
        if (readUdisksInterfaces(m, added) < 0) return;
        // Copied because the pointer refers to the message's own memory.
        const std::string path = p;
        std::optional<DiskDescription> appeared;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!loaded) return;  // the next load lists it
            auto& object = objects[path];
            // udisks2 also sends this signal when an existing block gains an interface, such as a
            // file system after formatting. Only an object that was not a block before counts as a
            // new disk.
            const bool wasBlock = object.count(kUdisksBlock) != 0;
            for (auto& [iface, props] : added) object[iface] = std::move(props);
            if (object.count(kUdisksBlock)) {
                refreshLocked(path);
                auto l = last.find(path);
                if (!wasBlock && l != last.end()) appeared = l->second;
            }
        }
        // Called after the mutex is released: a listener may ask for the disk's description, and
        // locking this mutex a second time on the same thread would deadlock.
        if (appeared) owner.appeared(*appeared);
    }

    void interfacesRemoved(sd_bus_message* m) {
        const char* p = nullptr;
        if (sdBus().sd_bus_message_read_basic(m, 'o', &p) <= 0 || !p) return;
        std::vector<std::string> removed;
        if (readUdisksTexts(m, 's', removed) < 0) return;
        const std::string path = p;
        std::optional<DiskDescription> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = objects.find(path);
            if (it == objects.end()) return;
            const bool removesBlock = it->second.count(kUdisksBlock) &&
                                      std::find(removed.begin(), removed.end(), kUdisksBlock) != removed.end();
            if (removesBlock) {
                // The device is gone already: its last description is the one we kept.
                auto l = last.find(path);
                if (l != last.end())
                    gone = l->second;
                else
                    gone = describeUdisksBlock(objects, path, paths);
                last.erase(path);
            }
            // Erased after the description was taken, because describeUdisksBlock() needs the
            // interfaces that go away here. An object that keeps other interfaces stays in the
            // map.
            for (const std::string& iface : removed) it->second.erase(iface);
            if (it->second.empty())
                objects.erase(it);
            else if (!removesBlock)
                refreshLocked(path);
        }
        if (gone) owner.disappeared(*gone);
    }

    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        const char* p = sdBus().sd_bus_message_get_path(m);
        const char* iface = nullptr;
        if (!p || sdBus().sd_bus_message_read_basic(m, 's', &iface) <= 0 || !iface) return 0;
        UdisksProperties changed;
        std::vector<std::string> invalidated;
        if (readUdisksProperties(m, changed) < 0 || readUdisksTexts(m, 's', invalidated) < 0) return 0;
        std::lock_guard<std::mutex> lock(self->mutex);
        auto it = self->objects.find(p);
        // Changes to unknown objects or interfaces are dropped; a listing or an InterfacesAdded
        // signal brings them with their full set of properties.
        if (it == self->objects.end()) return 0;
        auto i = it->second.find(iface);
        if (i == it->second.end()) return 0;
        for (auto& [key, value] : changed) i->second[key] = std::move(value);
        // An invalidated property comes without its new value, so the old one is removed and not
        // shown as current.
        for (const std::string& key : invalidated) i->second.erase(key);
        self->refreshLocked(p);
        return 0;
    }
};

LinuxDiskArbitration::LinuxDiskArbitration(DeviceNodes& nodes, UserClients& userClients, LinuxPaths paths)
    : DiskArbitration(nodes, userClients) {
    // RootMounter acts on the real machine, so it is set up only when no other bus address was
    // given. Otherwise a process pointed at a private bus would mount real disks when that bus
    // fails.
    const bool systemBus = paths.diskBus.empty() && !std::getenv("ORLUNE_DISK_BUS_ADDRESS");
    if (systemBus && RootMounter::privileged()) m_root = std::make_unique<RootMounter>(paths);
    m_impl = std::make_unique<Impl>(*this, std::move(paths));
}

LinuxDiskArbitration::~LinuxDiskArbitration() {
    // Stopped first, because the bus thread calls back into this object through owner. Claims are
    // released once neither worker can still run.
    m_impl->stop();
    m_root.reset();  // waits for a mount or unmount in progress
    releaseAllClaims();
}

// Null means to go on with udisks2, whether or not it is loaded. Each call tries the load again,
// so requests move over to udisks2 as soon as it answers. Without a RootMounter the load is left
// to the caller.
RootMounter* LinuxDiskArbitration::withoutUdisks() {
    if (!m_root || m_impl->ensureLoaded()) return nullptr;
    return m_root.get();
}

std::optional<DiskDescription> LinuxDiskArbitration::describe(const std::string& bsdName) {
    if (RootMounter* root = withoutUdisks()) return root->describe(bsdName);
    if (!m_impl->ensureLoaded()) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const std::string path = m_impl->blockPathLocked(bsdName);
    if (path.empty()) return std::nullopt;
    // Described afresh, since the kept description is renewed only when this block's own object
    // changes, not when its drive's does. If that gives nothing, the kept one is returned.
    m_impl->refreshLocked(path);
    auto it = m_impl->last.find(path);
    if (it == m_impl->last.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> LinuxDiskArbitration::presentDisks() {
    if (RootMounter* root = withoutUdisks()) return root->presentDisks();
    std::vector<std::string> names;
    if (!m_impl->ensureLoaded()) return names;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (const auto& [path, object] : m_impl->objects) {
        if (!object.count(kUdisksBlock)) continue;
        std::string name = udisksBsdName(object);
        if (!name.empty()) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());  // "sdb" before "sdb1", "mmcblk0" before "mmcblk0p1"
    return names;
}

std::optional<std::string> LinuxDiskArbitration::nodePath(const std::string& bsdName) {
    if (RootMounter* root = withoutUdisks()) return root->nodePath(bsdName);
    if (!m_impl->ensureLoaded()) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const std::string path = m_impl->blockPathLocked(bsdName);
    if (path.empty()) return std::nullopt;
    return udisksText(m_impl->objects.at(path), kUdisksBlock, "Device");
}

void LinuxDiskArbitration::submit(const DiskRequest& request, DiskAnswer answer) {
    if (request.op == DiskOp::Claim) {
        // Answered on the caller's thread before submit() returns, and without needing udisks2.
        auto d = claimFor(request.bsdName, request.session);
        if (answer) answer(std::move(d));
        return;
    }
    if (RootMounter* root = withoutUdisks()) {
        root->submit(request, std::move(answer));
        return;
    }
    if (!m_impl->ensureLoaded()) {
        if (answer) answer(Dissenter{kDiskStatusError, "udisks2 is not available: " + m_impl->failureText()});
        return;
    }
    // The request is copied, as it outlives this call. From here on the answer comes on the bus
    // thread, where code that blocks would hold up other replies and signals.
    m_impl->post([impl = m_impl.get(), request, answer = std::move(answer)] { impl->issue(request, answer); });
}

} // namespace platform::linuxhost

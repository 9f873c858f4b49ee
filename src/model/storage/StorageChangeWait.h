#pragma once
// The storage objects' bounded waits: a look that is asked again whenever the device tree or
// the disk-arbitration service reports a change (an entry attached, a watched entry's property
// set, a disk appearing or going), until it answers or the bound on the process clock
// (platform::clock()) passes; then one last look. On the system clock the thread waits on a
// condition; on any other clock the remaining time is slept through that clock (a ManualClock
// at once), so nothing sleeps for real in tests. The subscriptions are made before the first
// look, so a change between a look and the wait still wakes it.
//
// One waiter per wait, on the waiting thread; notifications come through its own dispatcher,
// whose posted callbacks are never run (nothing of the product runs on a backend's thread).
#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/DiskArbitration.h"
#include "platform/Machine.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Whether a look answered: a non-empty text, a true value, a non-zero number, a set optional.
inline bool lookAnswered(const QString& s) { return !s.isEmpty(); }
template <typename T>
bool lookAnswered(const T& value) {
    return static_cast<bool>(value);
}

class StorageChangeWait final : public platform::Dispatcher {
public:
    // Subscribes to every attach in the tree and to the disks coming and going.
    StorageChangeWait() {
        m_treeChanges = platform::deviceTree().notifyFirstMatch(platform::EntryMatch{}, *this,
                                                                [](const platform::DeviceEntry&) {});
        try {
            m_disks = std::make_shared<Sink>(*this);
            platform::diskArbitration().addSink(m_disks);
        } catch (const std::exception&) {
            m_disks.reset();
        }
    }
    ~StorageChangeWait() override {
        if (m_disks) {
            platform::diskArbitration().removeSink(m_disks.get());
            m_disks->detach();
        }
        m_watched.clear();
        m_treeChanges.reset();
    }
    StorageChangeWait(const StorageChangeWait&) = delete;
    StorageChangeWait& operator=(const StorageChangeWait&) = delete;

    // Also wakes when a property of entry is set or removed, or entry goes.
    void watch(const platform::DeviceEntry& entry) {
        if (!entry) return;
        if (auto n = platform::deviceTree().notifyInterest(entry, *this,
                                                           [](const platform::DeviceEntry&, std::uint32_t) {}))
            m_watched.push_back(std::move(n));
    }

    // look() until it answers (lookAnswered), waiting between looks for a change,
    // at most bound in all; the last answer.
    template <typename Look>
    auto retry(std::chrono::nanoseconds bound, Look look) -> decltype(look()) {
        const auto deadline = platform::deadlineAfter(platform::clock().now(), bound);
        for (;;) {
            auto answer = look();
            if (lookAnswered(answer)) return answer;
            if (!waitForChange(deadline)) return look();
        }
    }

    // look() once; when it answers nothing, the same with a waiter watching watched (may be
    // null), within bound.
    template <typename Look>
    static auto until(std::chrono::nanoseconds bound, const platform::DeviceEntry& watched, Look look)
        -> decltype(look()) {
        if (auto answer = look(); lookAnswered(answer)) return answer;
        StorageChangeWait wait;
        wait.watch(watched);
        return wait.retry(bound, look);
    }

    // Dispatcher: a change was reported.
    void post(std::function<void()>) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_changes;
        }
        m_changed.notify_all();
    }

private:
    // Answers whether a change came before deadline.
    bool waitForChange(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const std::uint64_t seen = m_seen;
        const bool changed = platform::waitOnClock(m_changed, lock, deadline, [&] { return m_changes != seen; });
        m_seen = m_changes;
        return changed;
    }

    class Sink final : public platform::DiskEventSink {
    public:
        explicit Sink(StorageChangeWait& owner) : m_owner(&owner) {}
        void diskAppeared(const platform::DiskDescription&, platform::ServiceHandle) override { tell(); }
        void diskDisappeared(const platform::DiskDescription&, platform::ServiceHandle) override { tell(); }
        void detach() {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_owner = nullptr;
        }

    private:
        void tell() {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_owner) m_owner->post({});
        }
        std::mutex m_mutex;
        StorageChangeWait* m_owner;
    };

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_changes = 0;  // guarded by m_mutex
    std::uint64_t m_seen = 0;     // guarded by m_mutex
    std::unique_ptr<platform::Notification> m_treeChanges;
    std::vector<std::unique_ptr<platform::Notification>> m_watched;
    std::shared_ptr<Sink> m_disks;
};

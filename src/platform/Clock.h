#pragma once
// Clock and sleep seam. Every fixed wait of the product (retry sleeps, poll intervals,
// connect windows) goes through the process clock, so tests run them instantly.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time, for deadlines and time-outs.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Wall-clock time, for time stamps written to media.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    virtual void sleepFor(std::chrono::nanoseconds d) = 0;
    // Offset of local time from UTC at t, in seconds east of UTC, daylight saving included.
    // The system's zone (TZ) unless a clock fixes its own, so that time stamps written to
    // media are reproducible in tests.
    virtual long utcOffsetSeconds(std::chrono::system_clock::time_point t) const;
};

// The real clock.
class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void sleepFor(std::chrono::nanoseconds d) override;
};

// A clock for tests: sleeping advances time at once; the wall clock is set by the test.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{});
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void sleepFor(std::chrono::nanoseconds d) override;
    long utcOffsetSeconds(std::chrono::system_clock::time_point t) const override;
    void advance(std::chrono::nanoseconds d);
    void setWall(std::chrono::system_clock::time_point wall);
    // Fixes the zone offset (seconds east of UTC); until then the system's zone is used.
    void setUtcOffset(long secondsEast);
    // Total time slept through this clock.
    std::chrono::nanoseconds slept() const;
    int sleepCount() const;

private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now;
    std::chrono::system_clock::time_point m_wall;
    std::chrono::nanoseconds m_slept{0};
    bool m_fixedOffset = false;
    long m_offsetSeconds = 0;
    int m_sleeps = 0;
};

// The process clock; SystemClock until a test installs another. Not owning.
Clock& clock();
// Installs a clock (null restores the system clock); returns the previous one.
Clock* setClock(Clock* c);

// Installs a clock for the lifetime of the guard.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) : m_previous(setClock(&c)) {}
    ~ScopedClock() { setClock(m_previous); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* m_previous;
};

// Waits until pred() holds or the process clock reaches deadline; answers pred(). lock is held
// on entry and on return; whoever makes pred() true notifies cv under the lock. On the system
// clock this is a condition wait; on any other clock the remaining time is slept through that
// clock (a ManualClock: at once), then pred() is asked once more.
template <typename Pred>
bool waitOnClock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline, Pred pred) {
    for (;;) {
        if (pred()) return true;
        Clock& c = clock();
        const auto now = c.now();
        if (now >= deadline) return pred();
        const auto remaining = deadline - now;
        if (dynamic_cast<SystemClock*>(&c)) {
            cv.wait_for(lock, remaining);
        } else {
            lock.unlock();
            c.sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
            lock.lock();
        }
    }
}

// now + timeout, saturated instead of overflowing for huge time-outs.
inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                           std::chrono::nanoseconds timeout) {
    using TP = std::chrono::steady_clock::time_point;
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    const auto room = TP::max() - now;
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= timeout) return TP::max();
    return now + std::chrono::duration_cast<TP::duration>(timeout);
}

} // namespace platform

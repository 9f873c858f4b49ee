/*
 * Supplies monotonic time, wall time, sleeping and the local zone offset, either from the system
 * or from a hand-driven clock whose state sits behind one mutex. Callers reach the current clock
 * through a process-wide pointer that setClock swaps and that stays non-null, since null is
 * replaced by the system clock.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace platform {

long Clock::utcOffsetSeconds(std::chrono::system_clock::time_point t) const {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    // A time that cannot be converted counts as UTC.
    if (!::localtime_r(&secs, &local)) return 0;
    return local.tm_gmtoff;
}

std::chrono::steady_clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

void SystemClock::sleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

ManualClock::ManualClock(std::chrono::system_clock::time_point wall) : m_now(), m_wall(wall) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wall;
}

void ManualClock::sleepFor(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A zero or negative sleep moves no time but still adds to the count.
    if (d.count() > 0) {
        m_now += d;
        m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        m_slept += d;
    }
    ++m_sleeps;
}

long ManualClock::utcOffsetSeconds(std::chrono::system_clock::time_point t) const {
    {
        // The lock ends with this block, so the system zone lookup runs without it.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fixedOffset) return m_offsetSeconds;
    }
    return Clock::utcOffsetSeconds(t);
}

void ManualClock::setUtcOffset(long secondsEast) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fixedOffset = true;
    m_offsetSeconds = secondsEast;
}

// Unlike sleepFor, this leaves the slept total and the count alone, and a negative step moves both
// times back.
void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += d;
    m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Monotonic time stays put, so deadlines taken from now() do not shift.
void ManualClock::setWall(std::chrono::system_clock::time_point wall) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wall = wall;
}

std::chrono::nanoseconds ManualClock::slept() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slept;
}

int ManualClock::sleepCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
}

namespace {
SystemClock g_systemClock;
std::atomic<Clock*> g_clock{&g_systemClock};
} // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

// Passing the returned pointer back restores the earlier clock, which is how ScopedClock nests.
Clock* setClock(Clock* c) {
    Clock* previous = g_clock.exchange(c ? c : &g_systemClock, std::memory_order_acq_rel);
    return previous;
}

} // namespace platform

/*
 * Serialises engine operations with one process-wide mutex and a per-thread flag: the outermost
 * guard on a thread locks and later unlocks, while nested guards see the flag and do neither.
 */
#include "engine/base/EngineLock.h"

#include <atomic>
#include <mutex>

namespace kivutill {

namespace {

std::mutex& engineMutex() {
    static std::mutex m;
    return m;
}

thread_local bool t_held = false;

std::atomic<EngineLock::WaitObserver> g_waitObserver{nullptr};

} // namespace

EngineLock::EngineLock() : m_owner(!t_held) {
    if (m_owner) {
        std::mutex& mutex = engineMutex();
        // Trying first means the observer runs only when the lock is really contended.
        if (!mutex.try_lock()) {
            if (const WaitObserver observe = g_waitObserver.load(std::memory_order_acquire)) observe();
            mutex.lock();
        }
        t_held = true;
    }
}

EngineLock::~EngineLock() {
    if (m_owner) {
        t_held = false;
        engineMutex().unlock();
    }
}

bool EngineLock::heldByThisThread() { return t_held; }

EngineLock::WaitObserver EngineLock::setWaitObserverForTesting(WaitObserver observer) noexcept {
    return g_waitObserver.exchange(observer, std::memory_order_acq_rel);
}

} // namespace kivutill

/*
 * The constructor reads the cancel count before it waits for the operation lock and compares it
 * afterwards: 5 before and 6 after leaves the flag raised. The monitor is released during the
 * wait, so cancels can still be counted.
 */
#include "model/base/OperationLock.h"

OperationLock::OperationLock(std::mutex& monitor, std::recursive_mutex& lock, std::atomic<bool>& cancel,
                             CancelState& state)
    : m_monitor(monitor), m_state(state) {
    std::uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> held(m_monitor);
        seen = m_state.cancels;
        ++m_state.starting;
    }
    m_lock = std::unique_lock<std::recursive_mutex>(lock);
    std::lock_guard<std::mutex> held(m_monitor);
    --m_state.starting;
    if (m_state.depth++ == 0 && m_state.cancels == seen) cancel.store(false);
}

OperationLock::~OperationLock() {
    // This body runs before m_lock is destroyed, so the depth drops while the operation lock is
    // still held.
    std::lock_guard<std::mutex> held(m_monitor);
    --m_state.depth;
}

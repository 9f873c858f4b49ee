#pragma once
// The start of a format or firmware update under the lock-and-cancel protocol its object keeps
// (DeviceAbstract, StorageFormatControl): the object's monitor, its whole-operation lock, its
// cancel flag, and the count of cancels it has had.
//
// An operation holds an OperationLock for its whole length. A cancel that comes from the moment
// the operation is entered on (while it still waits for the lock included) cancels it; one that
// came before it was entered is left behind: the flag is cleared as the operation gets the lock
// unless a cancel came meanwhile. (Clearing the flag once the lock is held, as a plain start
// would, loses the cancel that comes while the operation waits for the lock, or just before it
// takes it.) A nested hold of the same lock (an operation calling another) leaves the flag alone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct CancelState {
    std::uint64_t cancels = 0;    // cancels so far
    std::size_t starting = 0;     // operations entered, not yet holding the lock
    std::size_t depth = 0;        // holds of the lock by the running operation
};

class OperationLock {
public:
    OperationLock(std::mutex& monitor, std::recursive_mutex& lock, std::atomic<bool>& cancel, CancelState& state);
    ~OperationLock();
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    // A cancel: counts it and raises the flag; the caller holds the monitor.
    static void cancelled(std::atomic<bool>& cancel, CancelState& state) {
        ++state.cancels;
        cancel.store(true);
    }

private:
    std::mutex& m_monitor;
    CancelState& m_state;
    std::unique_lock<std::recursive_mutex> m_lock;
};

#pragma once
// One engine operation at a time per process. The progress relays, the log sink and the
// layout's identifiers and volume label are process-wide, so two operations running at once
// (a card format and a storage format on their worker threads) would feed each other's
// progress answers and labels. Every public operation of the facade and of the formatter
// holds this lock for its whole run.
//
// The lock is taken once per operation: a guard made on a thread that already holds it (the
// facade calling the formatter) passes through. Guards are made and destroyed on the same
// thread, in nesting order.
namespace kivutill {

class EngineLock {
public:
    EngineLock();
    ~EngineLock();
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

    // Whether the calling thread holds the lock.
    static bool heldByThisThread();

    // Test seam: observer is called on a thread that is about to wait for the lock another
    // thread holds, just before it waits (null: none), so that a test can tell a waiting
    // operation from one that has not yet come to the lock. Answers the previous observer.
    using WaitObserver = void (*)();
    static WaitObserver setWaitObserverForTesting(WaitObserver observer) noexcept;

private:
    bool m_owner;
};

} // namespace kivutill

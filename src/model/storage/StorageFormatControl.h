#pragma once
// The format control a storage disk and a storage volume share: the delegate that receives a
// format's progress and result, the cancel flag, the lock a format holds for its whole length,
// the running engine format's callback, and the runner of its tool steps.
//
// Threads: a format runs on a worker thread holding lockObject() (beginFormat: a cancel that
// comes once the format is entered, while it waits for the lock included, cancels it; see
// OperationLock.h); Cancel() may be called from any thread: it sets the flag (and the running
// engine format's) under the monitor, then takes and releases lockObject(), so it returns only
// once a running format has ended.
#include "model/base/OperationLock.h"
#include "model/storage/StorageFormatDelegate.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

class FormatProcessCallback;
class StorageFormatRunner;

class StorageFormatControl {
public:
    virtual ~StorageFormatControl() = default;
    StorageFormatControl(const StorageFormatControl&) = delete;
    StorageFormatControl& operator=(const StorageFormatControl&) = delete;

    // The delegate is not owned; progress and the result go to it (if any) on the format's
    // thread.
    void SetDelegate(StorageFormatDelegate* delegate);
    StorageFormatDelegate* delegate() const;
    void NotifyProgress(int percent);
    void SendFinishCondition(int result);
    void Cancel();
    bool IsCanceled() const { return m_isCancel.load(); }
    // Formats entered and still waiting for the lock.
    std::size_t formatsStarting() const;
    // The tool steps a format runs; the machine's runner unless a test installs another.
    void setFormatRunner(std::shared_ptr<StorageFormatRunner> runner);

protected:
    StorageFormatControl() = default;

    // For the format itself.
    std::recursive_mutex& lockObject() { return m_lockObject; }
    std::mutex& monitor() const { return m_monitor; }
    const std::atomic<bool>& cancelFlag() const { return m_isCancel; }
    // A format's start and its hold on lockObject(), for its whole length.
    OperationLock beginFormat() { return OperationLock(m_monitor, m_lockObject, m_isCancel, m_cancelState); }
    // The slot Cancel reaches the running engine format's callback through; set and cleared
    // under monitor().
    FormatProcessCallback*& formatUtility() { return m_formatUtility; }
    std::shared_ptr<StorageFormatRunner> formatRunner() const { return m_formatRunner; }

private:
    mutable std::mutex m_monitor;  // the delegate, the cancel flags, m_formatUtility
    StorageFormatDelegate* m_delegate = nullptr;
    std::atomic<bool> m_isCancel{false};
    CancelState m_cancelState;  // under m_monitor
    std::recursive_mutex m_lockObject;
    FormatProcessCallback* m_formatUtility = nullptr;  // not owned
    std::shared_ptr<StorageFormatRunner> m_formatRunner;
};

#pragma once
// The format control a storage disk and a storage volume share: the delegate that receives a
// format's progress and result, the cancel flag, the lock a format holds for its whole length,
// the running engine format's callback, and the runner of its tool steps.
//
// Threads: a format runs on a worker thread holding lockObject(); Cancel() may be called from
// any thread: it sets the flag (and the running engine format's) under the monitor, then takes
// and releases lockObject(), so it returns only once a running format has ended.
#include "model/storage/StorageFormatDelegate.h"

#include <atomic>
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
    // The tool steps a format runs; the machine's runner unless a test installs another.
    void setFormatRunner(std::shared_ptr<StorageFormatRunner> runner);

protected:
    StorageFormatControl() = default;

    // For the format itself.
    std::recursive_mutex& lockObject() { return m_lockObject; }
    std::mutex& monitor() const { return m_monitor; }
    const std::atomic<bool>& cancelFlag() const { return m_isCancel; }
    // Clears the cancel flag under the monitor (a format's start).
    void clearCancel();
    // The slot Cancel reaches the running engine format's callback through; set and cleared
    // under monitor().
    FormatProcessCallback*& formatUtility() { return m_formatUtility; }
    std::shared_ptr<StorageFormatRunner> formatRunner() const { return m_formatRunner; }

private:
    mutable std::mutex m_monitor;  // the delegate, the cancel flags, m_formatUtility
    StorageFormatDelegate* m_delegate = nullptr;
    std::atomic<bool> m_isCancel{false};
    std::recursive_mutex m_lockObject;
    FormatProcessCallback* m_formatUtility = nullptr;  // not owned
    std::shared_ptr<StorageFormatRunner> m_formatRunner;
};

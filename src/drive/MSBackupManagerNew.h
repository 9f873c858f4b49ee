#pragma once
// Copies one source folder tree to several destination folders at once. Every source file is
// read once, in 1 MiB chunks, and each chunk is handed to one serial queue per destination, so
// the destinations are written in parallel while the source is read in sequence. With
// verification on, the MD5 digest of every source file is taken during the copy; afterwards each
// destination is read back from the medium (its cached pages dropped) and compared.
//
// Results: 0 cancelled (what the backup made in the destinations is removed), 1 every
// destination succeeded, 2 at least one destination failed, 3 the backup failed (the
// destinations are kept, less any file whose copy is incomplete).
//
// What a backup never does: follow a symbolic link (one in the source is copied as a link, one
// in a destination fails that destination), overwrite or remove an entry it did not make, or
// write anything when a destination is the source folder, lies inside it or holds it (judged by
// device and inode, not by the paths' spelling): that backup fails before it starts. A
// cancelled backup removes the files, links and folders it made and nothing else. Every
// failure is explained to the delegate in words.
//
// Threads and lifetime: the manager is shared (make it with initWithSourceDirectory). The
// backup runs on a thread of its own, which keeps the manager alive until it ends, whoever
// releases it first. Progress increments and the result are posted to the dispatcher given to
// backupWithDelegate, never waited for; that dispatcher must outlive the backup thread. The
// failure question (backupMgrBackupFailed) is asked synchronously on a destination queue's
// thread while the manager's lock is held: the delegate must answer from what it has at hand
// and must not wait for the dispatcher's thread, which would deadlock.
#include "drive/MSBackupOperationQueue.h"
#include "drive/MSFileOps.h"
#include "drive/MSObject.h"

#include "platform/Dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HXB {

class MSBackupManagerNew;

// The receiver of a backup's reports (the backup window's controller).
class MSBackupManagerNewDelegate {
public:
    virtual ~MSBackupManagerNewDelegate() = default;
    // A progress increment in percent, on the dispatcher's thread: the copy's increments add
    // up to exactly 100 over all destinations, the verification's to another 100.
    virtual void backupMgrIncrementBy(MSBackupManagerNew& manager, double increment) = 0;
    // The destination queue whose target folder is targetPath has failed. Asked on that
    // queue's thread, under the manager's lock (see above: never block on the dispatcher's
    // thread). true fails the whole backup (result 3); false lets the other destinations go on.
    virtual bool backupMgrBackupFailed(MSBackupManagerNew& manager, const std::string& targetPath) = 0;
    // The result (0 to 3), once, on the dispatcher's thread, after every increment.
    virtual void backupMgrBackupResult(MSBackupManagerNew& manager, long result) = 0;
    // Why the backup (targetPath empty) or the destination targetPath failed, as "path: cause"
    // ("/m/d/CLIP/C0001.MP4: no space left on device"). On the dispatcher's thread, before the
    // result; once for each failure found. Optional.
    virtual void backupMgrFailureReason(MSBackupManagerNew& /*manager*/, const std::string& /*targetPath*/,
                                        const std::string& /*reason*/) {}
};

class MSBackupManagerNew : public MSObject,
                           public MSBackupOperationQueueDelegate,
                           public std::enable_shared_from_this<MSBackupManagerNew> {
    struct Passkey {};

public:
    enum : long { kResultCancelled = 0, kResultSuccess = 1, kResultDestinationFailed = 2, kResultFailed = 3 };
    static constexpr std::size_t kChunkBytes = 1048576;

    // Keeps copies of the paths and the verify flag; nothing runs yet. fileOps must outlive
    // the backup thread.
    static std::shared_ptr<MSBackupManagerNew> initWithSourceDirectory(
        const std::string& sourceDirectory, const std::vector<std::string>& destinationDirectoryArray,
        bool verifyMode, MSFileOps& fileOps = DefaultFileOps());

    MSBackupManagerNew(Passkey, const std::string& sourceDirectory,
                       const std::vector<std::string>& destinationDirectoryArray, bool verifyMode,
                       MSFileOps& fileOps);
    ~MSBackupManagerNew() override;
    MSBackupManagerNew(const MSBackupManagerNew&) = delete;
    MSBackupManagerNew& operator=(const MSBackupManagerNew&) = delete;

    // Keeps the delegate and starts the backup on a thread of its own; returns at once, true
    // when the backup started (and so will report a result). Does nothing (logs, false) while a
    // backup of this manager runs or when the thread cannot start.
    // A manager cancelled before ends at once with 0: only the initialiser clears the cancel.
    bool backupWithDelegate(std::shared_ptr<MSBackupManagerNewDelegate> delegate, platform::Dispatcher& dispatcher);
    // Requests the end with result 0; the backup thread drains the queues, removes what the
    // backup made in the destinations and reports 0. Once the result is decided it does nothing.
    void cancel();

    const std::string& sourceDirectory() const { return m_sourceDirectory; }
    const std::vector<std::string>& destinationDirectoryArray() const { return m_destinationDirectoryArray; }

    // Queue delegate: called on the queues' threads.
    void backupOperationQueueFailedOperation(MSBackupOperationQueue& queue, MSBackupOperation& operation) override;
    void backupOperationQueueFinishedOperation(MSBackupOperationQueue& queue, MSBackupOperation& operation) override;
    void verifyFinishedOneFileAt(MSBackupOperationQueue& queue) override;

    // The total size of the regular files below path (every entry, links not followed).
    static std::uint64_t calcFileSiz(MSFileOps& fileOps, const std::string& path);

private:
    using Queues = std::vector<std::shared_ptr<MSBackupOperationQueue>>;

    void startBackupProcess();
    MSSourceHash backupTo(const Queues& queues);
    void verifyAt(const Queues& queues, const MSSourceHash& sourceHash);
    // Removes what the queues made in their destinations (they are idle).
    void deleteDestination(const Queues& queues);
    // Why the source side failed the backup: sets the failure and tells the delegate.
    void failSource(const std::string& reason);
    void postFailureReason(const std::string& targetPath, const std::string& reason);
    void finishWithResult(long result);
    // Adds done (bytes written, or entries verified) to the phase's count and posts the
    // increment of the percentage; finishing posts what is left up to 100.
    void sendProgress(std::uint64_t done, bool verifying);
    void finishProgress(bool verifying);

    const std::string m_sourceDirectory;
    const std::vector<std::string> m_destinationDirectoryArray;
    MSFileOps& m_fileOps;
    std::atomic<bool> m_isCanceled{false};
    const bool m_isVerifyNeed;
    std::shared_ptr<MSBackupManagerNewDelegate> m_delegate;
    platform::Dispatcher* m_dispatcher = nullptr;
    std::uint64_t m_totalFileSize = 0;
    std::uint64_t m_verifyTotalFileCount = 0;
    std::atomic<bool> m_isCopyFinished{false};
    std::atomic<bool> m_isFailure{false};
    bool m_isFinished = false;  // the result is decided; under m_finishLock with cancel's check
    std::mutex m_finishLock;
    std::mutex m_lock;  // the failure question and the setting of m_isFailure

    // The running backup's queues, woken when a cancel or a failure must end a wait.
    std::mutex m_queuesLock;
    Queues m_queues;
    void wakeQueues();

    // Progress bookkeeping (in bytes and entries, so the percent sums end exactly at 100).
    std::mutex m_progressLock;
    struct PhaseProgress {
        std::uint64_t done = 0;
        std::uint64_t sent = 0;  // in 2^-20 percent, so that the increments add up exactly
    };
    PhaseProgress m_copyProgress;
    PhaseProgress m_verifyProgress;

    std::thread m_thread;
    std::mutex m_threadLock;
};

}  // namespace HXB

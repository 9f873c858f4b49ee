#pragma once
// The destination side of the multi-destination backup: one serial queue per destination folder
// (one worker thread, one operation at a time) and the operations it runs: create a folder, open
// a file, write a chunk, close the file (flushed to the medium, attributes applied) and verify.
//
// A queue's operations share its destination descriptor `destFd`, which is safe because they
// never overlap. An operation that fails marks its queue failed and tells the queue's delegate;
// the queue's later create, open and write operations then do nothing (a close still closes an
// open file). Waiting is on condition variables: a producer waits until the queue holds few
// enough operations, or until it has none.
#include "drive/MSFileOps.h"
#include "drive/MSObject.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace HXB {

class MSBackupOperation;
class MSBackupOperationQueue;

// Digests by path relative to the source folder: 16 bytes of MD5 for a file, empty for a folder.
using MSSourceHash = std::map<std::string, std::vector<std::uint8_t>>;

// The times and permission bits applied to a closed destination file.
struct MSFileAttributes {
    struct timespec accessTime {};
    struct timespec modificationTime {};
    mode_t mode = 0;  // permission bits (07777)
};

class MSBackupOperationQueueDelegate {
public:
    virtual ~MSBackupOperationQueueDelegate() = default;
    // On the queue's thread, when one of its operations has just failed.
    virtual void backupOperationQueueFailedOperation(MSBackupOperationQueue& queue, MSBackupOperation& operation) = 0;
    // On the queue's thread, after each operation (also a cancelled or failed one).
    virtual void backupOperationQueueFinishedOperation(MSBackupOperationQueue& queue, MSBackupOperation& operation) = 0;
    // On the queue's thread, after each entry its verification found equal to the source.
    virtual void verifyFinishedOneFileAt(MSBackupOperationQueue& queue) = 0;
};

class MSBackupOperation : public MSObject {
public:
    bool isFailure() const { return m_isFailure.load(); }
    bool isCancelled() const { return m_isCancelled.load(); }
    void cancel() { m_isCancelled.store(true); }
    // The queue running the operation (null when it does not run).
    MSBackupOperationQueue* queue() const { return m_queue; }

protected:
    friend class MSBackupOperationQueue;
    virtual void main() = 0;
    // Marks the operation failed: the queue sets its failure and tells its delegate.
    void setIsFailure();
    MSFileOps& fileOps() const;

private:
    std::atomic<bool> m_isFailure{false};
    std::atomic<bool> m_isCancelled{false};
    MSBackupOperationQueue* m_queue = nullptr;
};

// Creates target/relativePath with every missing folder above it, permissions 0777.
class MSCreateFolderOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSCreateFolderOperation> operationWithFileName(const std::string& relativePath);

private:
    void main() override;
    std::string m_fileName;
};

// Opens target/relativePath write-only, created and truncated, permissions mode & 0777.
class MSOpenOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSOpenOperation> operationWithFileName(const std::string& relativePath, mode_t mode);

private:
    void main() override;
    std::string m_fileName;
    mode_t m_mode = 0;
};

// Writes its own copy of one chunk to the queue's open file, all of it.
class MSWriteOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSWriteOperation> operationWithData(const void* data, std::int64_t size);
    std::int64_t wroteBytes() const { return m_wroteBytes; }
    std::int64_t size() const { return m_size; }

private:
    void main() override;
    std::vector<std::uint8_t> m_data;
    std::int64_t m_size = 0;
    std::int64_t m_wroteBytes = 0;
};

// Flushes and closes the queue's open file; then applies the attributes when given.
class MSCloseOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSCloseOperation> operationWithFileName(const std::string& relativePath,
                                                                   std::optional<MSFileAttributes> attributes);

private:
    void main() override;
    std::string m_fileName;
    std::optional<MSFileAttributes> m_attributes;
};

// Reads every entry of the source hash back from the destination and compares digests.
class MSVerifyOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSVerifyOperation> operationWithSourceHash(std::shared_ptr<const MSSourceHash> sourceHash);

private:
    void main() override;
    // The digest of target/relativePath, read past the page cache; empty when it cannot be read
    // as a file (a folder) or a read fails.
    std::vector<std::uint8_t> hashValueOf(const std::string& path);
    std::shared_ptr<const MSSourceHash> m_sourceHash;
};

class MSBackupOperationQueue : public MSObject {
public:
    // A queue for the destination folder targetPath; its thread starts with it.
    static std::shared_ptr<MSBackupOperationQueue> queueWithTargetPath(const std::string& targetPath,
                                                                       MSBackupOperationQueueDelegate* delegate,
                                                                       MSFileOps& fileOps);
    MSBackupOperationQueue(const std::string& targetPath, MSBackupOperationQueueDelegate* delegate, MSFileOps& fileOps);
    // Cancels what is queued and ends the thread after the running operation.
    ~MSBackupOperationQueue() override;
    MSBackupOperationQueue(const MSBackupOperationQueue&) = delete;
    MSBackupOperationQueue& operator=(const MSBackupOperationQueue&) = delete;

    void addOperation(std::shared_ptr<MSBackupOperation> operation);
    // Operations queued or running.
    std::size_t operationCount() const;
    // Blocks until the queue holds at most count operations (queued or running).
    void waitUntilOperationCountAtMost(std::size_t count);
    void waitUntilAllOperationsAreFinished();
    // The same, but returns false as soon as stop() answers true; stop() is asked again after
    // each operation and after each wake().
    bool waitUntilAllOperationsAreFinished(const std::function<bool()>& stop);
    // Makes a waiter ask its stop condition again.
    void wake();
    // Cancels the queued and the running operations; cancelled operations that have not started
    // do no work, but still finish (the delegate hears of them).
    void cancelAllOperations();

    void increaseVerifiedCount();

    const std::string& targetPath() const { return m_targetPath; }
    bool failure() const { return m_failure.load(); }
    std::int64_t verifiedCount() const { return m_verifiedCount.load(); }
    int destFd = -1;  // used by the queue's operations only, one at a time
    MSFileOps& fileOps() const { return m_fileOps; }

private:
    friend class MSBackupOperation;
    void run();
    void operationFailed(MSBackupOperation& operation);

    const std::string m_targetPath;
    MSBackupOperationQueueDelegate* const m_delegate;
    MSFileOps& m_fileOps;
    std::atomic<bool> m_failure{false};
    std::atomic<std::int64_t> m_verifiedCount{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // an operation was added or finished, or the end asked
    std::deque<std::shared_ptr<MSBackupOperation>> m_operations;  // the running one first
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace HXB

#pragma once
// The destination side of the multi-destination backup: one serial queue per destination folder
// (one worker thread, one operation at a time) and the operations it runs: create a folder, open
// a file, write a chunk, close the file (flushed to the medium, attributes applied), make a
// symbolic link and verify.
//
// A queue's operations share its destination descriptor `destFd`, which is safe because they
// never overlap. An operation that fails marks its queue failed and tells the queue's delegate;
// the queue's later create, open, link and write operations then do nothing (a close still
// closes an open file). Waiting is on condition variables: a producer waits until the queue
// holds few enough operations, or until it has none.
//
// Everything below the destination folder is made relative to an open descriptor of that
// folder: folders are opened one level at a time without following links, files are created
// exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) and their attributes are set through their own
// descriptor. A symbolic link found in the destination is never followed and an entry that
// exists already is never overwritten: either fails the destination. The queue records what it
// made (with each entry's device and inode), so that removeCreated takes away this run's work
// and nothing else, and a file whose data did not reach the medium whole (a failed write, flush
// or close, or a copy cut short by a cancel or a failure) is removed at once.
//
// Closing is pipelined: a close starts the file's write-back and hands the descriptor to the
// queue's flusher thread, which flushes it (fdatasync), applies the attributes and closes it
// while the queue goes on with the next file. Every file is still on the medium before it is
// closed, and a queue counts as finished only once its flusher has nothing left; a flush,
// close or attribute error fails the destination as before. Flushing on its own thread lets
// the file system commit the flushes of many small files together instead of one by one.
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

// One chunk read from the source, shared read-only by every destination's write operation and
// the source's digest.
struct MSDataChunk {
    explicit MSDataChunk(std::size_t bytesCapacity) : bytes(new std::uint8_t[bytesCapacity]), capacity(bytesCapacity) {}
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;  // the bytes of `bytes` that hold data
};

// Digests by path relative to the source folder: 16 bytes of MD5 for a file, empty for a folder.
using MSSourceHash = std::map<std::string, std::vector<std::uint8_t>>;

// "path: cause" for a failure report: the cause is the errno's text, starting in lower case.
std::string MSBackupErrorText(const std::string& path, int error);

// The times and permission bits applied to a closed destination file.
struct MSFileAttributes {
    struct timespec accessTime {};
    struct timespec modificationTime {};
    mode_t mode = 0;  // permission bits (07777)
};

class MSBackupOperationQueueDelegate {
public:
    virtual ~MSBackupOperationQueueDelegate() = default;
    // On the queue's thread (or its flusher thread, for a close), when one of its operations
    // has just failed.
    virtual void backupOperationQueueFailedOperation(MSBackupOperationQueue& queue, MSBackupOperation& operation) = 0;
    // On the queue's thread, after each operation (also a cancelled or failed one).
    virtual void backupOperationQueueFinishedOperation(MSBackupOperationQueue& queue, MSBackupOperation& operation) = 0;
    // On the queue's thread, after each entry its verification found equal to the source.
    virtual void verifyFinishedOneFileAt(MSBackupOperationQueue& queue) = 0;
};

class MSBackupOperation : public MSObject {
public:
    bool isFailure() const { return m_isFailure.load(); }
    // Why the operation failed ("path: cause"); read after isFailure turned true, on the thread
    // that reported it.
    const std::string& failureReason() const { return m_failureReason; }
    bool isCancelled() const { return m_isCancelled.load(); }
    void cancel() { m_isCancelled.store(true); }
    // The queue running the operation (null when it does not run).
    MSBackupOperationQueue* queue() const { return m_queue; }

protected:
    friend class MSBackupOperationQueue;
    virtual void main() = 0;
    // Marks the operation failed for reason: the queue sets its failure and tells its delegate.
    void setIsFailure(std::string reason);
    MSFileOps& fileOps() const;
    // The open folder that holds relativePath within the destination, with the entry's own name
    // in name; -1 after marking the operation failed when it cannot be opened.
    int parentFolderOrFail(const std::string& relativePath, std::string& name);

private:
    std::string m_failureReason;
    std::atomic<bool> m_isFailure{false};
    std::atomic<bool> m_isCancelled{false};
    MSBackupOperationQueue* m_queue = nullptr;
};

// Creates target/relativePath, permissions 0777; an empty relative path makes the destination
// folder itself, with every missing folder above it, and opens it. A folder that exists already
// is used as it is (and is never removed by this run); anything else there fails.
class MSCreateFolderOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSCreateFolderOperation> operationWithFileName(const std::string& relativePath);

private:
    void main() override;
    std::string m_fileName;
};

// Creates target/relativePath write-only, permissions mode & 0777; it must not exist.
class MSOpenOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSOpenOperation> operationWithFileName(const std::string& relativePath, mode_t mode);

private:
    void main() override;
    std::string m_fileName;
    mode_t m_mode = 0;
};

// Writes one chunk to the queue's open file, all of it.
class MSWriteOperation final : public MSBackupOperation {
public:
    // Writes the chunk's bytes, shared with whoever else holds the chunk (never changed).
    static std::shared_ptr<MSWriteOperation> operationWithData(std::shared_ptr<const MSDataChunk> chunk);
    std::int64_t wroteBytes() const { return m_wroteBytes; }
    std::int64_t size() const { return m_size; }

private:
    void main() override;
    std::shared_ptr<const MSDataChunk> m_chunk;
    std::int64_t m_size = 0;
    std::int64_t m_wroteBytes = 0;
};

// Flushes and closes the queue's open file, then applies the attributes when given: on the
// queue's flusher thread, after the close operation itself has finished.
class MSCloseOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSCloseOperation> operationWithFileName(const std::string& relativePath,
                                                                   std::optional<MSFileAttributes> attributes);

private:
    void main() override;
    std::string m_fileName;
    std::optional<MSFileAttributes> m_attributes;
};

// Makes target/relativePath a symbolic link holding linkTarget (the link's own text, never
// resolved), with the given access and modification times; it must not exist.
class MSCreateLinkOperation final : public MSBackupOperation {
public:
    static std::shared_ptr<MSCreateLinkOperation> operationWithFileName(const std::string& relativePath,
                                                                        const std::string& linkTarget,
                                                                        const struct timespec times[2]);

private:
    void main() override;
    std::string m_fileName;
    std::string m_linkTarget;
    struct timespec m_times[2] {};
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
    // The read buffer, aligned for O_DIRECT and kept for every file the operation reads.
    struct AlignedPiece {
        static constexpr std::size_t kAlignment = 4096;
        std::uint8_t* bytes = nullptr;
        static std::unique_ptr<AlignedPiece> make();
        ~AlignedPiece();
    };
    std::unique_ptr<AlignedPiece> m_piece;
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

    // Removes what this queue made in the destination, the innermost first: files, links and
    // folders it created (a folder only when empty), the destination folder and the folders
    // above it when this run made them. An entry whose device and inode are no longer the ones
    // made is left alone. Call once the queue is idle (every operation finished).
    void removeCreated();

    const std::string& targetPath() const { return m_targetPath; }
    bool failure() const { return m_failure.load(); }
    std::int64_t verifiedCount() const { return m_verifiedCount.load(); }
    int destFd = -1;  // used by the queue's operations only, one at a time
    MSFileOps& fileOps() const { return m_fileOps; }

    // Files a queue may have handed to its flusher and not yet seen closed; a close waits while
    // this many are outstanding.
    static constexpr std::size_t kMaxFlushingFiles = 64;

private:
    friend class MSBackupOperation;
    friend class MSCreateFolderOperation;
    friend class MSOpenOperation;
    friend class MSWriteOperation;
    friend class MSCloseOperation;
    friend class MSCreateLinkOperation;
    friend class MSVerifyOperation;

    // An entry this run made below the destination folder (or, for the folders above it, the
    // path as given), known by its device and inode.
    struct Made {
        std::string relativePath;
        dev_t device = 0;
        ino_t inode = 0;
        bool folder = false;
    };

    // A written file on its way to the medium: flushed, given its attributes, then closed.
    struct FlushItem {
        int fd = -1;
        Made made;
        std::optional<MSFileAttributes> attributes;
        std::shared_ptr<MSBackupOperation> operation;  // the close that handed it over
    };

    // Queue thread: makes the destination folder (and the missing folders above it) and opens
    // it. "" when done, else the failure's reason.
    std::string openRoot();
    // Queue thread: the open folder that holds relativePath (cached, not to be closed) and the
    // entry's name in it; -1 with reason set when it cannot be opened.
    int parentFolder(const std::string& relativePath, std::string& name, std::string& reason);
    // Any thread: a new descriptor of the folder at relativePath below the destination folder
    // ("" is the destination folder), opened level by level without following links; -1 with
    // reason set when it cannot be opened.
    int openFolder(const std::string& relativePath, std::string& reason);
    // The reason an entry that exists at name in folder cannot be used.
    std::string inTheWay(int folder, const std::string& name, const std::string& relativePath, int error);
    // Records an entry just made at name in folder; false (errno set) when it cannot be examined.
    bool recordMade(int folder, const std::string& name, const std::string& relativePath, bool isFolder, Made* made = nullptr);
    // Removes one entry this run made, when it is still the one made.
    void removeMade(const Made& made);
    std::string fullPath(const std::string& relativePath) const;

    void run();
    void runFlusher();
    void flush(FlushItem& item);
    void operationFailed(MSBackupOperation& operation);
    // From the running close operation: queues its open file for the flusher (attributes: none
    // when the file is no copy and is only closed).
    void flushAndClose(int fd, Made made, std::optional<MSFileAttributes> attributes);
    // Blocks until the flusher has closed every file handed to it.
    void waitUntilFlushed();
    bool idle() const { return m_operations.empty() && m_flushing.empty() && !m_flushBusy; }

    const std::string m_targetPath;
    MSBackupOperationQueueDelegate* const m_delegate;
    MSFileOps& m_fileOps;
    std::atomic<bool> m_failure{false};
    std::atomic<std::int64_t> m_verifiedCount{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // an operation was added or finished, or the end asked
    std::deque<std::shared_ptr<MSBackupOperation>> m_operations;  // the running one first
    std::deque<FlushItem> m_flushing;  // handed to the flusher, not yet taken
    bool m_flushBusy = false;          // the flusher is working on an item it has taken
    bool m_stop = false;         // the queue thread ends once its operations are done
    bool m_flusherStop = false;  // the flusher ends once it holds nothing (after the queue thread)
    std::shared_ptr<MSBackupOperation> m_current;  // the running operation (queue thread only)
    std::vector<Made> m_made;       // below the destination folder, in the order made (m_mutex)
    std::vector<Made> m_madeAbove;  // the destination folder and those above it (queue thread)
    // The destination folder's descriptor: set by its create operation before any operation that
    // uses it runs; read on the flusher's and the owner's threads after that hand-over.
    int m_rootFd = -1;
    // Queue thread: the folder the last file went to, kept open for the next one.
    std::string m_folderPath;
    int m_folderFd = -1;
    Made m_openFile;  // the file destFd writes (queue thread)
    std::thread m_thread;
    std::thread m_flusher;
};

}  // namespace HXB

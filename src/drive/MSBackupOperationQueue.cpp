#include "drive/MSBackupOperationQueue.h"

#include "drive/HXBLogging.h"
#include "drive/MSMD5.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace HXB {

namespace {

constexpr std::size_t kPieceBytes = 1048576;

std::string Join(const std::string& folder, const std::string& relativePath) {
    if (relativePath.empty()) return folder;
    return folder + "/" + relativePath;
}

// mkdir -p: path and every missing folder above it.
bool MakeFolders(MSFileOps& ops, const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    std::size_t position = 0;
    for (;;) {
        position = path.find('/', position + 1);
        const std::string part = path.substr(0, position);
        if (ops.Mkdir(part, mode) != 0 && errno != EEXIST) {
            if (position == std::string::npos) return false;
        }
        if (position == std::string::npos) break;
    }
    struct stat status {};
    return ops.Stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

// ---- operations

void MSBackupOperation::setIsFailure() {
    m_isFailure.store(true);
    if (m_queue) m_queue->operationFailed(*this);
}

MSFileOps& MSBackupOperation::fileOps() const { return m_queue->fileOps(); }

std::shared_ptr<MSCreateFolderOperation> MSCreateFolderOperation::operationWithFileName(const std::string& relativePath) {
    auto operation = std::make_shared<MSCreateFolderOperation>();
    operation->m_fileName = relativePath;
    return operation;
}

void MSCreateFolderOperation::main() {
    if (queue()->failure() || isCancelled()) return;
    if (!MakeFolders(fileOps(), Join(queue()->targetPath(), m_fileName), 0777)) setIsFailure();
}

std::shared_ptr<MSOpenOperation> MSOpenOperation::operationWithFileName(const std::string& relativePath, mode_t mode) {
    auto operation = std::make_shared<MSOpenOperation>();
    operation->m_fileName = relativePath;
    operation->m_mode = mode;
    return operation;
}

void MSOpenOperation::main() {
    if (queue()->failure() || isCancelled()) return;
    const int fd = fileOps().Open(Join(queue()->targetPath(), m_fileName), O_WRONLY | O_CREAT | O_TRUNC, m_mode & 0777);
    queue()->destFd = fd;
    if (fd == -1) setIsFailure();
}

std::shared_ptr<MSWriteOperation> MSWriteOperation::operationWithData(std::shared_ptr<const MSDataChunk> chunk) {
    auto operation = std::make_shared<MSWriteOperation>();
    operation->m_size = static_cast<std::int64_t>(chunk->size);
    operation->m_chunk = std::move(chunk);
    return operation;
}

void MSWriteOperation::main() {
    const std::shared_ptr<const MSDataChunk> chunk = std::move(m_chunk);  // released in every case
    if (queue()->failure() || isCancelled()) return;
    const int fd = queue()->destFd;
    if (fd == -1) {
        HXB_LOG(kLogError, "[%s] fd is invalid.", queue()->targetPath().c_str());
        return;
    }
    // A short write is continued until the chunk is on its way; an error or a write that makes
    // no progress fails the destination.
    const std::uint8_t* data = chunk->bytes.get();
    std::size_t done = 0;
    while (done < chunk->size) {
        const ssize_t wrote = fileOps().Write(fd, data + done, chunk->size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            m_wroteBytes = static_cast<std::int64_t>(done);
            setIsFailure();
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
    m_wroteBytes = static_cast<std::int64_t>(done);
}

std::shared_ptr<MSCloseOperation> MSCloseOperation::operationWithFileName(const std::string& relativePath,
                                                                          std::optional<MSFileAttributes> attributes) {
    auto operation = std::make_shared<MSCloseOperation>();
    operation->m_fileName = relativePath;
    operation->m_attributes = attributes;
    return operation;
}

void MSCloseOperation::main() {
    MSBackupOperationQueue& target = *queue();
    const int fd = target.destFd;
    target.destFd = -1;
    if (fd == -1 && (target.failure() || !m_attributes)) return;
    // The write-back starts now, while the queue goes on with the next file; the flusher then
    // mostly finds the pages on their way.
    if (fd != -1 && !target.failure() && !isCancelled()) fileOps().StartWriteback(fd);
    target.flushAndClose(fd, Join(target.targetPath(), m_fileName), m_attributes);
}

std::shared_ptr<MSVerifyOperation> MSVerifyOperation::operationWithSourceHash(std::shared_ptr<const MSSourceHash> sourceHash) {
    auto operation = std::make_shared<MSVerifyOperation>();
    operation->m_sourceHash = std::move(sourceHash);
    return operation;
}

void MSVerifyOperation::main() {
    MSBackupOperationQueue& target = *queue();
    target.waitUntilFlushed();  // every file closed, flushed and given its attributes
    if (target.failure()) return;
    for (const auto& [relativePath, digest] : *m_sourceHash) {
        if (isCancelled()) return;
        const std::string path = Join(target.targetPath(), relativePath);
        struct stat status {};
        if (fileOps().Stat(path, &status) != 0) {
            setIsFailure();
            return;
        }
        const std::vector<std::uint8_t> actual = hashValueOf(path);
        if (isCancelled()) return;
        if (actual != digest) {
            setIsFailure();
            return;
        }
        target.increaseVerifiedCount();
    }
}

std::vector<std::uint8_t> MSVerifyOperation::hashValueOf(const std::string& path) {
    MSFileOps& ops = fileOps();
    const int fd = ops.Open(path, O_RDONLY | O_NONBLOCK);
    if (fd == -1) return {};
    std::vector<std::uint8_t> digest;
    struct stat status {};
    if (ops.Fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // The file was flushed when it was closed; dropping its cached pages makes the reads
        // below come from the medium.
        ops.Fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        MSMD5 md5;
        std::vector<std::uint8_t> piece(kPieceBytes);
        for (;;) {
            const ssize_t got = ops.Read(fd, piece.data(), piece.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                const int error = errno;
                HXB_LOG(kLogError, "readDataUpToLength error=%ld %s", static_cast<long>(error), std::strerror(error));
                digest.clear();
                break;
            }
            md5.Update(piece.data(), static_cast<std::size_t>(got));
            if (got == 0 || isCancelled()) {
                digest = md5.Final();
                break;
            }
        }
    }
    ops.Close(fd);
    return digest;
}

// ---- queue

std::shared_ptr<MSBackupOperationQueue> MSBackupOperationQueue::queueWithTargetPath(
    const std::string& targetPath, MSBackupOperationQueueDelegate* delegate, MSFileOps& fileOps) {
    return std::make_shared<MSBackupOperationQueue>(targetPath, delegate, fileOps);
}

MSBackupOperationQueue::MSBackupOperationQueue(const std::string& targetPath, MSBackupOperationQueueDelegate* delegate,
                                               MSFileOps& fileOps)
    : m_targetPath(targetPath), m_delegate(delegate), m_fileOps(fileOps) {
    m_flusher = std::thread([this] { runFlusher(); });
    m_thread = std::thread([this] { run(); });
}

MSBackupOperationQueue::~MSBackupOperationQueue() {
    cancelAllOperations();
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
    // Only now can no file be handed over any more: the flusher closes what it holds and ends.
    {
        std::lock_guard lock(m_mutex);
        m_flusherStop = true;
    }
    m_changed.notify_all();
    m_flusher.join();
    // A file left open by a queue stopped early.
    if (destFd != -1) m_fileOps.Close(destFd);
}

void MSBackupOperationQueue::addOperation(std::shared_ptr<MSBackupOperation> operation) {
    {
        std::lock_guard lock(m_mutex);
        m_operations.push_back(std::move(operation));
    }
    m_changed.notify_all();
}

std::size_t MSBackupOperationQueue::operationCount() const {
    std::lock_guard lock(m_mutex);
    return m_operations.size();
}

void MSBackupOperationQueue::waitUntilOperationCountAtMost(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_operations.size() <= count; });
}

void MSBackupOperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return idle(); });
}

bool MSBackupOperationQueue::waitUntilAllOperationsAreFinished(const std::function<bool()>& stop) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return idle() || stop(); });
    return idle();
}

void MSBackupOperationQueue::waitUntilFlushed() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_flushing.empty() && !m_flushBusy; });
}

void MSBackupOperationQueue::flushAndClose(int fd, const std::string& path, std::optional<MSFileAttributes> attributes) {
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_flushing.size() < kMaxFlushingFiles; });
        m_flushing.push_back(FlushItem{fd, path, std::move(attributes), m_current});
    }
    m_changed.notify_all();
}

void MSBackupOperationQueue::runFlusher() {
    for (;;) {
        FlushItem item;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_flusherStop || !m_flushing.empty(); });
            if (m_flushing.empty()) return;
            item = std::move(m_flushing.front());
            m_flushing.pop_front();
            m_flushBusy = true;
        }
        m_changed.notify_all();  // room for another file
        flush(item);
        item = {};
        {
            std::lock_guard lock(m_mutex);
            m_flushBusy = false;
        }
        m_changed.notify_all();
    }
}

void MSBackupOperationQueue::flush(FlushItem& item) {
    const auto fail = [&] {
        item.operation->m_isFailure.store(true);
        operationFailed(*item.operation);
    };
    // A failed destination or a cancelled backup is not worth a flush: its files are closed.
    const bool skip = failure() || item.operation->isCancelled();
    if (item.fd != -1) {
        if (skip) {
            m_fileOps.Close(item.fd);
            return;
        }
        // On the medium before it counts as copied: a write-back error surfaces here.
        const bool synced = m_fileOps.Fdatasync(item.fd) == 0;
        const bool closed = m_fileOps.Close(item.fd) == 0;
        if (!synced || !closed) {
            fail();
            return;
        }
    }
    if (skip || !item.attributes) return;
    const struct timespec times[2] = {item.attributes->accessTime, item.attributes->modificationTime};
    if (m_fileOps.Utimens(item.path, times) != 0) {
        fail();
        return;
    }
    // FAT and exFAT keep no permission bits and refuse changes to them (EPERM, ENOTSUP): the
    // copy then keeps what the mount gives it. Ownership is never copied.
    if (m_fileOps.Chmod(item.path, item.attributes->mode & 0777) != 0 && errno != EPERM && errno != ENOTSUP) fail();
}

void MSBackupOperationQueue::wake() {
    // Taking the lock orders the waker's change before the waiter's next look.
    { std::lock_guard lock(m_mutex); }
    m_changed.notify_all();
}

void MSBackupOperationQueue::cancelAllOperations() {
    std::lock_guard lock(m_mutex);
    for (const auto& operation : m_operations) operation->cancel();
    for (const auto& item : m_flushing) item.operation->cancel();
}

void MSBackupOperationQueue::increaseVerifiedCount() {
    ++m_verifiedCount;
    if (m_delegate) m_delegate->verifyFinishedOneFileAt(*this);
}

void MSBackupOperationQueue::operationFailed(MSBackupOperation& operation) {
    m_failure.store(true);
    if (m_delegate) m_delegate->backupOperationQueueFailedOperation(*this, operation);
}

void MSBackupOperationQueue::run() {
    for (;;) {
        std::shared_ptr<MSBackupOperation> operation;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stop || !m_operations.empty(); });
            if (m_operations.empty()) return;
            operation = m_operations.front();
        }
        operation->m_queue = this;
        m_current = operation;
        // Operations see their own cancellation: a cancelled close still closes its file.
        operation->main();
        if (m_delegate) m_delegate->backupOperationQueueFinishedOperation(*this, *operation);
        m_current.reset();
        operation->m_queue = nullptr;
        {
            std::lock_guard lock(m_mutex);
            m_operations.pop_front();
        }
        m_changed.notify_all();
    }
}

}  // namespace HXB

#include "drive/MSBackupOperationQueue.h"

#include "drive/HXBLogging.h"
#include "drive/MSMD5.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <system_error>
#include <unistd.h>

namespace HXB {

namespace {

constexpr std::size_t kPieceBytes = 1048576;

std::string Join(const std::string& folder, const std::string& relativePath) {
    if (relativePath.empty()) return folder;
    return folder + "/" + relativePath;
}

// The folder part and the last name of a relative path ("a/b/c" → "a/b", "c").
void Split(const std::string& relativePath, std::string& folder, std::string& name) {
    const std::size_t slash = relativePath.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = relativePath;
    } else {
        folder = relativePath.substr(0, slash);
        name = relativePath.substr(slash + 1);
    }
}

}  // namespace

std::string MSBackupErrorText(const std::string& path, int error) {
    std::string cause = std::error_code(error, std::generic_category()).message();
    if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
    return path + ": " + cause;
}

// ---- operations

void MSBackupOperation::setIsFailure(std::string reason) {
    m_failureReason = std::move(reason);
    m_isFailure.store(true);
    if (m_queue) m_queue->operationFailed(*this);
}

MSFileOps& MSBackupOperation::fileOps() const { return m_queue->fileOps(); }

int MSBackupOperation::parentFolderOrFail(const std::string& relativePath, std::string& name) {
    std::string reason;
    const int folder = m_queue->parentFolder(relativePath, name, reason);
    if (folder == -1) setIsFailure(std::move(reason));
    return folder;
}

std::shared_ptr<MSCreateFolderOperation> MSCreateFolderOperation::operationWithFileName(const std::string& relativePath) {
    auto operation = std::make_shared<MSCreateFolderOperation>();
    operation->m_fileName = relativePath;
    return operation;
}

void MSCreateFolderOperation::main() {
    MSBackupOperationQueue& target = *queue();
    if (target.failure() || isCancelled()) return;
    if (m_fileName.empty()) {
        std::string reason = target.openRoot();
        if (!reason.empty()) setIsFailure(std::move(reason));
        return;
    }
    std::string name;
    const int folder = parentFolderOrFail(m_fileName, name);
    if (folder == -1) return;
    MSFileOps& ops = fileOps();
    if (ops.Mkdirat(folder, name, 0777) == 0) {
        if (!target.recordMade(folder, name, m_fileName, true)) setIsFailure(MSBackupErrorText(target.fullPath(m_fileName), errno));
        return;
    }
    const int error = errno;
    struct stat status {};
    // A folder the destination holds already is used as it is, never a link to one.
    if (error == EEXIST && ops.Fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) return;
    setIsFailure(target.inTheWay(folder, name, m_fileName, error));
}

std::shared_ptr<MSOpenOperation> MSOpenOperation::operationWithFileName(const std::string& relativePath, mode_t mode) {
    auto operation = std::make_shared<MSOpenOperation>();
    operation->m_fileName = relativePath;
    operation->m_mode = mode;
    return operation;
}

void MSOpenOperation::main() {
    MSBackupOperationQueue& target = *queue();
    if (target.failure() || isCancelled()) return;
    target.destFd = -1;
    target.m_openFile = {};
    std::string name;
    const int folder = parentFolderOrFail(m_fileName, name);
    if (folder == -1) return;
    // Made new, never opened through a link nor over an existing entry.
    const int fd = fileOps().Openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, m_mode & 0777);
    if (fd == -1) {
        setIsFailure(target.inTheWay(folder, name, m_fileName, errno));
        return;
    }
    target.destFd = fd;
    if (!target.recordMade(folder, name, m_fileName, false, &target.m_openFile)) {
        setIsFailure(MSBackupErrorText(target.fullPath(m_fileName), errno));
    }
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
            const int error = wrote < 0 ? errno : EIO;
            m_wroteBytes = static_cast<std::int64_t>(done);
            setIsFailure(MSBackupErrorText(queue()->fullPath(queue()->m_openFile.relativePath), error));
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
    MSBackupOperationQueue::Made made = std::move(target.m_openFile);
    target.m_openFile = {};
    if (fd == -1) return;
    // No attributes: the source's copy was cut short (a cancel or a failure). A failed queue
    // skipped writes. Either way the file is not a copy: it goes now.
    if (target.failure() || !m_attributes || isCancelled()) {
        target.removeMade(made);
        target.flushAndClose(fd, std::move(made), std::nullopt);
        return;
    }
    // The write-back starts now, while the queue goes on with the next file; the flusher then
    // mostly finds the pages on their way.
    fileOps().StartWriteback(fd);
    target.flushAndClose(fd, std::move(made), m_attributes);
}

std::shared_ptr<MSCreateLinkOperation> MSCreateLinkOperation::operationWithFileName(const std::string& relativePath,
                                                                                    const std::string& linkTarget,
                                                                                    const struct timespec times[2]) {
    auto operation = std::make_shared<MSCreateLinkOperation>();
    operation->m_fileName = relativePath;
    operation->m_linkTarget = linkTarget;
    operation->m_times[0] = times[0];
    operation->m_times[1] = times[1];
    return operation;
}

void MSCreateLinkOperation::main() {
    MSBackupOperationQueue& target = *queue();
    if (target.failure() || isCancelled()) return;
    std::string name;
    const int folder = parentFolderOrFail(m_fileName, name);
    if (folder == -1) return;
    MSFileOps& ops = fileOps();
    if (ops.Symlinkat(m_linkTarget, folder, name) != 0) {
        setIsFailure(target.inTheWay(folder, name, m_fileName, errno));
        return;
    }
    if (!target.recordMade(folder, name, m_fileName, false) ||
        ops.Utimensat(folder, name, m_times, AT_SYMLINK_NOFOLLOW) != 0) {
        setIsFailure(MSBackupErrorText(target.fullPath(m_fileName), errno));
    }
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
        if (fileOps().Lstat(path, &status) != 0) {
            setIsFailure(MSBackupErrorText(path, errno));
            return;
        }
        // A folder's entry (empty digest) must be a folder, a file's a regular file: a link put
        // in its place is no copy.
        if (digest.empty() ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
            setIsFailure(path + (digest.empty() ? ": not a folder" : ": not a regular file"));
            return;
        }
        const std::vector<std::uint8_t> actual = hashValueOf(path);
        if (isCancelled()) return;
        if (actual != digest) {
            setIsFailure(path + ": differs from the source");
            return;
        }
        target.increaseVerifiedCount();
    }
}

std::unique_ptr<MSVerifyOperation::AlignedPiece> MSVerifyOperation::AlignedPiece::make() {
    auto piece = std::make_unique<AlignedPiece>();
    piece->bytes = static_cast<std::uint8_t*>(::operator new(kPieceBytes, std::align_val_t{kAlignment}));
    return piece;
}

MSVerifyOperation::AlignedPiece::~AlignedPiece() {
    if (bytes) ::operator delete(bytes, std::align_val_t{kAlignment});
}

std::vector<std::uint8_t> MSVerifyOperation::hashValueOf(const std::string& path) {
    MSFileOps& ops = fileOps();
    // Read past the page cache (O_DIRECT) where the file system allows it: what is read then
    // comes from the medium whatever the cache holds, without passing through it. Where it
    // refuses (EINVAL at the open or the first read) the file is read the ordinary way.
    for (const bool direct : {true, false}) {
        const int fd = ops.Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | (direct ? O_DIRECT : 0));
        if (fd == -1) {
            if (direct && errno == EINVAL) continue;
            return {};
        }
        bool retry = false;
        std::vector<std::uint8_t> digest;
        struct stat status {};
        if (ops.Fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            // The file was flushed when it was closed; dropping its cached pages makes the
            // ordinary reads below come from the medium too.
            ops.Fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            if (!m_piece) m_piece = AlignedPiece::make();
            MSMD5 md5;
            bool first = true;
            for (;;) {
                const ssize_t got = ops.Read(fd, m_piece->bytes, kPieceBytes);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    const int error = errno;
                    if (direct && first && error == EINVAL) {
                        retry = true;
                        break;
                    }
                    HXB_LOG(kLogError, "readDataUpToLength error=%ld %s", static_cast<long>(error), std::strerror(error));
                    digest.clear();
                    break;
                }
                first = false;
                md5.Update(m_piece->bytes, static_cast<std::size_t>(got));
                if (got == 0 || isCancelled()) {
                    digest = md5.Final();
                    break;
                }
            }
        }
        ops.Close(fd);
        if (!retry) return digest;
    }
    return {};
}

// ---- what the queue makes in its destination

std::string MSBackupOperationQueue::fullPath(const std::string& relativePath) const { return Join(m_targetPath, relativePath); }

std::string MSBackupOperationQueue::openRoot() {
    // mkdir -p of the destination as given: the caller names it, links in it are followed.
    const std::string& path = m_targetPath;
    if (path.empty()) return "no destination folder given";
    std::size_t position = 0;
    for (;;) {
        position = path.find('/', position + 1);
        const std::string part = path.substr(0, position);
        if (m_fileOps.Mkdir(part, 0777) == 0) {
            struct stat status {};
            if (m_fileOps.Lstat(part, &status) == 0) m_madeAbove.push_back(Made{part, status.st_dev, status.st_ino, true});
        } else if (errno != EEXIST && position == std::string::npos) {
            return MSBackupErrorText(path, errno);
        }
        if (position == std::string::npos) break;
    }
    const int fd = m_fileOps.Open(path, O_RDONLY | O_DIRECTORY);
    if (fd == -1) return MSBackupErrorText(path, errno);
    m_rootFd = fd;
    return {};
}

int MSBackupOperationQueue::openFolder(const std::string& relativePath, std::string& reason) {
    if (m_rootFd == -1) {
        reason = m_targetPath + ": the destination folder is not open";
        return -1;
    }
    int folder = m_fileOps.Openat(m_rootFd, ".", O_RDONLY | O_DIRECTORY);
    if (folder == -1) {
        reason = MSBackupErrorText(m_targetPath, errno);
        return -1;
    }
    std::size_t begin = 0;
    while (folder != -1 && begin < relativePath.size()) {
        std::size_t end = relativePath.find('/', begin);
        if (end == std::string::npos) end = relativePath.size();
        const std::string name = relativePath.substr(begin, end - begin);
        const int next = m_fileOps.Openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next == -1) reason = inTheWay(folder, name, relativePath.substr(0, end), errno);
        m_fileOps.Close(folder);
        folder = next;
        begin = end + 1;
    }
    return folder;
}

int MSBackupOperationQueue::parentFolder(const std::string& relativePath, std::string& name, std::string& reason) {
    std::string folderPath;
    Split(relativePath, folderPath, name);
    if (m_folderFd != -1 && folderPath == m_folderPath) return m_folderFd;
    if (m_folderFd != -1) m_fileOps.Close(m_folderFd);
    m_folderFd = openFolder(folderPath, reason);
    m_folderPath = folderPath;
    return m_folderFd;
}

std::string MSBackupOperationQueue::inTheWay(int folder, const std::string& name, const std::string& relativePath, int error) {
    struct stat status {};
    if (m_fileOps.Fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) return fullPath(relativePath) + ": a symbolic link in the destination (not followed)";
        if (error == EEXIST) return fullPath(relativePath) + ": exists in the destination already (not overwritten)";
    }
    return MSBackupErrorText(fullPath(relativePath), error);
}

bool MSBackupOperationQueue::recordMade(int folder, const std::string& name, const std::string& relativePath, bool isFolder,
                                        Made* made) {
    struct stat status {};
    if (m_fileOps.Fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    Made entry{relativePath, status.st_dev, status.st_ino, isFolder};
    if (made) *made = entry;
    std::lock_guard lock(m_mutex);
    m_made.push_back(std::move(entry));
    return true;
}

void MSBackupOperationQueue::removeMade(const Made& made) {
    if (made.relativePath.empty()) return;
    std::string folderPath, name, reason;
    Split(made.relativePath, folderPath, name);
    const int folder = openFolder(folderPath, reason);
    if (folder == -1) return;
    struct stat status {};
    if (m_fileOps.Fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == made.device &&
        status.st_ino == made.inode) {
        m_fileOps.Unlinkat(folder, name, made.folder ? AT_REMOVEDIR : 0);
    }
    m_fileOps.Close(folder);
}

void MSBackupOperationQueue::removeCreated() {
    std::vector<Made> made;
    {
        std::lock_guard lock(m_mutex);
        made.swap(m_made);
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) removeMade(*it);
    if (m_folderFd != -1) {
        m_fileOps.Close(m_folderFd);
        m_folderFd = -1;
        m_folderPath.clear();
    }
    for (auto it = m_madeAbove.rbegin(); it != m_madeAbove.rend(); ++it) {
        struct stat status {};
        if (m_fileOps.Lstat(it->relativePath, &status) == 0 && status.st_dev == it->device && status.st_ino == it->inode) {
            m_fileOps.Rmdir(it->relativePath);  // only when empty: what others put there stays
        }
    }
    m_madeAbove.clear();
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
    if (m_folderFd != -1) m_fileOps.Close(m_folderFd);
    if (m_rootFd != -1) m_fileOps.Close(m_rootFd);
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

void MSBackupOperationQueue::flushAndClose(int fd, Made made, std::optional<MSFileAttributes> attributes) {
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_flushing.size() < kMaxFlushingFiles; });
        m_flushing.push_back(FlushItem{fd, std::move(made), std::move(attributes), m_current});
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
    const std::string path = fullPath(item.made.relativePath);
    const auto fail = [&](int error) {
        item.operation->m_failureReason = MSBackupErrorText(path, error);
        item.operation->m_isFailure.store(true);
        operationFailed(*item.operation);
    };
    // A failed destination or a cancelled backup is not worth a flush: its files are closed.
    if (failure() || item.operation->isCancelled() || !item.attributes) {
        m_fileOps.Close(item.fd);
        return;
    }
    // On the medium before it counts as copied: a write-back error surfaces here, and a file
    // whose data may not have reached the medium whole is no copy: it is removed.
    if (m_fileOps.Fdatasync(item.fd) != 0) {
        const int error = errno;
        m_fileOps.Close(item.fd);
        removeMade(item.made);
        fail(error);
        return;
    }
    // The copy is on the medium and its cached pages are clean: they go now, so that the page
    // cache does not grow by every byte written (the verification reads the medium anyway).
    m_fileOps.DropCachedPages(item.fd);
    // The attributes go through the file's own descriptor, which no link can redirect.
    int attributeError = 0;
    const struct timespec times[2] = {item.attributes->accessTime, item.attributes->modificationTime};
    if (m_fileOps.Futimens(item.fd, times) != 0) {
        attributeError = errno;
    } else if (m_fileOps.Fchmod(item.fd, item.attributes->mode & 0777) != 0 && errno != EPERM && errno != ENOTSUP) {
        // FAT and exFAT keep no permission bits and refuse changes to them (EPERM, ENOTSUP):
        // the copy then keeps what the mount gives it. Ownership is never copied.
        attributeError = errno;
    }
    if (m_fileOps.Close(item.fd) != 0) {
        const int error = errno;
        removeMade(item.made);
        fail(error);
        return;
    }
    if (attributeError != 0) fail(attributeError);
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

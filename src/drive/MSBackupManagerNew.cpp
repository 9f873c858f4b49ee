#include "drive/MSBackupManagerNew.h"

#include "drive/HXBLogging.h"
#include "drive/MSMD5.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <system_error>
#include <unistd.h>

namespace HXB {

namespace {

// Percentages are counted in units of 2^-20 percent: every increment and every partial sum is
// then exact in a double, and the increments of a phase add up to exactly 100.
constexpr double kPercentUnits = 1048576.0;
constexpr std::uint64_t kFullUnits = 100ull * 1048576ull;

// Items the source's digest may fall behind the reading (chunks held: at most this many MiB).
// MD5 runs at a steady pace while reads and writes come in bursts; the slack keeps the reader
// from waiting for the digest at every burst.
constexpr std::size_t kHasherDepth = 16;

std::string Join(const std::string& folder, const std::string& relativePath) {
    if (relativePath.empty()) return folder;
    return folder + "/" + relativePath;
}

enum class WalkEnd { Done, Stopped, Error };
using Visit = std::function<bool(const std::string& relativePath, const struct stat& status)>;

// Where a walk failed: the path and the errno.
struct WalkFailure {
    std::string path;
    int error = 0;
};

// Every entry below root/relativePath, depth first, a folder before what it holds, names in
// byte order, links not followed; visit answering false stops the walk. A folder that cannot
// be read or an entry that cannot be examined ends it with Error (failure says which).
WalkEnd Walk(MSFileOps& ops, const std::string& root, const std::string& relativePath, const Visit& visit,
             WalkFailure& failure) {
    std::vector<std::string> names;
    if (ops.ReadDirectory(Join(root, relativePath), names) != 0) {
        failure = {Join(root, relativePath), errno};
        return WalkEnd::Error;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string child = relativePath.empty() ? name : relativePath + "/" + name;
        struct stat status {};
        if (ops.Lstat(Join(root, child), &status) != 0) {
            failure = {Join(root, child), errno};
            return WalkEnd::Error;
        }
        if (!visit(child, status)) return WalkEnd::Stopped;
        if (S_ISDIR(status.st_mode)) {
            const WalkEnd end = Walk(ops, root, child, visit, failure);
            if (end != WalkEnd::Done) return end;
        }
    }
    return WalkEnd::Done;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the folder open at fd (closed here) is the folder `folder` or lies below it: its
// parents are climbed by "..", which crosses mount points, up to the root.
bool IsAtOrBelow(int fd, const struct stat& folder) {
    if (fd < 0) return false;
    bool found = false;
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat here {};
        if (::fstat(fd, &here) != 0) break;
        if (SameFile(here, folder)) {
            found = true;
            break;
        }
        const int parent = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) break;
        struct stat above {};
        const bool atRoot = ::fstat(parent, &above) != 0 || SameFile(above, here);
        ::close(fd);
        fd = parent;
        if (atRoot) break;
    }
    ::close(fd);
    return found;
}

// The folder at path (links followed), as IsAtOrBelow(int, ...).
bool IsAtOrBelow(const std::string& path, const struct stat& folder) {
    return IsAtOrBelow(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), folder);
}

// The existing folder the destination path leads to, as the queue's mkdir -p of each of its
// prefixes resolves them (links and ".." followed by the system): the destination itself when
// it exists (exists set), else the nearest existing folder its missing folders would be made
// in. A folder still to be made is empty, and its ".." leads back to where it is made, so
// "made/../src" is src. -1 when a part that exists is no folder.
int ExistingFolderOf(const std::string& path, bool& exists) {
    int fd = ::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t toMake = 0;  // folders still to be made below fd, one inside the other
    std::size_t begin = 0;
    while (fd >= 0 && begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(begin, end - begin);
        begin = end + 1;
        if (name.empty() || name == ".") continue;
        if (toMake > 0) {
            toMake = name == ".." ? toMake - 1 : toMake + 1;
            continue;
        }
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        if (next < 0 && error == ENOENT && name != "..") {
            ++toMake;
            continue;
        }
        ::close(fd);
        fd = next;
    }
    exists = toMake == 0;
    return fd;
}

// Why the backup of the folder source (status: its stat) into destination must not start, or
// empty: a destination that is the source folder, lies inside it or holds it would have the
// backup read what it writes, or write over what it reads.
std::string NestingProblem(const std::string& source, const struct stat& status, const std::string& destination) {
    bool exists = false;
    const int folder = ExistingFolderOf(destination, exists);
    struct stat target {};
    if (folder < 0 || ::fstat(folder, &target) != 0) {
        if (folder >= 0) ::close(folder);
        return {};  // the destination cannot be made: its queue says why
    }
    if (IsAtOrBelow(folder, status)) {
        if (exists && SameFile(target, status)) return destination + ": the destination is the source folder " + source;
        return destination + ": the destination lies inside the source folder " + source;
    }
    if (exists && IsAtOrBelow(source, target)) {
        return source + ": the source folder lies inside the destination " + destination;
    }
    return {};
}

// What a source entry that is no file, folder or link is, for its refusal.
const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// Hashes the source's chunks in order on a thread of its own, so that reading the source and
// fanning it out never wait for MD5. The chunks are the ones the destinations write.
class SourceHasher {
public:
    SourceHasher() : m_thread([this] { run(); }) {}
    ~SourceHasher() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    SourceHasher(const SourceHasher&) = delete;
    SourceHasher& operator=(const SourceHasher&) = delete;

    // Blocks while more than `count` items wait, so that at most that many chunks are held.
    void waitUntilAtMost(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_items.size() <= count; });
    }
    void add(std::shared_ptr<const MSDataChunk> chunk) { push(Item{std::move(chunk), {}, Item::Kind::Data}); }
    // The chunks since the last end make the digest of the file at relativePath.
    void endFile(const std::string& relativePath) { push(Item{nullptr, relativePath, Item::Kind::EndFile}); }
    // The chunks since the last end belong to nothing: they are dropped from the digest.
    void discard() { push(Item{nullptr, {}, Item::Kind::Discard}); }
    void addFolder(const std::string& relativePath) { push(Item{nullptr, relativePath, Item::Kind::Folder}); }

    // The digests, once every item added before is done.
    MSSourceHash takeDigests() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_items.empty(); });
        return std::move(m_digests);
    }

private:
    struct Item {
        enum class Kind { Data, EndFile, Discard, Folder };
        std::shared_ptr<const MSDataChunk> chunk;
        std::string relativePath;
        Kind kind;
    };

    void push(Item item) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_changed.notify_all();
    }

    void run() {
        MSMD5 md5;
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stop || !m_items.empty(); });
            if (m_items.empty()) return;
            Item& item = m_items.front();
            lock.unlock();
            // The item stays in the queue while it is worked on: an empty queue means done.
            std::vector<std::uint8_t> digest;
            switch (item.kind) {
                case Item::Kind::Data: md5.Update(item.chunk->bytes.get(), item.chunk->size); break;
                case Item::Kind::EndFile: digest = md5.Final(); break;
                case Item::Kind::Discard: md5.Final(); break;  // the next file's digest starts anew
                case Item::Kind::Folder: break;
            }
            lock.lock();
            if (item.kind == Item::Kind::EndFile || item.kind == Item::Kind::Folder) {
                m_digests[item.relativePath] = std::move(digest);
            }
            m_items.pop_front();
            lock.unlock();
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;  // the one worked on first
    MSSourceHash m_digests;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

std::shared_ptr<MSBackupManagerNew> MSBackupManagerNew::initWithSourceDirectory(
    const std::string& sourceDirectory, const std::vector<std::string>& destinationDirectoryArray, bool verifyMode,
    MSFileOps& fileOps) {
    return std::make_shared<MSBackupManagerNew>(Passkey{}, sourceDirectory, destinationDirectoryArray, verifyMode, fileOps);
}

MSBackupManagerNew::MSBackupManagerNew(Passkey, const std::string& sourceDirectory,
                                       const std::vector<std::string>& destinationDirectoryArray, bool verifyMode,
                                       MSFileOps& fileOps)
    : m_sourceDirectory(sourceDirectory),
      m_destinationDirectoryArray(destinationDirectoryArray),
      m_fileOps(fileOps),
      m_isVerifyNeed(verifyMode) {}

MSBackupManagerNew::~MSBackupManagerNew() {
    std::lock_guard lock(m_threadLock);
    if (!m_thread.joinable()) return;
    // The backup thread holds the manager until its very end: when it lets go last, the
    // manager is destroyed on that thread, which cannot join itself.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

bool MSBackupManagerNew::backupWithDelegate(std::shared_ptr<MSBackupManagerNewDelegate> delegate,
                                            platform::Dispatcher& dispatcher) {
    std::lock_guard lock(m_threadLock);
    if (m_thread.joinable()) {
        {
            std::lock_guard finish(m_finishLock);
            if (!m_isFinished) {
                HXB_LOG(kLogError, "backupWithDelegate: a backup of %s is running", m_sourceDirectory.c_str());
                return false;
            }
        }
        m_thread.join();
    }
    m_delegate = std::move(delegate);
    m_dispatcher = &dispatcher;
    m_isCopyFinished = false;
    m_isFailure = false;
    {
        std::lock_guard finish(m_finishLock);
        m_isFinished = false;
    }
    m_copyProgress = {};
    m_verifyProgress = {};
    try {
        m_thread = std::thread([self = shared_from_this()]() mutable {
            self->startBackupProcess();
            self.reset();
        });
    } catch (const std::exception& exception) {
        HXB_LOG(kLogError, "%s:%s%s", Description().c_str(), "std::system_error", exception.what());
        return false;
    }
    return true;
}

void MSBackupManagerNew::cancel() {
    {
        std::lock_guard finish(m_finishLock);
        if (m_isFinished) return;  // a decided backup is never undone
        m_isCanceled = true;
    }
    wakeQueues();
}

void MSBackupManagerNew::wakeQueues() {
    std::lock_guard lock(m_queuesLock);
    for (const auto& queue : m_queues) queue->wake();
}

void MSBackupManagerNew::startBackupProcess() {
    Queues queues;
    for (const std::string& destination : m_destinationDirectoryArray) {
        queues.push_back(MSBackupOperationQueue::queueWithTargetPath(destination, this, m_fileOps));
    }
    {
        std::lock_guard lock(m_queuesLock);
        m_queues = queues;
    }

    long result = kResultSuccess;
    const MSSourceHash sourceHash = backupTo(queues);
    if (!m_isCanceled) {
        m_isCopyFinished = true;
        if (m_isFailure) {
            result = kResultFailed;
        } else {
            finishProgress(false);
            if (m_isVerifyNeed) verifyAt(queues, sourceHash);
            if (m_isFailure) {
                result = kResultFailed;
            } else {
                if (m_isVerifyNeed && !m_isCanceled) finishProgress(true);
                const bool anyFailed = std::any_of(queues.begin(), queues.end(), [](const auto& q) { return q->failure(); });
                result = anyFailed ? kResultDestinationFailed : kResultSuccess;
            }
        }
    }

    // The result is decided now; a cancel that came before wins (what the backup made goes, 0).
    {
        std::lock_guard finish(m_finishLock);
        if (m_isCanceled) result = kResultCancelled;
        m_isFinished = true;
    }
    if (result == kResultCancelled) deleteDestination(queues);  // every queue has drained

    {
        std::lock_guard lock(m_queuesLock);
        m_queues.clear();
    }
    queues.clear();  // their threads end here
    finishWithResult(result);
}

MSSourceHash MSBackupManagerNew::backupTo(const Queues& queues) {
    // The source must be a folder, and no destination may be it, lie inside it or hold it:
    // checked before anything is written.
    struct stat rootStatus {};
    if (m_fileOps.Stat(m_sourceDirectory, &rootStatus) != 0) {
        failSource(MSBackupErrorText(m_sourceDirectory, errno));
    } else if (!S_ISDIR(rootStatus.st_mode)) {
        failSource(m_sourceDirectory + ": the source is not a folder");
    } else {
        for (const std::string& destination : m_destinationDirectoryArray) {
            const std::string problem = NestingProblem(m_sourceDirectory, rootStatus, destination);
            if (!problem.empty()) {
                failSource(problem);
                break;
            }
        }
    }
    if (m_isFailure) return {};

    m_totalFileSize = calcFileSiz(m_fileOps, m_sourceDirectory) * queues.size();

    std::unique_ptr<SourceHasher> hasher;
    if (m_isVerifyNeed) hasher = std::make_unique<SourceHasher>();

    // Each destination folder is made first, so that files at the top of the source have a
    // folder to go to.
    if (!m_isCanceled) {
        for (const auto& queue : queues) queue->addOperation(MSCreateFolderOperation::operationWithFileName(""));
    }

    const Visit visit = [&](const std::string& relativePath, const struct stat& status) {
        if (m_isCanceled || m_isFailure) return false;
        const std::string fullPath = Join(m_sourceDirectory, relativePath);
        const bool isFolder = S_ISDIR(status.st_mode);
        const bool hashed = m_isVerifyNeed && relativePath[0] != '.' && (isFolder || S_ISREG(status.st_mode));

        if (isFolder) {
            for (const auto& queue : queues) queue->addOperation(MSCreateFolderOperation::operationWithFileName(relativePath));
            if (hashed) hasher->addFolder(relativePath);
            return true;
        }

        // A link is copied as the link it is, never followed: its target may lie anywhere.
        if (S_ISLNK(status.st_mode)) {
            std::string linkTarget;
            if (m_fileOps.Readlink(fullPath, linkTarget) != 0) {
                failSource(MSBackupErrorText(fullPath, errno));
                return false;
            }
            const struct timespec times[2] = {status.st_atim, status.st_mtim};
            for (const auto& queue : queues) {
                queue->addOperation(MSCreateLinkOperation::operationWithFileName(relativePath, linkTarget, times));
            }
            return true;
        }

        // Anything else but a regular file (a FIFO, a socket, a device) fails the backup rather
        // than being opened, so that it cannot hang it.
        if (!S_ISREG(status.st_mode)) {
            failSource(fullPath + ": " + KindOf(status.st_mode) + ", which cannot be backed up");
            return false;
        }
        // Without following a link or blocking, should the entry have changed since it was
        // examined.
        const int fd = m_fileOps.Open(fullPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        if (fd == -1) {
            failSource(MSBackupErrorText(fullPath, errno));
            return false;
        }
        struct stat opened {};
        if (m_fileOps.Fstat(fd, &opened) != 0) {
            const int error = errno;
            m_fileOps.Close(fd);
            failSource(MSBackupErrorText(fullPath, error));
            return false;
        }
        if (!S_ISREG(opened.st_mode)) {
            m_fileOps.Close(fd);
            failSource(fullPath + ": " + KindOf(opened.st_mode) + ", which cannot be backed up");
            return false;
        }
        for (const auto& queue : queues) queue->addOperation(MSOpenOperation::operationWithFileName(relativePath, opened.st_mode));

        if (!m_isCanceled) {
            for (;;) {
                for (const auto& queue : queues) queue->waitUntilOperationCountAtMost(2);
                if (hashed) hasher->waitUntilAtMost(kHasherDepth);
                if (m_isFailure) break;
                auto chunk = std::make_shared<MSDataChunk>(kChunkBytes);
                const ssize_t got = m_fileOps.Read(fd, chunk->bytes.get(), chunk->capacity);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    const int error = errno;
                    std::fprintf(stderr, "Failed to read. (%d:%s)\n", error, std::strerror(error));
                    failSource(MSBackupErrorText(fullPath, error));
                    break;
                }
                if (got == 0) break;
                chunk->size = static_cast<std::size_t>(got);
                for (const auto& queue : queues) queue->addOperation(MSWriteOperation::operationWithData(chunk));
                if (hashed) hasher->add(std::move(chunk));
                if (m_isCanceled) break;
            }
        }
        // Read whole and hashed from the chunks: its cached pages are not needed again.
        m_fileOps.DropCachedPages(fd);
        m_fileOps.Close(fd);

        std::optional<MSFileAttributes> attributes;
        if (!m_isCanceled && !m_isFailure) {
            if (hashed) hasher->endFile(relativePath);
            struct stat after {};
            if (m_fileOps.Stat(fullPath, &after) == 0) {
                attributes = MSFileAttributes{after.st_atim, after.st_mtim, after.st_mode & 07777};
            } else {
                failSource(MSBackupErrorText(fullPath, errno));
            }
        } else if (hashed) {
            hasher->discard();
        }
        for (const auto& queue : queues) queue->addOperation(MSCloseOperation::operationWithFileName(relativePath, attributes));
        return true;
    };

    if (!m_isFailure && !m_isCanceled) {
        // Any folder that cannot be read fails the backup: nothing is skipped silently.
        WalkFailure walkFailure;
        if (Walk(m_fileOps, m_sourceDirectory, "", visit, walkFailure) == WalkEnd::Error && !m_isCanceled) {
            failSource(MSBackupErrorText(walkFailure.path, walkFailure.error));
        }
    }

    MSSourceHash sourceHash;
    if (hasher) sourceHash = hasher->takeDigests();
    for (const auto& queue : queues) queue->waitUntilAllOperationsAreFinished();
    return sourceHash;
}

void MSBackupManagerNew::verifyAt(const Queues& queues, const MSSourceHash& sourceHash) {
    m_verifyTotalFileCount = sourceHash.size() * queues.size();
    const auto shared = std::make_shared<const MSSourceHash>(sourceHash);
    for (const auto& queue : queues) queue->addOperation(MSVerifyOperation::operationWithSourceHash(shared));

    const auto stop = [this] { return m_isCanceled.load() || m_isFailure.load(); };
    for (std::size_t i = 0; i < queues.size(); ++i) {
        if (!queues[i]->waitUntilAllOperationsAreFinished(stop)) {
            // Cancelled or failed: what is outstanding is cancelled, and the readers are
            // waited for before anything is removed.
            for (std::size_t j = i; j < queues.size(); ++j) queues[j]->cancelAllOperations();
            for (std::size_t j = i; j < queues.size(); ++j) queues[j]->waitUntilAllOperationsAreFinished();
            return;
        }
    }
}

std::uint64_t MSBackupManagerNew::calcFileSiz(MSFileOps& fileOps, const std::string& path) {
    std::uint64_t total = 0;
    WalkFailure ignored;
    Walk(
        fileOps, path, "",
        [&](const std::string&, const struct stat& status) {
            if (S_ISREG(status.st_mode)) total += static_cast<std::uint64_t>(status.st_size);
            return true;
        },
        ignored);
    return total;
}

void MSBackupManagerNew::deleteDestination(const Queues& queues) {
    for (const auto& queue : queues) queue->removeCreated();
}

void MSBackupManagerNew::failSource(const std::string& reason) {
    m_isFailure = true;
    postFailureReason({}, reason);
}

void MSBackupManagerNew::postFailureReason(const std::string& targetPath, const std::string& reason) {
    if (!m_delegate || !m_dispatcher || reason.empty()) return;
    m_dispatcher->post([self = shared_from_this(), delegate = m_delegate, targetPath, reason] {
        delegate->backupMgrFailureReason(*self, targetPath, reason);
    });
}

void MSBackupManagerNew::finishWithResult(long result) {
    if (!m_delegate || !m_dispatcher) return;
    m_dispatcher->post([self = shared_from_this(), delegate = m_delegate, result] {
        delegate->backupMgrBackupResult(*self, result);
    });
}

void MSBackupManagerNew::sendProgress(std::uint64_t done, bool verifying) {
    std::lock_guard lock(m_progressLock);
    PhaseProgress& phase = verifying ? m_verifyProgress : m_copyProgress;
    const std::uint64_t total = verifying ? m_verifyTotalFileCount : m_totalFileSize;
    phase.done += done;
    if (total == 0) return;  // nothing to divide by: the phase's end sends the whole 100
    const double fraction = std::min(1.0, static_cast<double>(phase.done) / static_cast<double>(total));
    const auto units = std::min(kFullUnits, static_cast<std::uint64_t>(std::floor(fraction * static_cast<double>(kFullUnits))));
    if (units <= phase.sent) return;
    const double increment = static_cast<double>(units - phase.sent) / kPercentUnits;
    phase.sent = units;
    if (!m_delegate || !m_dispatcher) return;
    m_dispatcher->post([self = shared_from_this(), delegate = m_delegate, increment] {
        delegate->backupMgrIncrementBy(*self, increment);
    });
}

void MSBackupManagerNew::finishProgress(bool verifying) {
    std::lock_guard lock(m_progressLock);
    PhaseProgress& phase = verifying ? m_verifyProgress : m_copyProgress;
    if (phase.sent >= kFullUnits) return;
    const double increment = static_cast<double>(kFullUnits - phase.sent) / kPercentUnits;
    phase.sent = kFullUnits;
    if (!m_delegate || !m_dispatcher) return;
    m_dispatcher->post([self = shared_from_this(), delegate = m_delegate, increment] {
        delegate->backupMgrIncrementBy(*self, increment);
    });
}

void MSBackupManagerNew::backupOperationQueueFailedOperation(MSBackupOperationQueue& queue, MSBackupOperation& operation) {
    postFailureReason(queue.targetPath(), operation.failureReason());
    {
        std::lock_guard lock(m_lock);
        if (m_delegate && m_delegate->backupMgrBackupFailed(*this, queue.targetPath())) m_isFailure = true;
    }
    if (m_isFailure) wakeQueues();
}

void MSBackupManagerNew::backupOperationQueueFinishedOperation(MSBackupOperationQueue&, MSBackupOperation& operation) {
    if (const auto* write = dynamic_cast<const MSWriteOperation*>(&operation)) {
        sendProgress(static_cast<std::uint64_t>(write->wroteBytes()), false);
    }
}

void MSBackupManagerNew::verifyFinishedOneFileAt(MSBackupOperationQueue&) { sendProgress(1, true); }

}  // namespace HXB

#include "drive/MSFileCopier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace HXB {

namespace {

constexpr std::size_t kPieceBytes = 1 << 20;
constexpr std::uint64_t kReportBytes = std::uint64_t{64} << 20;
constexpr std::chrono::milliseconds kReportInterval{100};

// The last path component of path, trailing slashes ignored ("/a/b/" → "b").
std::string LastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool IsValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Permission bits are kept where the destination's file system keeps them: FAT and exFAT
// refuse a change of bits, which is no failure of the copy.
bool PermissionErrorTolerated(int error) { return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

struct MSFileCopier::Shared {
    std::mutex mutex;
    platform::Dispatcher* dispatcher = nullptr;  // null while not scheduled
    MSFileCopier* owner = nullptr;               // null while not scheduled
    StatusFunction function = nullptr;
    void* info = nullptr;
    std::atomic<bool> cancelled{false};

    // Queues status for the status function; nothing once unscheduled or cancelled.
    void Post(const std::shared_ptr<Shared>& self, MSFileOperationStatus status) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!dispatcher || cancelled.load()) return;
        dispatcher->post([self, status = std::move(status)] { self->Deliver(status); });
    }

    // On the dispatcher's thread: hands status to the status function unless the copier has
    // been unscheduled, cancelled or destroyed since it was queued.
    void Deliver(const MSFileOperationStatus& status) {
        MSFileCopier* copier = nullptr;
        StatusFunction fn = nullptr;
        void* fnInfo = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!owner || cancelled.load()) return;
            copier = owner;
            fn = function;
            fnInfo = info;
        }
        // No lock held: the function may cancel, unschedule or destroy the copier.
        fn(*copier, status, fnInfo);
    }
};

// The worker thread's copy: one source item (and what lies below it) to one target path.
class MSFileCopier::Worker {
public:
    Worker(std::shared_ptr<Shared> shared, MSFileOps& files, std::string source, std::string target)
        : m_shared(std::move(shared)), m_files(files), m_source(std::move(source)), m_target(std::move(target)) {}

    void Run() {
        Report(kMSFileOperationStagePreflighting, std::nullopt);
        int error = Preflight();
        if (error == 0) error = CopyAll();
        if (Cancelled()) return;
        if (error != 0) {
            MSFileOperationStatus status = Status(kMSFileOperationStageRunning, m_failedItem);
            status.error = error;
            m_shared->Post(m_shared, std::move(status));
            return;
        }
        // The last report counts every byte and names no item.
        Report(kMSFileOperationStageRunning, std::nullopt);
        Report(kMSFileOperationStageComplete, std::nullopt);
    }

private:
    struct Item {
        std::string source;
        std::string target;
        struct stat status {};
    };

    bool Cancelled() const { return m_shared->cancelled.load(); }

    MSFileOperationStatus Status(int stage, std::optional<std::string> item) const {
        MSFileOperationStatus status;
        status.stage = stage;
        status.totalBytes = m_total;
        // A file that grew since the preflight never takes the count past the total.
        status.bytesComplete = std::min(m_complete, m_total);
        status.currentItem = std::move(item);
        return status;
    }

    void Report(int stage, std::optional<std::string> item) {
        m_lastReportBytes = m_complete;
        m_lastReportTime = std::chrono::steady_clock::now();
        m_shared->Post(m_shared, Status(stage, std::move(item)));
    }

    // A running-stage report when 64 MiB or 100 ms have passed since the last one (or when
    // none has been made in this stage yet).
    void MaybeReport(const std::string& item) {
        if (m_runningReported && m_complete - m_lastReportBytes < kReportBytes &&
            std::chrono::steady_clock::now() - m_lastReportTime < kReportInterval)
            return;
        m_runningReported = true;
        Report(kMSFileOperationStageRunning, item);
    }

    int Fail(const std::string& item, int error) {
        m_failedItem = item;
        return error;
    }

    // Lists the source tree (parents before their contents) and sums the regular files' sizes.
    int Preflight() {
        int error = Walk(m_source, m_target);
        if (error != 0 || Cancelled()) return error;
        // Nothing is overwritten: an existing target is an error.
        struct stat existing {};
        if (m_files.Lstat(m_target, &existing) == 0) return Fail(m_target, EEXIST);
        if (errno != ENOENT) return Fail(m_target, errno);
        return 0;
    }

    int Walk(const std::string& source, const std::string& target) {
        if (Cancelled()) return 0;
        Item item{source, target, {}};
        if (m_files.Lstat(source, &item.status) != 0) return Fail(source, errno);
        const mode_t type = item.status.st_mode & S_IFMT;
        // Anything but folders, regular files and links (FIFOs, sockets, devices) is refused
        // rather than opened, so that the copy can never block on one.
        if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK) return Fail(source, ENOTSUP);
        if (type == S_IFREG) m_total += static_cast<std::uint64_t>(item.status.st_size);
        m_items.push_back(item);
        if (type != S_IFDIR) return 0;
        std::vector<std::string> names;
        if (m_files.ReadDirectory(source, names) != 0) return Fail(source, errno);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const int error = Walk(source + "/" + name, target + "/" + name);
            if (error != 0) return error;
        }
        return 0;
    }

    int CopyAll() {
        std::vector<const Item*> folders;
        for (const Item& item : m_items) {
            if (Cancelled()) return 0;
            MaybeReport(item.source);
            int error = 0;
            switch (item.status.st_mode & S_IFMT) {
            case S_IFDIR:
                // Made writable for its contents; its own bits and times follow them.
                if (m_files.Mkdir(item.target, S_IRWXU) != 0) error = errno;
                folders.push_back(&item);
                break;
            case S_IFREG: error = CopyFile(item); break;
            default: error = CopyLink(item); break;
            }
            if (error != 0) return Fail(item.source, error);
        }
        // Innermost folders first, so that setting a folder's times is the last change in it.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            const Item& folder = **it;
            if (m_files.Chmod(folder.target, folder.status.st_mode & 07777) != 0 && !PermissionErrorTolerated(errno))
                return Fail(folder.source, errno);
            if (SetTimes(folder, 0) != 0) return Fail(folder.source, errno);
        }
        return 0;
    }

    int SetTimes(const Item& item, int flags) {
        const struct timespec times[2] = {item.status.st_atim, item.status.st_mtim};
        return m_files.Utimens(item.target, times, flags);
    }

    // The link itself, pointing where the source's points. The seam has no link calls, so these
    // two are plain POSIX calls.
    int CopyLink(const Item& item) {
        std::string destination(static_cast<std::size_t>(item.status.st_size) + 1, '\0');
        const ssize_t length = ::readlink(item.source.c_str(), destination.data(), destination.size());
        if (length < 0) return errno;
        if (static_cast<std::size_t>(length) >= destination.size()) return EOVERFLOW;  // changed meanwhile
        destination.resize(static_cast<std::size_t>(length));
        if (::symlink(destination.c_str(), item.target.c_str()) != 0) return errno;
        return SetTimes(item, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
    }

    int CopyFile(const Item& item) {
        const int in = m_files.Open(item.source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (in < 0) return errno;
        const int out = m_files.Open(item.target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (out < 0) {
            const int error = errno;
            m_files.Close(in);
            return error;
        }
        int error = CopyContents(item, in, out);
        m_files.Close(in);
        if (error == 0 && Cancelled()) {
            m_files.Close(out);
            return 0;
        }
        if (error == 0 && m_files.Fchmod(out, item.status.st_mode & 07777) != 0 && !PermissionErrorTolerated(errno))
            error = errno;
        // The data is on the medium before the file counts as copied; a failing close (a lost
        // write-back) fails the copy.
        if (error == 0 && m_files.Fdatasync(out) != 0) error = errno;
        if (m_files.Close(out) != 0 && error == 0) error = errno;
        if (error == 0 && SetTimes(item, 0) != 0) error = errno;
        return error;
    }

    int CopyContents(const Item& item, int in, int out) {
        for (;;) {
            if (Cancelled()) return 0;
            const ssize_t got = m_files.Read(in, m_buffer.data(), m_buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (got == 0) return 0;
            // A short write is continued until the piece is written; an error or a write that
            // makes no progress fails the copy.
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(got)) {
                const ssize_t put = m_files.Write(out, m_buffer.data() + done, static_cast<std::size_t>(got) - done);
                if (put < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                if (put == 0) return EIO;
                done += static_cast<std::size_t>(put);
            }
            m_complete += static_cast<std::uint64_t>(got);
            MaybeReport(item.source);
        }
    }

    std::shared_ptr<Shared> m_shared;
    MSFileOps& m_files;
    const std::string m_source;
    const std::string m_target;
    std::vector<Item> m_items;
    std::vector<char> m_buffer = std::vector<char>(kPieceBytes);
    std::uint64_t m_total = 0;
    std::uint64_t m_complete = 0;
    std::uint64_t m_lastReportBytes = 0;
    std::chrono::steady_clock::time_point m_lastReportTime;
    bool m_runningReported = false;
    std::optional<std::string> m_failedItem;
};

MSFileCopier::MSFileCopier(MSFileOps& files) : m_files(files), m_shared(std::make_shared<Shared>()) {}

MSFileCopier::~MSFileCopier() {
    Cancel();
    Unschedule();
    if (m_thread.joinable()) m_thread.join();
}

bool MSFileCopier::Schedule(platform::Dispatcher& dispatcher) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->dispatcher) return false;
    m_shared->dispatcher = &dispatcher;
    m_shared->owner = this;
    return true;
}

void MSFileCopier::Unschedule() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->dispatcher = nullptr;
    m_shared->owner = nullptr;
}

int MSFileCopier::Start(const std::string& source, const std::string& destinationFolder,
                        const std::optional<std::string>& name, StatusFunction function, void* info) {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (!m_shared->dispatcher || !function || m_thread.joinable()) return EINVAL;
    }
    const std::string targetName = name ? *name : LastComponent(source);
    if (!IsValidName(targetName)) return EINVAL;
    struct stat status {};
    if (m_files.Lstat(source, &status) != 0) return errno;
    if (m_files.Stat(destinationFolder, &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->function = function;
        m_shared->info = info;
    }
    std::string target = destinationFolder;
    if (target.empty() || target.back() != '/') target += '/';
    target += targetName;
    try {
        auto worker = std::make_shared<Worker>(m_shared, m_files, source, std::move(target));
        m_thread = std::thread([worker] { worker->Run(); });
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    return 0;
}

void MSFileCopier::Cancel() {
    if (m_thread.joinable()) m_shared->cancelled.store(true);
}

}  // namespace HXB

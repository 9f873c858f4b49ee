#pragma once
// The file operations the backup and copy engines use, behind one interface so that tests can
// inject faults (short transfers, ENOSPC, EIO, a failing close, a destination that disappears)
// without a special file system. Real runs use MSPosixFileOps, which is the POSIX calls and
// nothing more.
//
// Every call answers as its POSIX namesake does: -1 (or a null/negative value) with errno set on
// failure. Paths are file-system paths; descriptors are real descriptors of this process. All
// implementations here may be called from any number of threads at once.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace HXB {

class MSFileOps {
public:
    virtual ~MSFileOps() = default;

    virtual int Open(const std::string& path, int flags, mode_t mode = 0) = 0;
    virtual ssize_t Read(int fd, void* buffer, std::size_t count) = 0;
    virtual ssize_t Write(int fd, const void* buffer, std::size_t count) = 0;
    virtual int Fdatasync(int fd) = 0;
    // Asks the system to start writing the file's dirty pages to the medium and returns
    // without waiting for them. Only a hint: errors surface at the next Fdatasync.
    virtual void StartWriteback(int fd) = 0;
    // Asks the system to let go of the file's clean cached pages (dirty ones stay until they are
    // written). Only a hint: a backup calls it for what it will not read again from memory, so
    // that the page cache does not grow by every byte copied.
    virtual void DropCachedPages(int fd) = 0;
    // posix_fadvise over [offset, offset + length); unlike posix_fadvise, -1 and errno on error.
    virtual int Fadvise(int fd, off_t offset, off_t length, int advice) = 0;
    virtual int Close(int fd) = 0;
    virtual int Fstat(int fd, struct stat* status) = 0;
    virtual int Stat(const std::string& path, struct stat* status) = 0;
    virtual int Lstat(const std::string& path, struct stat* status) = 0;
    virtual int Mkdir(const std::string& path, mode_t mode) = 0;
    // The names in folder path, without "." and "..", in the order the system gives them.
    // -1 and errno when the folder cannot be opened or an error occurs while reading it.
    virtual int ReadDirectory(const std::string& path, std::vector<std::string>& names) = 0;
    // utimensat(AT_FDCWD, path, times, flags).
    virtual int Utimens(const std::string& path, const struct timespec times[2], int flags = 0) = 0;
    virtual int Chmod(const std::string& path, mode_t mode) = 0;
    virtual int Fchmod(int fd, mode_t mode) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual int Rmdir(const std::string& path) = 0;

    // Calls relative to an open folder (dirfd; AT_FDCWD for the working directory), for writes
    // that must stay below that folder whatever links appear in it. Faults match them as their
    // path namesakes (Openat as Open, Mkdirat as Mkdir, Fstatat as Lstat or Stat by its flags,
    // Unlinkat as Unlink or Rmdir, Futimens and Utimensat as Utimens), with the path the folder
    // was opened with joined to name.
    virtual int Openat(int dirfd, const std::string& name, int flags, mode_t mode = 0) = 0;
    virtual int Mkdirat(int dirfd, const std::string& name, mode_t mode) = 0;
    virtual int Fstatat(int dirfd, const std::string& name, struct stat* status, int flags) = 0;
    virtual int Unlinkat(int dirfd, const std::string& name, int flags) = 0;
    virtual int Symlinkat(const std::string& target, int dirfd, const std::string& name) = 0;
    virtual int Utimensat(int dirfd, const std::string& name, const struct timespec times[2], int flags) = 0;
    virtual int Futimens(int fd, const struct timespec times[2]) = 0;
    // The text of the symbolic link at path, whole (readlink(2) retried with a larger buffer).
    virtual int Readlink(const std::string& path, std::string& target) = 0;
};

// The plain POSIX calls.
class MSPosixFileOps : public MSFileOps {
public:
    int Open(const std::string& path, int flags, mode_t mode = 0) override;
    ssize_t Read(int fd, void* buffer, std::size_t count) override;
    ssize_t Write(int fd, const void* buffer, std::size_t count) override;
    int Fdatasync(int fd) override;
    void StartWriteback(int fd) override;
    void DropCachedPages(int fd) override;
    int Fadvise(int fd, off_t offset, off_t length, int advice) override;
    int Close(int fd) override;
    int Fstat(int fd, struct stat* status) override;
    int Stat(const std::string& path, struct stat* status) override;
    int Lstat(const std::string& path, struct stat* status) override;
    int Mkdir(const std::string& path, mode_t mode) override;
    int ReadDirectory(const std::string& path, std::vector<std::string>& names) override;
    int Utimens(const std::string& path, const struct timespec times[2], int flags = 0) override;
    int Chmod(const std::string& path, mode_t mode) override;
    int Fchmod(int fd, mode_t mode) override;
    int Unlink(const std::string& path) override;
    int Rmdir(const std::string& path) override;
    int Openat(int dirfd, const std::string& name, int flags, mode_t mode = 0) override;
    int Mkdirat(int dirfd, const std::string& name, mode_t mode) override;
    int Fstatat(int dirfd, const std::string& name, struct stat* status, int flags) override;
    int Unlinkat(int dirfd, const std::string& name, int flags) override;
    int Symlinkat(const std::string& target, int dirfd, const std::string& name) override;
    int Utimensat(int dirfd, const std::string& name, const struct timespec times[2], int flags) override;
    int Futimens(int fd, const struct timespec times[2]) override;
    int Readlink(const std::string& path, std::string& target) override;
};

// The process-wide POSIX instance (what the engines use unless given another).
MSFileOps& DefaultFileOps();

// Which call a fault applies to.
enum class MSFileOp {
    Open, Read, Write, Fdatasync, Fadvise, Close, Fstat, Stat, Lstat, Mkdir, ReadDirectory,
    Utimens, Chmod, Fchmod, Unlink, Rmdir, Symlink, Readlink
};

// One fault rule. A call matches when its operation is `op` and its path (for descriptor calls:
// the path the descriptor was opened with through these file operations) contains
// `pathContains` (empty: every path). Of the matching calls the first `skip` pass untouched;
// the rule then applies `times` times (negative: always).
struct MSFileFault {
    MSFileOp op = MSFileOp::Open;
    std::string pathContains;
    int error = 0;  // the call fails with this errno without being made (0: it is made)
    // Read/Write: at most this many bytes per call (a short transfer); with `error` 0 only.
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
    // Write: bytes that matching writes may still write in total; a write beyond it is cut to
    // what is left (a short write) and the next one fails with `budgetError` (ENOSPC: a full disk).
    std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
    int budgetError = 28;  // ENOSPC
    int skip = 0;
    int times = -1;
    // Runs before the call (also for calls that then fail), with the call's path: a test hook
    // that removes a destination, corrupts a file or cancels an engine. It runs with no lock
    // of these file operations held.
    std::function<void(const std::string& path)> before;
};

// POSIX calls with fault rules. Thread-safe; rules may be added while calls run.
class MSFaultyFileOps : public MSPosixFileOps {
public:
    void AddFault(MSFileFault fault);
    void ClearFaults();
    // How many calls a rule has applied to (in the order the rules were added).
    int Applied(std::size_t rule) const;

    int Open(const std::string& path, int flags, mode_t mode = 0) override;
    ssize_t Read(int fd, void* buffer, std::size_t count) override;
    ssize_t Write(int fd, const void* buffer, std::size_t count) override;
    int Fdatasync(int fd) override;
    int Fadvise(int fd, off_t offset, off_t length, int advice) override;
    int Close(int fd) override;
    int Fstat(int fd, struct stat* status) override;
    int Stat(const std::string& path, struct stat* status) override;
    int Lstat(const std::string& path, struct stat* status) override;
    int Mkdir(const std::string& path, mode_t mode) override;
    int ReadDirectory(const std::string& path, std::vector<std::string>& names) override;
    int Utimens(const std::string& path, const struct timespec times[2], int flags = 0) override;
    int Chmod(const std::string& path, mode_t mode) override;
    int Fchmod(int fd, mode_t mode) override;
    int Unlink(const std::string& path) override;
    int Rmdir(const std::string& path) override;
    int Openat(int dirfd, const std::string& name, int flags, mode_t mode = 0) override;
    int Mkdirat(int dirfd, const std::string& name, mode_t mode) override;
    int Fstatat(int dirfd, const std::string& name, struct stat* status, int flags) override;
    int Unlinkat(int dirfd, const std::string& name, int flags) override;
    int Symlinkat(const std::string& target, int dirfd, const std::string& name) override;
    int Utimensat(int dirfd, const std::string& name, const struct timespec times[2], int flags) override;
    int Futimens(int fd, const struct timespec times[2]) override;
    int Readlink(const std::string& path, std::string& target) override;

private:
    struct Rule {
        MSFileFault fault;
        int seen = 0;
        int applied = 0;
    };
    // What a call must do: fail with `error`, limit its byte count, or go on as is.
    struct Verdict {
        int error = 0;
        std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
    };
    Verdict Check(MSFileOp op, const std::string& path, std::size_t bytes = 0);
    std::string PathOf(int fd) const;
    // The path of name below the folder dirfd (name itself for AT_FDCWD).
    std::string PathAt(int dirfd, const std::string& name) const;
    void Remember(int fd, const std::string& path);

    mutable std::mutex m_mutex;
    std::vector<Rule> m_rules;
    std::unordered_map<int, std::string> m_paths;  // open descriptors and their paths
};

}  // namespace HXB

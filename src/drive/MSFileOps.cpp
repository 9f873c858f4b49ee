/*
 * Carries out file operations in two layers: one passes each request to the POSIX call, and the
 * other first runs it through a list of fault rules and then either fails it, shortens it or hands
 * it to the first layer. Rules match on paths, so the fault layer records the path of every
 * descriptor it opens and looks it up again for calls that have only a descriptor. A close removes
 * that record. The rules, their counters and the descriptor table share one mutex, which is
 * released before the real call is made.
 */
#include "drive/MSFileOps.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace HXB {

// O_CLOEXEC is added in the open itself, so no other thread can fork and exec between the open and
// a later fcntl and pass the descriptor on to the new program.
int MSPosixFileOps::Open(const std::string& path, int flags, mode_t mode) {
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}
ssize_t MSPosixFileOps::Read(int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); }
ssize_t MSPosixFileOps::Write(int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); }
int MSPosixFileOps::Fdatasync(int fd) { return ::fdatasync(fd); }
// Offset 0 with length 0 covers the file from its start to its end. The result is dropped because
// the caller only gives a hint.
void MSPosixFileOps::StartWriteback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
void MSPosixFileOps::DropCachedPages(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }
int MSPosixFileOps::Fadvise(int fd, off_t offset, off_t length, int advice) {
    // posix_fadvise returns the error number and leaves errno alone, so it is moved into errno to
    // fit the -1 convention of the other calls.
    const int error = ::posix_fadvise(fd, offset, length, advice);
    if (error == 0) return 0;
    errno = error;
    return -1;
}
int MSPosixFileOps::Close(int fd) { return ::close(fd); }
int MSPosixFileOps::Fstat(int fd, struct stat* status) { return ::fstat(fd, status); }
int MSPosixFileOps::Stat(const std::string& path, struct stat* status) { return ::stat(path.c_str(), status); }
int MSPosixFileOps::Lstat(const std::string& path, struct stat* status) { return ::lstat(path.c_str(), status); }
int MSPosixFileOps::Mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }

// Fills names from scratch. After a failure partway through, names can hold a partial list, so it
// is meaningful only when the answer is 0.
int MSPosixFileOps::ReadDirectory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return -1;
    for (;;) {
        // readdir returns null both at the end of the folder and on an error, and only errno tells
        // them apart. It is reset before each call so that a value left by earlier work is not
        // taken for a read error.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Saved before closedir, which may change errno itself.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int MSPosixFileOps::Utimens(const std::string& path, const struct timespec times[2], int flags) {
    return ::utimensat(AT_FDCWD, path.c_str(), times, flags);
}
int MSPosixFileOps::Chmod(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode); }
int MSPosixFileOps::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int MSPosixFileOps::Unlink(const std::string& path) { return ::unlink(path.c_str()); }
int MSPosixFileOps::Rmdir(const std::string& path) { return ::rmdir(path.c_str()); }
int MSPosixFileOps::Openat(int dirfd, const std::string& name, int flags, mode_t mode) {
    return ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
}
int MSPosixFileOps::Mkdirat(int dirfd, const std::string& name, mode_t mode) { return ::mkdirat(dirfd, name.c_str(), mode); }
int MSPosixFileOps::Fstatat(int dirfd, const std::string& name, struct stat* status, int flags) {
    return ::fstatat(dirfd, name.c_str(), status, flags);
}
int MSPosixFileOps::Unlinkat(int dirfd, const std::string& name, int flags) { return ::unlinkat(dirfd, name.c_str(), flags); }
int MSPosixFileOps::Symlinkat(const std::string& target, int dirfd, const std::string& name) {
    return ::symlinkat(target.c_str(), dirfd, name.c_str());
}
int MSPosixFileOps::Utimensat(int dirfd, const std::string& name, const struct timespec times[2], int flags) {
    return ::utimensat(dirfd, name.c_str(), times, flags);
}
int MSPosixFileOps::Futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }

// readlink neither terminates the text nor says that it was cut, so a result that fills the buffer
// is ambiguous and is read again with twice the room. A 256-byte link fills the first buffer; the
// second read, with 512 bytes, returns 256 and is accepted. target is changed only on success.
int MSPosixFileOps::Readlink(const std::string& path, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return -1;
        // Strictly less: a length equal to the buffer size may be a cut link.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            target = std::move(buffer);
            return 0;
        }
        // Possibly cut: once the buffer passes the largest path, the link cannot be stored.
        if (buffer.size() > 65536) {
            errno = ENAMETOOLONG;
            return -1;
        }
        buffer.assign(buffer.size() * 2, '\0');
    }
}

// The static is built on the first call, which C++ makes safe across threads. The object has no
// fields of its own, so all callers can share it.
MSFileOps& DefaultFileOps() {
    static MSPosixFileOps ops;
    return ops;
}

// ---- faults

void MSFaultyFileOps::AddFault(MSFileFault fault) {
    std::lock_guard lock(m_mutex);
    // The rule's position in the list is the index Applied expects, and both its counters start at
    // zero.
    m_rules.push_back(Rule{std::move(fault)});
}

void MSFaultyFileOps::ClearFaults() {
    std::lock_guard lock(m_mutex);
    // Indexes start again from 0 after this. Paths of open descriptors are kept, so rules added
    // later still match files opened earlier.
    m_rules.clear();
}

int MSFaultyFileOps::Applied(std::size_t rule) const {
    std::lock_guard lock(m_mutex);
    return rule < m_rules.size() ? m_rules[rule].applied : 0;
}

// Returns a copy, since the table may change once the lock is released. A descriptor not opened
// through this object gives an empty path, which only rules with an empty pathContains match.
std::string MSFaultyFileOps::PathOf(int fd) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_paths.find(fd);
    return it == m_paths.end() ? std::string() : it->second;
}

// Builds the path that rules are matched against; the real call still uses dirfd and name. With
// dirfd opened as "/dst", the name "a" gives "/dst/a" and "." gives "/dst".
std::string MSFaultyFileOps::PathAt(int dirfd, const std::string& name) const {
    if (dirfd == AT_FDCWD) return name;
    if (name == ".") return PathOf(dirfd);
    return PathOf(dirfd) + "/" + name;
}

void MSFaultyFileOps::Remember(int fd, const std::string& path) {
    // A failed open has nothing to record, and returning here leaves its errno for the caller.
    if (fd < 0) return;
    std::lock_guard lock(m_mutex);
    // Assignment replaces an older entry, because the system reuses descriptor numbers.
    m_paths[fd] = path;
}

// Combines all matching rules into one verdict: the first error in rule order wins and the
// smallest byte limit holds. Counters and budgets change here, so it must be called exactly once
// per operation. It takes the mutex itself, so callers must not hold it; PathOf, as an argument,
// has finished before this starts.
MSFaultyFileOps::Verdict MSFaultyFileOps::Check(MSFileOp op, const std::string& path, std::size_t bytes) {
    std::vector<std::function<void(const std::string&)>> hooks;
    Verdict verdict;
    {
        std::lock_guard lock(m_mutex);
        for (Rule& rule : m_rules) {
            const MSFileFault& fault = rule.fault;
            if (fault.op != op || path.find(fault.pathContains) == std::string::npos) continue;
            // Counts every matching call, including those let through. With skip 2 and times 1,
            // calls one and two pass here, the third gets the fault, and the fourth stops at the
            // times test below.
            if (rule.seen++ < fault.skip) continue;
            if (fault.times >= 0 && rule.applied >= fault.times) continue;
            ++rule.applied;
            // The hook is copied, so it stays valid even if the rule list is changed before it
            // runs.
            if (fault.before) hooks.push_back(fault.before);
            if (fault.error != 0 && verdict.error == 0) verdict.error = fault.error;
            verdict.maxBytes = std::min(verdict.maxBytes, fault.maxBytes);
            // The largest value means no budget and is never counted down.
            if (op == MSFileOp::Write && fault.budget != std::numeric_limits<std::uint64_t>::max()) {
                MSFileFault& mutableFault = rule.fault;
                if (mutableFault.budget == 0) {
                    if (verdict.error == 0) verdict.error = fault.budgetError;
                } else {
                    // Charges what this write may transfer, after the limits found so far. With a
                    // budget of 100 and writes of 60 bytes, the first is allowed 60, the second is
                    // cut to the remaining 40, and the third finds 0 and fails with budgetError.
                    const std::size_t allowed = static_cast<std::size_t>(
                        std::min<std::uint64_t>(mutableFault.budget, std::min(bytes, verdict.maxBytes)));
                    verdict.maxBytes = allowed;
                    mutableFault.budget -= allowed;
                }
            }
        }
    }
    // Run after the lock is released, because a hook may call back into these operations and the
    // mutex is not recursive.
    for (const auto& hook : hooks) hook(path);
    return verdict;
}

int MSFaultyFileOps::Open(const std::string& path, int flags, mode_t mode) {
    const Verdict verdict = Check(MSFileOp::Open, path);
    if (verdict.error) {
        errno = verdict.error;
        return -1;
    }
    const int fd = MSPosixFileOps::Open(path, flags, mode);
    // Recorded under the path as the caller gave it, so rules match that spelling, not a resolved
    // one.
    Remember(fd, path);
    return fd;
}

int MSFaultyFileOps::Openat(int dirfd, const std::string& name, int flags, mode_t mode) {
    const std::string path = PathAt(dirfd, name);
    const Verdict verdict = Check(MSFileOp::Open, path);
    if (verdict.error) {
        errno = verdict.error;
        return -1;
    }
    const int fd = MSPosixFileOps::Openat(dirfd, name, flags, mode);
    Remember(fd, path);
    return fd;
}

ssize_t MSFaultyFileOps::Read(int fd, void* buffer, std::size_t count) {
    const Verdict verdict = Check(MSFileOp::Read, PathOf(fd), count);
    if (verdict.error) {
        errno = verdict.error;
        return -1;
    }
    // Without a limit maxBytes is the largest size, so count passes unchanged. A limit of 0 makes
    // the read return 0, the same answer as at the end of a file.
    return MSPosixFileOps::Read(fd, buffer, std::min(count, verdict.maxBytes));
}

ssize_t MSFaultyFileOps::Write(int fd, const void* buffer, std::size_t count) {
    const Verdict verdict = Check(MSFileOp::Write, PathOf(fd), count);
    if (verdict.error) {
        errno = verdict.error;
        return -1;
    }
    return MSPosixFileOps::Write(fd, buffer, std::min(count, verdict.maxBytes));
}

// The calls below fail with the rule's errno or are made as they are.
#define HXB_FAULTY_CALL(op, path, call)         \
    do {                                        \
        const Verdict verdict = Check(op, path); \
        if (verdict.error) {                    \
            errno = verdict.error;              \
            return -1;                          \
        }                                       \
        return call;                            \
    } while (false)

int MSFaultyFileOps::Fdatasync(int fd) {
    HXB_FAULTY_CALL(MSFileOp::Fdatasync, PathOf(fd), MSPosixFileOps::Fdatasync(fd));
}
int MSFaultyFileOps::Fadvise(int fd, off_t offset, off_t length, int advice) {
    HXB_FAULTY_CALL(MSFileOp::Fadvise, PathOf(fd), MSPosixFileOps::Fadvise(fd, offset, length, advice));
}
// The table entry is removed before the descriptor is released. In the other order, another thread
// could open a file, get the same number and record it, and this call would then erase the new
// entry.
int MSFaultyFileOps::Close(int fd) {
    std::string path;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_paths.find(fd);
        if (it != m_paths.end()) {
            path = it->second;
            m_paths.erase(it);
        }
    }
    const Verdict verdict = Check(MSFileOp::Close, path);
    // A failing close still releases the descriptor, as close(2) does on Linux.
    const int result = MSPosixFileOps::Close(fd);
    // errno is set after the real close so that the close cannot overwrite the injected value.
    if (verdict.error) {
        errno = verdict.error;
        return -1;
    }
    return result;
}
int MSFaultyFileOps::Fstat(int fd, struct stat* status) {
    HXB_FAULTY_CALL(MSFileOp::Fstat, PathOf(fd), MSPosixFileOps::Fstat(fd, status));
}
int MSFaultyFileOps::Stat(const std::string& path, struct stat* status) {
    HXB_FAULTY_CALL(MSFileOp::Stat, path, MSPosixFileOps::Stat(path, status));
}
int MSFaultyFileOps::Lstat(const std::string& path, struct stat* status) {
    HXB_FAULTY_CALL(MSFileOp::Lstat, path, MSPosixFileOps::Lstat(path, status));
}
int MSFaultyFileOps::Mkdir(const std::string& path, mode_t mode) {
    HXB_FAULTY_CALL(MSFileOp::Mkdir, path, MSPosixFileOps::Mkdir(path, mode));
}
int MSFaultyFileOps::ReadDirectory(const std::string& path, std::vector<std::string>& names) {
    // An injected error returns before the real call, so names then keeps its earlier contents.
    HXB_FAULTY_CALL(MSFileOp::ReadDirectory, path, MSPosixFileOps::ReadDirectory(path, names));
}
int MSFaultyFileOps::Utimens(const std::string& path, const struct timespec times[2], int flags) {
    HXB_FAULTY_CALL(MSFileOp::Utimens, path, MSPosixFileOps::Utimens(path, times, flags));
}
int MSFaultyFileOps::Chmod(const std::string& path, mode_t mode) {
    HXB_FAULTY_CALL(MSFileOp::Chmod, path, MSPosixFileOps::Chmod(path, mode));
}
int MSFaultyFileOps::Fchmod(int fd, mode_t mode) {
    HXB_FAULTY_CALL(MSFileOp::Fchmod, PathOf(fd), MSPosixFileOps::Fchmod(fd, mode));
}
int MSFaultyFileOps::Unlink(const std::string& path) {
    HXB_FAULTY_CALL(MSFileOp::Unlink, path, MSPosixFileOps::Unlink(path));
}
int MSFaultyFileOps::Rmdir(const std::string& path) {
    HXB_FAULTY_CALL(MSFileOp::Rmdir, path, MSPosixFileOps::Rmdir(path));
}

int MSFaultyFileOps::Mkdirat(int dirfd, const std::string& name, mode_t mode) {
    HXB_FAULTY_CALL(MSFileOp::Mkdir, PathAt(dirfd, name), MSPosixFileOps::Mkdirat(dirfd, name, mode));
}
int MSFaultyFileOps::Fstatat(int dirfd, const std::string& name, struct stat* status, int flags) {
    // The flags decide which rules apply: a lookup that does not follow links counts as Lstat, any
    // other as Stat.
    const MSFileOp op = (flags & AT_SYMLINK_NOFOLLOW) ? MSFileOp::Lstat : MSFileOp::Stat;
    HXB_FAULTY_CALL(op, PathAt(dirfd, name), MSPosixFileOps::Fstatat(dirfd, name, status, flags));
}
int MSFaultyFileOps::Unlinkat(int dirfd, const std::string& name, int flags) {
    const MSFileOp op = (flags & AT_REMOVEDIR) ? MSFileOp::Rmdir : MSFileOp::Unlink;
    HXB_FAULTY_CALL(op, PathAt(dirfd, name), MSPosixFileOps::Unlinkat(dirfd, name, flags));
}
int MSFaultyFileOps::Symlinkat(const std::string& target, int dirfd, const std::string& name) {
    // Matched by where the link is created, not by the text it points to.
    HXB_FAULTY_CALL(MSFileOp::Symlink, PathAt(dirfd, name), MSPosixFileOps::Symlinkat(target, dirfd, name));
}
int MSFaultyFileOps::Utimensat(int dirfd, const std::string& name, const struct timespec times[2], int flags) {
    HXB_FAULTY_CALL(MSFileOp::Utimens, PathAt(dirfd, name), MSPosixFileOps::Utimensat(dirfd, name, times, flags));
}
int MSFaultyFileOps::Futimens(int fd, const struct timespec times[2]) {
    // Shares the Utimens operation with the path-based calls, so one rule, with one set of
    // counters, covers all three ways of setting times.
    HXB_FAULTY_CALL(MSFileOp::Utimens, PathOf(fd), MSPosixFileOps::Futimens(fd, times));
}
int MSFaultyFileOps::Readlink(const std::string& path, std::string& target) {
    HXB_FAULTY_CALL(MSFileOp::Readlink, path, MSPosixFileOps::Readlink(path, target));
}

#undef HXB_FAULTY_CALL

}  // namespace HXB

/*
 * Gives callers POSIX-style descriptors on the nodes of a simulated machine, each backed by a real
 * descriptor of the disk's image file or of a plain file. An open, or the adoption of a descriptor
 * opened elsewhere, leaves a record in the core's file table; later calls look it up by number,
 * and close drops it. The record holds the node's byte window and a position kept here, so the
 * kernel's own file offset plays no part. Table and disks are guarded by the core's mutex, which
 * ioctl releases before it runs a responder.
 */
#include "platform/sim/SimDeviceNodes.h"

#include "platform/sim/SimMountInfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sim {

namespace {

// The open flags that reach the image file: the access mode only. O_EXCL is the machine's
// business (see exclusiveConflictLocked); creation and truncation never touch an image.
int realFlags(int flags) { return (flags & O_ACCMODE) | O_CLOEXEC; }

// The flags recorded for a descriptor.
int recordedFlags(int flags) { return flags & (O_ACCMODE | O_EXCL | O_CLOEXEC); }

// The descriptor's record; null with errno EBADF for a descriptor the machine did not hand
// out. Called with the core's mutex held.
OpenFile* openFileLocked(SimCore& core, int fd) {
    // The pointer is into the core's table, so it holds only while the mutex stays held and the
    // entry is not erased.
    auto it = core.files.find(fd);
    if (it != core.files.end()) return &it->second;
    errno = EBADF;
    return nullptr;
}

// Records fd as a descriptor of node (opened as path, with flags). Called with the core's
// mutex held.
void recordNodeFileLocked(SimCore& core, int fd, const SimNode& node, const std::string& path, int flags) {
    // The window is copied from the node and the disk is shared, so the descriptor keeps both for
    // as long as its record lives. The position starts at 0, the first byte of the window rather
    // than of the image.
    OpenFile f;
    f.disk = node.disk;
    f.path = path;
    f.kind = node.kind;
    f.start = node.start;
    f.length = node.length;
    f.flags = flags;
    core.files[fd] = std::move(f);
}

// Opens the disk's image: the file the disk was made over and nothing else. A symbolic link
// or another file put at its name since (a rename over it) is refused (ELOOP, ESTALE) before
// anything could be read or written through it, and a FIFO there does not block the open.
int openImage(const SimDisk& disk, int flags) {
    const int fd = ::open(disk.imagePath().c_str(), flags | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    // The check is made on the open descriptor, not on the name, so the file compared is the very
    // one that will be read and written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != disk.imageDev ||
        static_cast<std::uint64_t>(st.st_ino) != disk.imageIno) {
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = ESTALE;
        return -1;
    }
    // O_NONBLOCK served only the open; the descriptor goes on in blocking mode.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// The access mode is a two-bit field with three defined values on Linux; the fourth combination,
// 3, is refused.
int validAccess(int flags) {
    const int mode = flags & O_ACCMODE;
    return mode == O_RDONLY || mode == O_WRONLY || mode == O_RDWR;
}

} // namespace

int SimDeviceNodes::open(const char* path, int flags) { return openImpl(path, flags, false); }

int SimDeviceNodes::openAsHelper(const char* path, int flags) { return openImpl(path, flags, true); }

// The gates run in a fixed order: the lasting open error, the countdown of busy opens, then the
// exclusive check. An attempt stopped by one gate does not reach the next, so a lasting error uses
// up no busy open. The lock is held throughout for a node, so no other exclusive open can slip in
// between the check and the record.
int SimDeviceNodes::openImpl(const char* path, int flags, bool asHelper) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (!validAccess(flags)) {
        errno = EINVAL;
        return -1;
    }
    const std::string p(path);
    std::unique_lock<std::mutex> lock(m_core->mutex);
    const SimNode* node = m_core->nodeLocked(p);
    if (!node) {
        // openPlain takes the same mutex to record its descriptor, and it is not recursive:
        // calling it with the lock held would deadlock.
        lock.unlock();
        return openPlain(p, flags);
    }
    SimDisk& disk = *node->disk;
    // Logged ahead of the gates, so refused attempts show up in the disk's log too.
    disk.appendLocked(LogEntry{"open", p, 0, 0, flags, {}});
    Faults& faults = disk.faultsLocked();
    // The helper gets past permission errors only. With openErrno at EACCES a plain open fails and
    // openAsHelper goes on; with EIO both fail.
    if (faults.openErrno != 0 && !(asHelper && (faults.openErrno == EACCES || faults.openErrno == EPERM))) {
        errno = faults.openErrno;
        return -1;
    }
    // With busyOpens at 2, the first two opens to get here fail with EBUSY and the third goes on.
    if (faults.busyOpens > 0) {
        --faults.busyOpens;
        errno = EBUSY;
        return -1;
    }
    if ((flags & O_EXCL) && m_core->exclusiveConflictLocked(p, *node)) {
        errno = EBUSY;
        return -1;
    }
    const int fd = openImage(disk, realFlags(flags));
    if (fd < 0) return -1;
    recordNodeFileLocked(*m_core, fd, *node, p, recordedFlags(flags));
    return fd;
}

int SimDeviceNodes::openPlain(const std::string& path, int flags) {
    // Only regular files, never through a symbolic link: the simulated machine never opens a
    // real device node. O_NONBLOCK keeps a FIFO swapped in after the check from blocking the
    // open, O_NOFOLLOW a link swapped in from being followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    const int fd = ::open(path.c_str(), realFlags(flags) | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return -1;
    // Checked again on the descriptor, since the name may have come to mean something else after
    // lstat.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    OpenFile f;
    f.path = path;
    // Exclusive use is tracked between nodes of one disk; a plain file has no disk, so the flag is
    // not kept.
    f.flags = recordedFlags(flags) & ~O_EXCL;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->files[fd] = std::move(f);
    return fd;
}

// Keeps the recorded flags under the node's path for a later adopt, because O_EXCL cannot be read
// back from a descriptor with F_GETFL. The record must then go: left in place, an exclusive one
// would collide with its own adoption. The inner scope ends the lock before close takes it again.
void SimDeviceNodes::handOver(int fd) {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        auto it = m_core->files.find(fd);
        if (it != m_core->files.end()) m_core->pendingAdoptFlags[it->second.path] = it->second.flags;
    }
    close(fd);
}

// Takes in a descriptor opened elsewhere, once it proves to be of the file that path stands for.
// On failure the descriptor is neither recorded nor closed and stays the caller's.
int SimDeviceNodes::adopt(int fd, const char* path) {
    if (!path || fd < 0) {
        errno = path ? EBADF : EFAULT;
        return -1;
    }
    const std::string p(path);
    struct stat fst {};
    if (::fstat(fd, &fst) != 0) return -1;
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return -1;

    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (m_core->files.count(fd)) {
        errno = EBUSY;  // already a descriptor of this machine
        return -1;
    }
    const SimNode* node = m_core->nodeLocked(p);
    if (!node) {
        struct stat pst {};
        if (::stat(p.c_str(), &pst) != 0) return -1;
        // Device and inode together identify a file, so another name for the same file is
        // accepted.
        if (!S_ISREG(pst.st_mode) || pst.st_dev != fst.st_dev || pst.st_ino != fst.st_ino) {
            errno = EINVAL;
            return -1;
        }
        OpenFile f;
        f.path = p;
        f.flags = fl & O_ACCMODE;
        m_core->files[fd] = std::move(f);
        return fd;
    }
    SimDisk& disk = *node->disk;
    if (fst.st_dev != disk.imageDev || fst.st_ino != disk.imageIno) {
        errno = EINVAL;
        return -1;
    }
    int flags = fl & O_ACCMODE;
    auto pending = m_core->pendingAdoptFlags.find(p);
    if (pending != m_core->pendingAdoptFlags.end()) {
        // The kept flags count only if their access mode matches the descriptor's. Kept O_RDWR |
        // O_EXCL makes an O_RDWR descriptor exclusive, while an O_RDONLY one stays as it is. They
        // are erased either way, so they serve one adoption at most.
        if ((pending->second & O_ACCMODE) == flags) flags = pending->second;
        m_core->pendingAdoptFlags.erase(pending);
    }
    disk.appendLocked(LogEntry{"adopt", p, 0, 0, flags, {}});
    if ((flags & O_EXCL) && m_core->exclusiveConflictLocked(p, *node)) {
        errno = EBUSY;
        return -1;
    }
    recordNodeFileLocked(*m_core, fd, *node, p, flags);
    return fd;
}

int SimDeviceNodes::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        auto it = m_core->files.find(fd);
        if (it != m_core->files.end()) {
            if (it->second.disk) it->second.disk->appendLocked(LogEntry{"close", it->second.path, 0, 0, 0, {}});
            // The record goes before the number is given back to the system. The other way round,
            // another thread could be handed the same number and have its new record erased.
            m_core->files.erase(it);
        }
    }
    // A descriptor the machine never recorded is still the caller's: close it like close(2).
    return ::close(fd);
}

// Moves the recorded position only, without touching the kernel's offset. A position past the end
// is allowed: a read there gives 0 bytes and a write fails with ENOSPC.
std::int64_t SimDeviceNodes::seek(int fd, std::int64_t offset, int whence) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    OpenFile* file = openFileLocked(*m_core, fd);
    if (!file) return -1;
    OpenFile& f = *file;
    std::int64_t base = 0;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<std::int64_t>(f.position);
        break;
    case SEEK_END: {
        if (f.disk) {
            base = static_cast<std::int64_t>(f.length);
        } else {
            struct stat st {};
            if (::fstat(fd, &st) != 0) return -1;
            base = st.st_size;
        }
        break;
    }
    default:
        errno = EINVAL;
        return -1;
    }
    // The first test comes before the sum is formed, so the sum cannot overflow. From base 100, an
    // offset of -101 gives -1 and EINVAL, and the position stays put.
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) {
        errno = offset > 0 ? EOVERFLOW : EINVAL;
        return -1;
    }
    f.position = static_cast<std::uint64_t>(base + offset);
    return base + offset;
}

ssize_t SimDeviceNodes::read(int fd, void* buf, std::size_t len) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    OpenFile* file = openFileLocked(*m_core, fd);
    if (!file) return -1;
    const ssize_t n = simReadLocked(fd, *file, buf, len, file->position);
    // Advances by what was moved, not by what was asked: a 4096-byte request halved by a
    // short-read fault moves the position by 2048.
    if (n > 0) file->position += static_cast<std::uint64_t>(n);
    return n;
}

ssize_t SimDeviceNodes::write(int fd, const void* buf, std::size_t len) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    OpenFile* file = openFileLocked(*m_core, fd);
    if (!file) return -1;
    // A write is cut at the window's end. In a window of 1000 bytes, 200 bytes at position 900 put
    // down at most 100; once the position is 1000, the next write fails with ENOSPC.
    const ssize_t n = simWriteLocked(fd, *file, buf, len, file->position);
    if (n > 0) file->position += static_cast<std::uint64_t>(n);
    return n;
}

// The offset counts from the start of the node's window, and the recorded position is neither used
// nor moved.
ssize_t SimDeviceNodes::pread(int fd, void* buf, std::size_t len, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    OpenFile* file = openFileLocked(*m_core, fd);
    if (!file) return -1;
    return simReadLocked(fd, *file, buf, len, offset);
}

ssize_t SimDeviceNodes::pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    OpenFile* file = openFileLocked(*m_core, fd);
    if (!file) return -1;
    return simWriteLocked(fd, *file, buf, len, offset);
}

ssize_t SimDeviceNodes::zeroRange(int fd, std::uint64_t offset, std::size_t len) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    OpenFile* file = openFileLocked(*m_core, fd);
    if (!file) return -1;
    // Length and offset change places in this call; both are integers, so a mix-up would compile
    // without complaint.
    return simZeroLocked(fd, *file, len, offset);
}

// Works in two steps: under the lock it logs the request and copies what it needs, then it answers
// from the copies. The shared disk pointer keeps the disk alive even if the descriptor is closed
// while a responder runs.
int SimDeviceNodes::ioctl(int fd, std::uint64_t request, void* arg) {
    std::shared_ptr<SimDisk> disk;
    std::string path;
    ScsiResponder scsi;
    MountInfoResponder mountInfo;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        OpenFile* file = openFileLocked(*m_core, fd);
        if (!file) return -1;
        const OpenFile& f = *file;
        if (!f.disk) {
            errno = ENOTTY;  // a plain file answers no control request
            return -1;
        }
        if (f.disk->removed) {
            errno = ENXIO;
            return -1;
        }
        disk = f.disk;
        path = f.path;
        LogEntry e{"ioctl", path, 0, 0, 0, {}};
        if (request == SCIOCCOMMAND) {
            e.op = "scsi";
            if (arg) {
                const auto* req = static_cast<const scsireq_t*>(arg);
                e.length = req->datalen;
                // Bounded by the array, because cmdlen is the caller's and is only checked further
                // down.
                e.cdb.assign(req->cmd, req->cmd + std::min<std::size_t>(req->cmdlen, sizeof(req->cmd)));
            }
        } else if (request == KIVFSIOC_GETMOUNTINFO) {
            e.op = "mountinfo";
        }
        disk->appendLocked(std::move(e));
        // Applies to every request on a disk's descriptor, after logging and before the argument
        // checks.
        if (int err = disk->faultsLocked().ioctlErrno) {
            errno = err;
            return -1;
        }
        scsi = disk->scsiResponderLocked();
        mountInfo = disk->mountInfoResponderLocked();
    }
    // Responders run without the machine's lock: they may use the machine themselves.
    if (request == SCIOCCOMMAND) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        auto* req = static_cast<scsireq_t*>(arg);
        auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(req->databuf));
        // A null buffer is fine for a command without data, such as TEST UNIT READY.
        if (req->datalen > 0 && !data) {
            errno = EFAULT;
            return -1;
        }
        if (req->cmdlen == 0 || req->cmdlen > sizeof(req->cmd)) {
            errno = EINVAL;
            return -1;
        }
        // The return value 0 says only that the request was delivered. A command that ends in
        // CHECK CONDITION also returns 0, and its outcome is in the request's status, retsts and
        // sense fields.
        simRunScsi(scsi, *disk, *req, data);
        return 0;
    }
    if (request == KIVFSIOC_GETMOUNTINFO) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (int err = simAskMountInfo(mountInfo, *static_cast<mountinfo_t*>(arg))) {
            errno = err;
            return -1;
        }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// For a partition this is the partition's own length, not the disk's. The two outputs are written
// on success only.
int SimDeviceNodes::getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    OpenFile* file = openFileLocked(*m_core, fd);
    if (!file) return -1;
    const OpenFile& f = *file;
    if (!f.disk) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        bytes = static_cast<std::uint64_t>(st.st_size);
        blockSize = 512;
        return 0;
    }
    if (f.disk->removed) {
        errno = ENXIO;
        return -1;
    }
    if (f.kind == NodeKind::Generic) {
        errno = ENOTTY;  // a SCSI generic node has no size of its own
        return -1;
    }
    bytes = f.length;
    blockSize = f.disk->blockSize();
    return 0;
}

int SimDeviceNodes::flush(int fd) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    OpenFile* file = openFileLocked(*m_core, fd);
    if (!file) return -1;
    const OpenFile& f = *file;
    if (f.disk) {
        if (f.disk->removed) {
            errno = ENXIO;
            return -1;
        }
        f.disk->appendLocked(LogEntry{"flush", f.path, 0, 0, 0, {}});
    }
    // Syncs the whole image file, whichever node's window the descriptor has, and holds the
    // machine's lock meanwhile.
    return ::fdatasync(fd);
}

} // namespace platform::sim

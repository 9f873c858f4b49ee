/*
 * Offers POSIX-like calls on descriptors of regular files, block devices and character devices,
 * keeping one shared record per descriptor number. Most calls start in record(), which finds or
 * builds that state and notices a reused number. Block devices are then served with O_DIRECT,
 * through an aligned bounce buffer where needed, and with a position kept here; the other kinds
 * mostly get the plain system call. SCSI requests go to the sg node or the node itself and, when
 * the kernel refuses one with EPERM to a process without CAP_SYS_RAWIO, to a helper session kept
 * per node.
 */
#include "platform/linux/LinuxDeviceNodes.h"

#include "platform/Records.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/linux/SgIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace platform::linuxhost {

namespace {

// Set from st_mode in makeRecord and used to choose the path of each transfer; Other is what
// remains, such as a directory or a pipe.
enum class Kind { File, Block, Char, Other };

// Offsets arrive unsigned; keeping them at or below this bound means the casts to off_t cannot
// turn negative.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
// Stands in when a device gives no usable logical block size, and is what getSize reports for a
// regular file.
constexpr std::uint32_t kDefaultBlockSize = 512;
// Flags a caller may open a node with; anything else (O_CREAT, O_TRUNC, O_APPEND...) is refused.
constexpr int kAllowedOpenFlags =
    O_ACCMODE | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_DIRECT | O_SYNC | O_DSYNC | O_NOCTTY;

int failWith(int err) {
    errno = err;
    return -1;
}

// Keeps errno across cleanup calls.
class ErrnoKeeper {
public:
    // Takes the value at construction, so the keeper must be created before the cleanup call whose
    // errno it hides.
    ErrnoKeeper() : m_saved(errno) {}
    ~ErrnoKeeper() { errno = m_saved; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int m_saved;
};

// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 1536 & 1535 is 1024
// and is refused.
bool validBlockSize(std::uint32_t bs) { return bs >= 512 && (bs & (bs - 1)) == 0; }

// Never fails: a failed ioctl or an unusable answer gives the default, so callers can divide by
// the result and align to it.
std::uint32_t logicalBlockSize(int fd) {
    int bs = 0;
    if (::ioctl(fd, BLKSSZGET, &bs) != 0 || bs <= 0 || !validBlockSize(static_cast<std::uint32_t>(bs)))
        return kDefaultBlockSize;
    return static_cast<std::uint32_t>(bs);
}

// Direct I/O can require the memory address to be aligned, not just the offset and length.
bool isAligned(const void* p, std::uint32_t bs) { return reinterpret_cast<std::uintptr_t>(p) % bs == 0; }

// EINTR means no byte was transferred, and the offset is explicit, so the same call can simply be
// repeated.
ssize_t retryPread(int fd, void* buf, std::size_t len, std::uint64_t off) {
    ssize_t n;
    do {
        n = ::pread(fd, buf, len, static_cast<off_t>(off));
    } while (n < 0 && errno == EINTR);
    return n;
}

// Repeats on EINTR as retryPread does; a short count goes back to the caller, which decides
// whether to go on.
ssize_t retryPwrite(int fd, const void* buf, std::size_t len, std::uint64_t off) {
    ssize_t n;
    do {
        n = ::pwrite(fd, buf, len, static_cast<off_t>(off));
    } while (n < 0 && errno == EINTR);
    return n;
}

// Memory from posix_memalign must be released with free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

// Gives null on failure without relying on errno, which posix_memalign does not set; the callers
// report ENOMEM themselves. The alignment must be a power of two, which logicalBlockSize ensures.
AlignedBuffer allocateBounce(std::uint32_t bs) {
    void* p = nullptr;
    if (::posix_memalign(&p, bs, LinuxDeviceNodes::kBounceBytes) != 0)
        return nullptr;
    return AlignedBuffer(static_cast<std::uint8_t*>(p));
}

// Offset and length checks shared by every positioned transfer.
bool validRange(std::size_t len, std::uint64_t off) {
    // The end is checked by subtraction because off + len could wrap. With off 10 below the limit,
    // a len of 20 fails since 20 > 10.
    return len <= static_cast<std::size_t>(std::numeric_limits<ssize_t>::max()) && off <= kMaxOffset &&
           len <= kMaxOffset - off;
}

// One aligned window of a block-device transfer through the bounce buffer: the user bytes
// [pos, pos + want) lie at lead within [start, start + span).
struct Window {
    std::uint64_t start;
    std::size_t lead;
    std::size_t want;
    std::size_t span;
};

// Widens a request to whole blocks. For pos 1000, 100 bytes remaining and blocks of 512, lead is
// 488, start 512, want 100 (if the buffer holds that much) and span (488 + 100 + 511) / 512 * 512
// = 1024.
Window windowAt(std::uint64_t pos, std::size_t remaining, std::uint32_t bs) {
    Window w{};
    w.lead = static_cast<std::size_t>(pos % bs);
    w.start = pos - w.lead;
    w.want = std::min(remaining, LinuxDeviceNodes::kBounceBytes - w.lead);
    w.span = (w.lead + w.want + bs - 1) / bs * bs;
    return w;
}

// Reads any byte range from a descriptor that accepts only whole blocks: each window is read into
// the bounce buffer and the wanted part copied out. Returns fewer bytes than asked at the end of
// the medium, as pread does.
ssize_t blockPread(int fd, std::uint32_t bs, void* buf, std::size_t len, std::uint64_t off) {
    if (len == 0)
        return 0;
    // When address, offset and length are all aligned, the device can transfer straight into the
    // caller's memory without a copy.
    if (isAligned(buf, bs) && off % bs == 0 && len % bs == 0)
        return retryPread(fd, buf, len, off);
    AlignedBuffer bounce = allocateBounce(bs);
    if (!bounce)
        return failWith(ENOMEM);
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    while (done < len) {
        const Window w = windowAt(off + done, len - done, bs);
        const ssize_t n = retryPread(fd, bounce.get(), w.span, w.start);
        // Bytes already copied take precedence over the error, which is reported only when nothing
        // was read.
        if (n < 0)
            return done ? static_cast<ssize_t>(done) : -1;
        if (static_cast<std::size_t>(n) <= w.lead)
            break;  // at or past the end of the medium
        // The count includes the lead bytes before the caller's range. With lead 488, want 100 and
        // 512 bytes read, only 24 belong to the caller.
        const std::size_t got = std::min(w.want, static_cast<std::size_t>(n) - w.lead);
        std::memcpy(out + done, bounce.get() + w.lead, got);
        done += got;
        if (got < w.want)
            break;
    }
    return static_cast<ssize_t>(done);
}

// Writes any byte range by read, modify and write: blocks covered only in part are loaded first,
// so that their other bytes go back unchanged. Each window reaches the device in one write, and a
// short write ends the loop.
ssize_t blockPwrite(int fd, std::uint32_t bs, const void* buf, std::size_t len, std::uint64_t off) {
    if (len == 0)
        return 0;
    if (isAligned(buf, bs) && off % bs == 0 && len % bs == 0)
        return retryPwrite(fd, buf, len, off);
    AlignedBuffer bounce = allocateBounce(bs);
    if (!bounce)
        return failWith(ENOMEM);
    const auto* in = static_cast<const std::uint8_t*>(buf);
    std::size_t done = 0;
    // Reports an error only when nothing has been written yet; otherwise the caller gets the count
    // so far and can continue from there.
    auto stop = [&done](int err) -> ssize_t { return done ? static_cast<ssize_t>(done) : failWith(err); };
    while (done < len) {
        const Window w = windowAt(off + done, len - done, bs);
        // Read back the blocks the new bytes cover only in part.
        const bool headPartial = w.lead != 0 || w.want < bs;
        const bool tailPartial = (w.lead + w.want) % bs != 0;
        if (headPartial) {
            const ssize_t n = retryPread(fd, bounce.get(), bs, w.start);
            if (n < 0)
                return stop(errno);
            if (n == 0)
                return stop(ENOSPC);  // the first block lies past the end of the medium
            // Clears what the read did not fill, so bytes left from an earlier window cannot reach
            // the device.
            if (static_cast<std::size_t>(n) < bs)
                std::memset(bounce.get() + n, 0, bs - static_cast<std::size_t>(n));
        }
        // The last block needs its own read only if the head read did not already load it. For 100
        // bytes at 1000 with blocks of 512, the head is the block at 512 and the tail the one at
        // 1024; for 100 bytes at 0 both are the same block.
        if (tailPartial && (w.span > bs || !headPartial)) {
            const std::uint64_t tail = w.start + w.span - bs;
            const ssize_t n = retryPread(fd, bounce.get() + w.span - bs, bs, tail);
            if (n < 0)
                return stop(errno);
            // A tail past the end of the medium is not written; the write below is cut there.
            if (static_cast<std::size_t>(n) < bs)
                std::memset(bounce.get() + w.span - bs + n, 0, bs - static_cast<std::size_t>(n));
        }
        // Must come after both reads, which would otherwise overwrite the caller's new bytes in
        // the buffer.
        std::memcpy(bounce.get() + w.lead, in + done, w.want);
        const ssize_t n = retryPwrite(fd, bounce.get(), w.span, w.start);
        if (n < 0)
            return stop(errno);
        // If no more than the lead was written, only bytes that were read back went out and none
        // of the caller's did.
        if (static_cast<std::size_t>(n) <= w.lead)
            return stop(ENOSPC);
        const std::size_t put = std::min(w.want, static_cast<std::size_t>(n) - w.lead);
        done += put;
        if (put < w.want)
            break;
    }
    return static_cast<ssize_t>(done);
}

int blockSizeBytes(int fd, std::uint64_t& bytes) { return ::ioctl(fd, BLKGETSIZE64, &bytes); }

// FALLOC_FL_ZERO_RANGE, which extends the file like a write past its end would.
ssize_t fileZero(int fd, std::size_t len, std::uint64_t off) {
    int r;
    do {
        r = ::fallocate(fd, FALLOC_FL_ZERO_RANGE, static_cast<off_t>(off), static_cast<off_t>(len));
    } while (r != 0 && errno == EINTR);
    // A kernel without fallocate and a file system without zero ranges then look the same to the
    // caller.
    if (r != 0)
        return failWith(errno == ENOSYS ? EOPNOTSUPP : errno);
    return static_cast<ssize_t>(len);
}

// BLKZEROOUT of whole logical blocks, cut at the end of the medium. Zeroing again after an
// interruption is harmless, so EINTR is retried.
ssize_t blockZero(int fd, std::uint32_t bs, std::size_t len, std::uint64_t off) {
    // The ioctl works on whole logical blocks; unlike blockPwrite, an unaligned range is refused
    // here and not completed by reading.
    if (off % bs != 0 || len % bs != 0)
        return failWith(EINVAL);
    std::uint64_t size = 0;
    if (blockSizeBytes(fd, size) != 0)
        return -1;
    // Must precede the subtraction below, which would wrap for an offset past the end.
    if (off >= size)
        return failWith(ENOSPC);
    // On a medium of 1048576 bytes, 1024 bytes at 1048064 are cut to 512, and that shorter count
    // is returned.
    const std::uint64_t n = std::min<std::uint64_t>(len, size - off);
    // BLKZEROOUT takes a start and a length in bytes, not a start and an end.
    std::uint64_t range[2] = {off, n};
    int r;
    do {
        r = ::ioctl(fd, BLKZEROOUT, range);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        return -1;
    return static_cast<ssize_t>(n);
}

// The default command call, used by scsiCommand while no replacement is set through setSgIoCall.
int realSgIo(int fd, sg_io_hdr_t& hdr) { return ::ioctl(fd, SG_IO, &hdr); }

// Whether this process holds CAP_SYS_RAWIO in its effective set.
bool processHasRawIo() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // A failed query counts as not holding the capability, which lets scsiCommand turn to the
    // helper.
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Capabilities are spread over 32-bit words: CAP_SYS_RAWIO is 17, so this tests bit 17 of word
    // 0.
    return (data[CAP_SYS_RAWIO / 32].effective & (1U << (CAP_SYS_RAWIO % 32))) != 0;
}

// How the helper's session opens the node: for any command, without waiting for a medium.
constexpr int kSessionOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;

} // namespace

// State of one descriptor number. It is held by shared_ptr, so a call in progress keeps its record
// alive even if another thread closes the descriptor and forget() drops the table entry.
struct LinuxDeviceNodes::Record {
    Kind kind = Kind::Other;
    std::uint32_t blockSize = kDefaultBlockSize;
    dev_t rdev = 0;
    dev_t dev = 0;               // identity of the open file, to notice a reused descriptor number
    ino_t ino = 0;
    std::mutex mutex;            // guards position and sgFd
    std::uint64_t position = 0;  // block devices: where read/write continue
    int sgFd = -1;               // block devices: the SCSI generic node, once opened
    std::string sgPath;          // its path
    std::string path;            // the path the descriptor was opened or adopted with
};

LinuxDeviceNodes::LinuxDeviceNodes(LinuxTopology& topology) : m_topology(topology) {}

LinuxDeviceNodes::~LinuxDeviceNodes() {
    // Descriptors the caller still holds stay open; only our own sg descriptors are closed.
    for (auto& [fd, rec] : m_records)
        if (rec->sgFd >= 0)
            ::close(rec->sgFd);
}

// Classifies the open descriptor and installs a new record for its number, replacing an older one.
// On failure it returns nullptr with errno set, installs nothing and leaves the descriptor open
// for the caller to deal with.
std::shared_ptr<LinuxDeviceNodes::Record> LinuxDeviceNodes::makeRecord(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return nullptr;
    auto rec = std::make_shared<Record>();
    rec->dev = st.st_dev;
    rec->ino = st.st_ino;
    if (S_ISREG(st.st_mode)) {
        rec->kind = Kind::File;
    } else if (S_ISBLK(st.st_mode)) {
        rec->kind = Kind::Block;
        rec->rdev = st.st_rdev;
        rec->blockSize = logicalBlockSize(fd);
        // Raw-node semantics: no page cache between us and the medium.
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0)
            return nullptr;
        // Adopted descriptors may lack the flag, so it is added here. It belongs to the open file
        // description and therefore also affects duplicates of the descriptor.
        if (!(fl & O_DIRECT) && ::fcntl(fd, F_SETFL, fl | O_DIRECT) != 0)
            return nullptr;
        // Starts where the kernel's position stands, since read and write use positioned calls
        // from here on and do not move it. A failed lseek counts as position 0.
        const off_t pos = ::lseek(fd, 0, SEEK_CUR);
        rec->position = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
    } else if (S_ISCHR(st.st_mode)) {
        rec->kind = Kind::Char;
        rec->rdev = st.st_rdev;
    }
    // Moved out of the table first, so that its own mutex is taken only after m_mutex has been
    // released.
    std::shared_ptr<Record> stale;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& slot = m_records[fd];
        stale = std::move(slot);
        slot = rec;
    }
    // A record left behind by a descriptor closed elsewhere whose number came back.
    if (stale) {
        std::lock_guard<std::mutex> lock(stale->mutex);
        if (stale->sgFd >= 0) {
            ::close(stale->sgFd);
            stale->sgFd = -1;
        }
    }
    return rec;
}

// Removes the entry only if it is still this very record; if another thread has already installed
// a new one for the number, that one stays.
void LinuxDeviceNodes::forget(int fd, const std::shared_ptr<Record>& rec) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_records.find(fd);
        if (it == m_records.end() || it->second != rec)
            return;
        m_records.erase(it);
    }
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (rec->sgFd >= 0) {
        ::close(rec->sgFd);
        rec->sgFd = -1;
    }
}

// Entry point of the calls that work on an open descriptor: returns the known record if it still
// describes the same file, else builds a new one. On nullptr, errno holds the reason.
std::shared_ptr<LinuxDeviceNodes::Record> LinuxDeviceNodes::record(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    std::shared_ptr<Record> known;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_records.find(fd);
        if (it != m_records.end())
            known = it->second;
    }
    if (known) {
        // The number may have been closed and reused behind our back: check it is the same file.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // forget() may close an sg descriptor, which could replace the errno of the failed
            // fstat.
            ErrnoKeeper keep;
            forget(fd, known);
            return nullptr;
        }
        // Device and inode together identify a file; the same number with another pair is a
        // different file and must not inherit the old position or block size.
        if (st.st_dev == known->dev && st.st_ino == known->ino)
            return known;
    }
    // A descriptor not opened here (or a reused number) is taken over on first use.
    return makeRecord(fd);
}

int LinuxDeviceNodes::open(const char* path, int flags) {
    if (!path)
        return failWith(EFAULT);
    // The access mode is a two-bit value, not separate flags: O_ACCMODE itself is neither
    // read-only, write-only nor read-write.
    if ((flags & ~kAllowedOpenFlags) != 0 || (flags & O_ACCMODE) == O_ACCMODE)
        return failWith(EINVAL);
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    auto rec = makeRecord(fd);
    if (!rec) {
        ErrnoKeeper keep;
        ::close(fd);
        return -1;
    }
    rec->path = path;
    return fd;
}

// Registers a descriptor opened elsewhere and returns the same number. On failure it is not
// closed, so the caller keeps it.
int LinuxDeviceNodes::adopt(int fd, const char* path) {
    if (fd < 0)
        return failWith(EBADF);
    auto rec = makeRecord(fd);
    if (!rec)
        return -1;
    if (path)
        rec->path = path;
    return fd;
}

int LinuxDeviceNodes::close(int fd) {
    std::shared_ptr<Record> rec;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_records.find(fd);
        if (it != m_records.end())
            rec = it->second;
    }
    // The record goes before the descriptor: once the number is closed, another thread may receive
    // it and register a record of its own.
    if (rec)
        forget(fd, rec);
    return ::close(fd);
}

// For block devices this moves only the position in the record, which read and write use; other
// kinds use the kernel's own position.
std::int64_t LinuxDeviceNodes::seek(int fd, std::int64_t offset, int whence) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (rec->kind != Kind::Block)
        return ::lseek(fd, offset, whence);

    std::uint64_t size = 0;
    if (blockSizeBytes(fd, size) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(rec->mutex);
    std::int64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<std::int64_t>(rec->position); break;
    case SEEK_END: base = static_cast<std::int64_t>(size); break;
    default: return failWith(EINVAL);
    }
    std::int64_t target;
    // Catches both overflow of the sum and a target before the start: position 100 with offset
    // -200 gives -100 and EINVAL, and the position stays as it was.
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        return failWith(EINVAL);
    // As on the block device itself: positions run from 0 to the end of the medium.
    if (static_cast<std::uint64_t>(target) > size)
        return failWith(EINVAL);
    rec->position = static_cast<std::uint64_t>(target);
    return target;
}

// On a block device the record's mutex is held through the transfer, so two threads reading in
// turn cannot get the same bytes. The position advances by the count really read and stays put on
// failure.
ssize_t LinuxDeviceNodes::read(int fd, void* buf, std::size_t len) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (rec->kind != Kind::Block)
        return ::read(fd, buf, len);
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (!validRange(len, rec->position))
        return failWith(EINVAL);
    const ssize_t n = blockPread(fd, rec->blockSize, buf, len, rec->position);
    if (n > 0)
        rec->position += static_cast<std::uint64_t>(n);
    return n;
}

// Mirrors read: the same mutex and position, so a read after a write continues where the written
// bytes ended, even after a short write.
ssize_t LinuxDeviceNodes::write(int fd, const void* buf, std::size_t len) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (rec->kind != Kind::Block)
        return ::write(fd, buf, len);
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (!validRange(len, rec->position))
        return failWith(EINVAL);
    const ssize_t n = blockPwrite(fd, rec->blockSize, buf, len, rec->position);
    if (n > 0)
        rec->position += static_cast<std::uint64_t>(n);
    return n;
}

// Neither uses nor moves the stored position, so the record's mutex is not needed.
ssize_t LinuxDeviceNodes::pread(int fd, void* buf, std::size_t len, std::uint64_t offset) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (!validRange(len, offset))
        return failWith(EINVAL);
    if (rec->kind != Kind::Block)
        return ::pread(fd, buf, len, static_cast<off_t>(offset));
    return blockPread(fd, rec->blockSize, buf, len, offset);
}

ssize_t LinuxDeviceNodes::pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (!validRange(len, offset))
        return failWith(EINVAL);
    if (rec->kind != Kind::Block)
        return ::pwrite(fd, buf, len, static_cast<off_t>(offset));
    return blockPwrite(fd, rec->blockSize, buf, len, offset);
}

ssize_t LinuxDeviceNodes::zeroRange(int fd, std::uint64_t offset, std::size_t len) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (!validRange(len, offset))
        return failWith(EINVAL);
    // fallocate refuses a length of 0 with EINVAL, so an empty request is answered first, whatever
    // the kind of node.
    if (len == 0)
        return 0;
    switch (rec->kind) {
    case Kind::File: return fileZero(fd, len, offset);
    case Kind::Block: return blockZero(fd, rec->blockSize, len, offset);
    default: return failWith(ENOTTY);
    }
}

// Translates the request to SG_IO, runs it and translates the result back. Failures are noted in
// the request through failSgIo and also returned as -1 with errno, so callers can look at either.
int LinuxDeviceNodes::scsiCommand(int fd, Record& rec, void* arg) {
    int target = fd;  // a descriptor of an sg node takes the request itself
    if (rec.kind == Kind::Block) {
        std::lock_guard<std::mutex> lock(rec.mutex);
        // The sg node is opened on the first command and kept for later ones; if that fails, the
        // next command tries again.
        if (rec.sgFd < 0) {
            if (auto sg = m_topology.sgNodeOfDevice(::major(rec.rdev), ::minor(rec.rdev))) {
                rec.sgFd = ::open(sg->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (rec.sgFd >= 0)
                    rec.sgPath = *sg;
            }
        }
        // Without a usable sg node the block node itself takes the request: standard
        // commands pass there, vendor commands only for callers with CAP_SYS_RAWIO.
        if (rec.sgFd >= 0)
            target = rec.sgFd;
    } else if (rec.kind != Kind::Char) {
        return failWith(ENOTTY);
    }

    auto& req = *static_cast<scsireq_t*>(arg);
    std::uint8_t sense[kSgSenseBytes];
    sg_io_hdr_t hdr;
    if (const int err = toSgIo(req, sense, hdr); err != 0) {
        failSgIo(req, err);
        return failWith(err);
    }
    SgIoCall call;
    std::function<bool()> hasRawIo;
    {
        // The callbacks are copied under the lock and called after it, so a slow command does not
        // block the setters or other commands.
        std::lock_guard<std::mutex> lock(m_seamMutex);
        call = m_sgIo ? m_sgIo : SgIoCall(realSgIo);
        hasRawIo = m_hasRawIo ? m_hasRawIo : std::function<bool()>(processHasRawIo);
    }
    // Not retried on EINTR: the command may already have reached the device.
    if (call(target, hdr) != 0) {
        // Saved at once, because the capability check and the node lookup below may change errno.
        const int err = errno;
        // The kernel's command filter: the helper may run the command for us.
        if (err == EPERM && !hasRawIo()) {
            // A process that holds the capability does not get here: its EPERM has another cause
            // and is returned as it is.
            const std::string node = sessionNode(rec, target);
            if (!node.empty())
                return sessionCommand(node, req, hdr, sense);
        }
        failSgIo(req, err);
        return failWith(err);
    }
    fromSgIo(hdr, sense, req);
    return 0;
}

// Picks the path the helper is to open: the sg node if the command went there, else the path given
// at open or adoption, else the block node found by device number. Empty means none is known, and
// the original EPERM stands.
std::string LinuxDeviceNodes::sessionNode(Record& rec, int target) {
    std::lock_guard<std::mutex> lock(rec.mutex);
    if (target == rec.sgFd && !rec.sgPath.empty())
        return rec.sgPath;
    if (!rec.path.empty())
        return rec.path;
    if (rec.kind == Kind::Block) {
        if (auto node = m_topology.blockNodeOfDevice(::major(rec.rdev), ::minor(rec.rdev)))
            return *node;
    }
    return {};
}

// Only the pointer is kept, so the launcher must outlive the commands that may use it. With
// nullptr, a command that needs a new session fails with EPERM.
void LinuxDeviceNodes::setSessionLauncher(HelperLauncher* launcher) {
    std::lock_guard<std::mutex> lock(m_seamMutex);
    m_launcher = launcher;
}

// An empty function brings back the real SG_IO call.
void LinuxDeviceNodes::setSgIoCall(SgIoCall call) {
    std::lock_guard<std::mutex> lock(m_seamMutex);
    m_sgIo = std::move(call);
}

// An empty function brings back the check of the process's own capabilities.
void LinuxDeviceNodes::setRawIoProbe(std::function<bool()> probe) {
    std::lock_guard<std::mutex> lock(m_seamMutex);
    m_hasRawIo = std::move(probe);
}

// Returns the node's running session if it is still usable for the given timeout, else starts one.
// nullptr comes with the reason in err, not in errno.
std::shared_ptr<HelperSession> LinuxDeviceNodes::sessionFor(const std::string& node,
                                                            std::chrono::milliseconds timeout, int& err) {
    err = 0;
    const auto usable = [&]() -> std::shared_ptr<HelperSession> {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        auto it = m_sessions.find(node);
        if (it == m_sessions.end())
            return nullptr;
        if (it->second->usableFor(timeout))
            return it->second;
        m_sessions.erase(it);  // its helper has ended, or is about to
        return nullptr;
    };
    if (auto session = usable())
        return session;
    // Serialises starts, so two threads that both found no session do not launch two helpers for
    // one node; hence the second look below. m_sessionMutex is not held during the start, so
    // running sessions stay reachable.
    std::lock_guard<std::mutex> starting(m_startMutex);
    if (auto session = usable())  // started by another thread meanwhile
        return session;
    HelperLauncher* launcher = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_seamMutex);
        launcher = m_launcher;
    }
    if (!launcher) {
        err = EPERM;
        return nullptr;
    }
    std::unique_ptr<HelperSession> started;
    err = HelperSession::start(*launcher, node, kSessionOpenFlags, started);
    if (err != 0)
        return nullptr;
    std::shared_ptr<HelperSession> session = std::move(started);
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_sessions[node] = session;
    return session;
}

// Compares the session as well as the node, so a thread that failed on an old session does not
// remove a newer one. Threads still using the dropped session keep it alive through their
// shared_ptr.
void LinuxDeviceNodes::dropSession(const std::string& node, const std::shared_ptr<HelperSession>& session) {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    auto it = m_sessions.find(node);
    if (it != m_sessions.end() && it->second == session)
        m_sessions.erase(it);
}

// Runs a refused command in the helper and fills the request as a direct SG_IO would have. It
// expects a request that toSgIo has already accepted, with hdr being its result.
int LinuxDeviceNodes::sessionCommand(const std::string& node, scsireq_t& req, const sg_io_hdr_t& hdr,
                                     std::uint8_t* sense) {
    HelperCommand cmd{};
    std::memcpy(cmd.cdb, req.cmd, req.cmdlen);
    cmd.cdbLength = req.cmdlen;
    cmd.senseLength = hdr.mx_sb_len;
    // Keeps the timeout between 1 ms and the helper's maximum, so a timeout of 0 becomes 1.
    cmd.timeoutMs = std::max(1U, std::min(hdr.timeout, kHelperMaxCommandTimeoutMs));
    if (hdr.dxfer_direction == SG_DXFER_FROM_DEV) {
        cmd.direction = kHelperDataIn;
        cmd.dataInLength = hdr.dxfer_len;
    } else if (hdr.dxfer_direction == SG_DXFER_TO_DEV) {
        cmd.direction = kHelperDataOut;
        cmd.dataOutLength = hdr.dxfer_len;
    }
    // Checked before sessionFor, so an oversized transfer does not start a helper.
    if (hdr.dxfer_len > kHelperMaxTransfer) {
        failSgIo(req, EINVAL);
        return failWith(EINVAL);
    }

    int err = 0;
    auto session = sessionFor(node, std::chrono::milliseconds(cmd.timeoutMs), err);
    if (!session) {
        failSgIo(req, err);
        return failWith(err);
    }
    HelperCommandReply reply{};
    std::uint8_t replySense[kHelperMaxSense];
    std::vector<std::uint8_t> dataIn;
    err = session->execute(cmd, hdr.dxferp, reply, replySense, dataIn);
    // Two kinds of failure are told apart: here the exchange worked and the reply carries an
    // error, while a nonzero err from execute means the exchange itself failed, which always drops
    // the session.
    if (err == 0 && reply.err != 0) {
        err = static_cast<int>(reply.err);
        // A refused opcode leaves the session as it was; a failed SG_IO may mean the node the
        // helper holds is gone.
        if (err != EPERM)
            dropSession(node, session);
        failSgIo(req, err);
        return failWith(err);
    }
    if (err != 0) {
        dropSession(node, session);
        failSgIo(req, err);
        return failWith(err);
    }

    // Starts from the header that was sent and takes over the reply's result fields, so fromSgIo
    // can treat both ways of running a command alike.
    sg_io_hdr_t done = hdr;
    done.status = reply.status;
    done.host_status = reply.hostStatus;
    done.driver_status = reply.driverStatus;
    done.resid = reply.resid;
    done.sb_len_wr = reply.senseLength;
    // Cleared first, so bytes beyond the returned sense length are zero and not left from the
    // refused attempt.
    std::memset(sense, 0, kSgSenseBytes);
    std::memcpy(sense, replySense, std::min<std::size_t>(reply.senseLength, kSgSenseBytes));
    // The copy is bounded by the caller's buffer length, even if more data came back.
    if (cmd.direction == kHelperDataIn && !dataIn.empty())
        std::memcpy(hdr.dxferp, dataIn.data(), std::min<std::size_t>(dataIn.size(), hdr.dxfer_len));
    fromSgIo(done, sense, req);
    return 0;
}

int LinuxDeviceNodes::ioctl(int fd, std::uint64_t request, void* arg) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (request == SCIOCCOMMAND) {
        if (!arg)
            return failWith(EFAULT);
        return scsiCommand(fd, *rec, arg);
    }
    // KIVFSIOC_GETMOUNTINFO: no card file system answers it on this machine.
    return failWith(ENOTTY);
}

// The size is asked anew on every call and not taken from the record. Both outputs count only when
// 0 is returned.
int LinuxDeviceNodes::getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (rec->kind == Kind::Block) {
        if (blockSizeBytes(fd, bytes) != 0)
            return -1;
        blockSize = logicalBlockSize(fd);
        return 0;
    }
    if (rec->kind == Kind::File) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return -1;
        bytes = static_cast<std::uint64_t>(st.st_size);
        blockSize = kDefaultBlockSize;
        return 0;
    }
    return failWith(ENOTTY);
}

// Writes cached data out, then drops the cached pages so that later reads come from the medium.
// The order matters: fsync has to clean the pages first, since dirty ones are not discarded.
int LinuxDeviceNodes::flush(int fd) {
    auto rec = record(fd);
    if (!rec)
        return -1;
    if (rec->kind == Kind::Char || rec->kind == Kind::Other)
        return 0;  // nothing is cached on our side of these
    if (::fsync(fd) != 0)
        return -1;
    if (rec->kind == Kind::Block) {
        // BLKFLSBUF needs CAP_SYS_ADMIN; without it, dropping the clean pages is enough.
        if (::ioctl(fd, BLKFLSBUF, 0) == 0)
            return 0;
        if (errno != EACCES && errno != EPERM)
            return -1;
    }
    // posix_fadvise returns its error and leaves errno alone, hence failWith. For a regular file a
    // failure here is ignored, as fsync has already succeeded.
    const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (rc != 0 && rec->kind == Kind::Block)
        return failWith(rc);
    return 0;
}

} // namespace platform::linuxhost

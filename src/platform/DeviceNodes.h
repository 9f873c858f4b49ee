#pragma once
// Device nodes: the product's only way to open and move bytes to a card or disk node.
// POSIX-shaped: calls answer -1 (or a negative count) and set errno on failure, so that the
// descriptors can cross the privileged-opening socket like any other descriptor.
//
// Contract shared by every backend:
// - Byte I/O has raw-node semantics: what a read returns comes from the medium, never from a
//   stale cache, and a write has reached the device when flush() returns.
// - Offsets are 64-bit byte offsets.
// - I/O at or past the end of a fixed-size medium: a read returns 0 bytes, a write fails with
//   ENOSPC; a request that crosses the end is cut short at the end.
// - ioctl takes the card drivers' request codes (Records.h): SCIOCCOMMAND runs one SCSI
//   pass-through request; KIVFSIOC_GETMOUNTINFO asks the card file system for the mount
//   information and fails with ENOTTY where no card file system answers (the Linux backend).
//   A transport failure of a pass-through is reported in scsireq_t::retsts, not by ioctl's
//   result; ioctl fails only when the request could not be issued at all.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace platform {

class DeviceNodes {
public:
    virtual ~DeviceNodes() = default;

    // flags: O_RDONLY or O_RDWR, optionally O_EXCL (refused with EBUSY while the node or one
    // of its partitions is mounted or held exclusively), O_NONBLOCK (no effect on a block
    // node's I/O), O_NOFOLLOW (a path whose last part is a symbolic link is refused; the
    // simulated machine's nodes are no links, and it never follows one to an image) and
    // O_CLOEXEC.
    virtual int open(const char* path, int flags) = 0;
    // Takes over a descriptor that arrived from the privileged opening helper for path.
    // Answers the descriptor, or -1 (and closes nothing) when it cannot be used.
    virtual int adopt(int fd, const char* path) = 0;
    virtual int close(int fd) = 0;

    virtual std::int64_t seek(int fd, std::int64_t offset, int whence) = 0;
    virtual ssize_t read(int fd, void* buf, std::size_t len) = 0;
    virtual ssize_t write(int fd, const void* buf, std::size_t len) = 0;
    virtual ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) = 0;
    virtual ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) = 0;
    // Makes len bytes from offset read back as zeros, as pwrite of len zero bytes would (the same
    // end-of-medium rule, the same durability once flush() returns), without moving the bytes:
    // FALLOC_FL_ZERO_RANGE on a regular file, BLKZEROOUT on a block device. Answers the bytes
    // zeroed or -1 (errno). A node or file that cannot zero a range refuses it with EOPNOTSUPP,
    // EINVAL (a block device: a range not aligned to its logical block size) or ENOTTY, before
    // anything changed; the caller then writes zeros instead. Any other errno is a failed write.
    virtual ssize_t zeroRange(int fd, std::uint64_t offset, std::size_t len) = 0;

    virtual int ioctl(int fd, std::uint64_t request, void* arg) = 0;

    // Medium size in bytes and logical block size in bytes.
    virtual int getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) = 0;
    // Writes everything out to the device and drops cached pages of it.
    virtual int flush(int fd) = 0;
};

} // namespace platform

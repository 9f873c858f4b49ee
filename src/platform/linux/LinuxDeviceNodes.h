#pragma once
// Device nodes of the real machine.
//
// Regular files (image files) are used with plain POSIX calls. Block devices are used with
// raw-node semantics: they are opened O_DIRECT, so every read comes from the medium and every
// write goes to it, and requests that are not aligned to the logical block size (address,
// offset or length) go through an aligned bounce buffer, with read-modify-write of partly
// covered blocks. The position used by read/write/seek is kept here per descriptor.
// A descriptor that was not opened or adopted here is adopted on its first use.
// Zero ranges: fallocate(FALLOC_FL_ZERO_RANGE) on a regular file (refused with EOPNOTSUPP where
// its file system has none); BLKZEROOUT on a block device, for ranges aligned to its logical block
// size (others are refused with EINVAL). The kernel drops the device's cached pages of the range
// itself, and reads here bypass the page cache anyway.
// SCSI pass-through goes to the SCSI generic node of the block node's device (opened O_RDWR
// once per descriptor), because the kernel refuses vendor commands on block nodes to
// callers without CAP_SYS_RAWIO; a descriptor of an sg node is used as it is.
#include "platform/DeviceNodes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace platform::linuxhost {

class LinuxTopology;

class LinuxDeviceNodes final : public DeviceNodes {
public:
    // topology finds the sg node of a block device; it must outlive this object.
    explicit LinuxDeviceNodes(LinuxTopology& topology);
    ~LinuxDeviceNodes() override;
    LinuxDeviceNodes(const LinuxDeviceNodes&) = delete;
    LinuxDeviceNodes& operator=(const LinuxDeviceNodes&) = delete;

    int open(const char* path, int flags) override;
    int adopt(int fd, const char* path) override;
    int close(int fd) override;

    std::int64_t seek(int fd, std::int64_t offset, int whence) override;
    ssize_t read(int fd, void* buf, std::size_t len) override;
    ssize_t write(int fd, const void* buf, std::size_t len) override;
    ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) override;
    ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) override;
    ssize_t zeroRange(int fd, std::uint64_t offset, std::size_t len) override;

    int ioctl(int fd, std::uint64_t request, void* arg) override;

    int getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) override;
    int flush(int fd) override;

    // Largest piece moved through the bounce buffer at a time.
    static constexpr std::size_t kBounceBytes = 1U << 20;

    struct Record;

private:
    // The record of fd; a descriptor not opened or adopted here is adopted on first use.
    std::shared_ptr<Record> record(int fd);
    void forget(int fd, const std::shared_ptr<Record>& rec);
    std::shared_ptr<Record> makeRecord(int fd);
    int scsiCommand(int fd, Record& rec, void* arg);

    LinuxTopology& m_topology;
    std::mutex m_mutex;
    std::map<int, std::shared_ptr<Record>> m_records;
};

} // namespace platform::linuxhost

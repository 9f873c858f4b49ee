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
// once per descriptor, when this user may), else to the block node; a descriptor of an sg node
// is used as it is. The kernel checks CAP_SYS_RAWIO at the SG_IO call for every command outside
// its short list of safe ones (vendor commands, ATA pass-through, writes on a read-only
// descriptor): when the call fails with EPERM and this process lacks the capability, the
// request goes to a pass-through session of the privileged helper on the same node
// (Privileged.h). Sessions are kept per node path, so that the user authenticates once for a
// run of commands; one that is idle, near its helper's deadline or broken is replaced by a new
// one on demand. EACCES (at open or at the call) never goes to the helper.
#include "platform/DeviceNodes.h"
#include "platform/Privileged.h"
#include "platform/Records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <scsi/sg.h>
#include <string>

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

    // The launcher of the helper's pass-through sessions; null: no fallback (the EPERM stands).
    // Not owning; the machine keeps it current.
    void setSessionLauncher(HelperLauncher* launcher);
    // Seams for tests: the SG_IO call itself (answers 0, or -1 with errno), and whether this
    // process holds CAP_SYS_RAWIO. Null restores the real one.
    using SgIoCall = std::function<int(int fd, sg_io_hdr_t& hdr)>;
    void setSgIoCall(SgIoCall call);
    void setRawIoProbe(std::function<bool()> probe);

    struct Record;

private:
    // The record of fd; a descriptor not opened or adopted here is adopted on first use.
    std::shared_ptr<Record> record(int fd);
    void forget(int fd, const std::shared_ptr<Record>& rec);
    std::shared_ptr<Record> makeRecord(int fd);
    int scsiCommand(int fd, Record& rec, void* arg);
    // Runs req (already mapped into hdr and sense) through a helper session on node.
    int sessionCommand(const std::string& node, scsireq_t& req, const sg_io_hdr_t& hdr, std::uint8_t* sense);
    std::shared_ptr<HelperSession> sessionFor(const std::string& node, std::chrono::milliseconds timeout, int& err);
    void dropSession(const std::string& node, const std::shared_ptr<HelperSession>& session);
    // The node path to ask the helper for: the sg node's, else the one the descriptor was
    // opened or adopted with, else the block device's by its number. Empty when none is known.
    std::string sessionNode(Record& rec, int target);

    LinuxTopology& m_topology;
    std::mutex m_mutex;
    std::map<int, std::shared_ptr<Record>> m_records;

    std::mutex m_seamMutex;  // guards the launcher and the two seams
    HelperLauncher* m_launcher = nullptr;
    SgIoCall m_sgIo;
    std::function<bool()> m_hasRawIo;

    std::mutex m_startMutex;    // one session start at a time (a person may be authenticating)
    std::mutex m_sessionMutex;  // guards m_sessions
    std::map<std::string, std::shared_ptr<HelperSession>> m_sessions;
};

} // namespace platform::linuxhost

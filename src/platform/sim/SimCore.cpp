#include "platform/sim/SimCore.h"

#include "platform/sim/SimScsiData.h"

#include "platform/DiskNaming.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sim {

SimDisk::SimDisk(SimCore& core, DiskSpec spec, std::string path, std::uint64_t sizeBytes, int index)
    : m_core(core), m_spec(std::move(spec)), m_path(std::move(path)), m_size(sizeBytes), m_index(index),
      m_scsi(m_spec.scsiResponder), m_sectors(m_spec.sectorResponder) {}

void SimDisk::setFaults(const Faults& f) {
    std::lock_guard<std::mutex> lock(m_core.mutex);
    m_faults = f;
}

Faults SimDisk::faults() const {
    std::lock_guard<std::mutex> lock(m_core.mutex);
    return m_faults;
}

void SimDisk::setScsiResponder(ScsiResponder r) {
    std::lock_guard<std::mutex> lock(m_core.mutex);
    m_scsi = std::move(r);
}

void SimDisk::setMountInfoResponder(MountInfoResponder r) {
    std::lock_guard<std::mutex> lock(m_core.mutex);
    m_mountInfo = std::move(r);
}

void SimDisk::setSectorResponder(std::shared_ptr<SectorResponder> r) {
    std::lock_guard<std::mutex> lock(m_core.mutex);
    m_sectors = std::move(r);
}

std::shared_ptr<SectorResponder> SimDisk::sectorResponder() const {
    std::lock_guard<std::mutex> lock(m_core.mutex);
    return m_sectors;
}

std::vector<LogEntry> SimDisk::log() const {
    std::lock_guard<std::mutex> lock(m_core.mutex);
    return {m_log.begin(), m_log.end()};
}

void SimDisk::clearLog() {
    std::lock_guard<std::mutex> lock(m_core.mutex);
    m_log.clear();
}

void SimDisk::appendLocked(LogEntry e) {
    if (m_log.size() >= SimCore::kMaxLogEntries) m_log.pop_front();
    m_log.push_back(std::move(e));
}

std::string simPartitionName(const std::string& disk, std::size_t number) { return partitionName(disk, number); }

const SimNode* SimCore::nodeLocked(const std::string& path) const {
    auto it = nodes.find(path);
    return it == nodes.end() ? nullptr : &it->second;
}

namespace {

// Whether exclusive use of one node collides with use of another node of the same disk:
// the whole disk collides with each of its partitions, partitions only with themselves;
// the SCSI generic node stands apart from the block nodes.
bool nodesCollide(const std::string& a, NodeKind ka, const std::string& b, NodeKind kb) {
    if (ka == NodeKind::Generic || kb == NodeKind::Generic) return a == b;
    return a == b || ka == NodeKind::Disk || kb == NodeKind::Disk;
}

} // namespace

int SimCore::exclusiveConflictLocked(const std::string& path, const SimNode& node) const {
    for (const MountSpec& m : mounts) {
        auto mp = mountNodeLocked(m);
        if (!mp) continue;
        const SimNode* other = nodeLocked(*mp);
        if (other && other->disk == node.disk && nodesCollide(path, node.kind, *mp, other->kind)) return EBUSY;
    }
    for (const auto& [fd, f] : files) {
        (void)fd;
        if (f.disk == node.disk && (f.flags & O_EXCL) && nodesCollide(path, node.kind, f.path, f.kind)) return EBUSY;
    }
    return 0;
}

std::optional<std::string> SimCore::mountNodeLocked(const MountSpec& m) const {
    if (nodes.count(m.node)) return m.node;
    return std::nullopt;
}

namespace {

// Current length of the window behind f: fixed for simulated nodes, the file's size for a
// plain file. -1 with errno on failure.
std::int64_t windowLength(int fd, const OpenFile& f) {
    if (f.disk) return static_cast<std::int64_t>(f.length);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

int checkUsable(const OpenFile& f) {
    if (f.disk && f.disk->removed) return ENXIO;
    if (f.kind == NodeKind::Generic) return EINVAL;  // a SCSI generic node moves no bytes
    return 0;
}

// Zeros the host writes where its file system cannot zero a range of the image itself; never
// written (not const, so that it takes no room in the program file).
constexpr std::size_t kZeroBlockBytes = 256 * 1024;
std::uint8_t g_zeroBlock[kZeroBlockBytes];

// Writes n bytes at the image offset at: from p onwards or, when p is null, zeros. Answers the
// bytes written, or -1 when none could be.
ssize_t pwriteAll(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t piece = p ? n - done : std::min(n - done, kZeroBlockBytes);
        const ssize_t r = ::pwrite(fd, p ? p + done : g_zeroBlock, piece, static_cast<off_t>(at + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Makes count bytes at the image offset at read back as zeros without growing the image: a
// hole punched in the sparse image (nothing allocated, nothing to flush), else a zeroed range.
ssize_t zeroImage(int fd, std::size_t count, std::uint64_t at) {
    int r;
    do {
        r = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                        static_cast<off_t>(count));
    } while (r != 0 && errno == EINTR);
    if (r == 0) return static_cast<ssize_t>(count);
    do {
        r = ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                        static_cast<off_t>(count));
    } while (r != 0 && errno == EINTR);
    if (r == 0) return static_cast<ssize_t>(count);
    if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;
    return pwriteAll(fd, nullptr, count, at);
}

// A disk's image (or a plain file) by descriptor, at byte offsets on the image: what the
// nodes move when no sector responder answers, and what a responder falls back to.
class ImageIo final : public SectorResponder::Image {
public:
    explicit ImageIo(int fd) : m_fd(fd) {}
    ssize_t pread(void* buf, std::size_t len, std::uint64_t offset) override {
        auto* p = static_cast<char*>(buf);
        std::size_t done = 0;
        while (done < len) {
            const ssize_t r = ::pread(m_fd, p + done, len - done, static_cast<off_t>(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            }
            if (r == 0) break;
            done += static_cast<std::size_t>(r);
        }
        return static_cast<ssize_t>(done);
    }
    ssize_t pwrite(const void* buf, std::size_t len, std::uint64_t offset) override {
        return pwriteAll(m_fd, static_cast<const std::uint8_t*>(buf), len, offset);
    }
    ssize_t zero(std::size_t len, std::uint64_t offset) override { return zeroImage(m_fd, len, offset); }

private:
    int m_fd;
};

SectorResponder* responderOf(const OpenFile& f) { return f.disk ? f.disk->sectorResponderLocked() : nullptr; }

} // namespace

ssize_t simReadLocked(int fd, OpenFile& f, void* buf, std::size_t len, std::uint64_t offset) {
    if (int e = checkUsable(f)) {
        errno = e;
        return -1;
    }
    if ((f.flags & O_ACCMODE) == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    if (f.disk) f.disk->appendLocked(LogEntry{"read", f.path, offset, len, 0, {}});
    const std::int64_t length = windowLength(fd, f);
    if (length < 0) return -1;
    const auto end = static_cast<std::uint64_t>(length);
    if (len == 0 || offset >= end) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, end - offset));
    if (f.disk) {
        Faults& faults = f.disk->faultsLocked();
        if (faults.shortReads > 0) {
            --faults.shortReads;
            n /= 2;
        }
    }
    ImageIo image(fd);
    if (SectorResponder* responder = responderOf(f)) return responder->read(image, buf, n, f.start + offset);
    return image.pread(buf, n, f.start + offset);
}

namespace {

// What a write and a zero range share: the checks, the log line (op), a refusal of the zero
// range (refuseErrno, 0 for none) and the fault knobs. Answers the bytes to put on the image from
// offset (cut at the end of the window; 0 for nothing to do) or -1 (errno).
ssize_t admitWriteLocked(int fd, OpenFile& f, const char* op, int refuseErrno, std::size_t len,
                         std::uint64_t offset) {
    if (int e = checkUsable(f)) {
        errno = e;
        return -1;
    }
    if ((f.flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    if (f.disk) f.disk->appendLocked(LogEntry{op, f.path, offset, len, 0, {}});
    if (refuseErrno != 0) {
        errno = refuseErrno;
        return -1;
    }
    if (len == 0) return 0;
    const std::int64_t length = windowLength(fd, f);
    if (length < 0) return -1;
    const auto end = static_cast<std::uint64_t>(length);
    if (offset >= end) {
        errno = ENOSPC;
        return -1;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, end - offset));
    if (f.disk) {
        Faults& faults = f.disk->faultsLocked();
        if (faults.failWriteAt > 0 && --faults.failWriteAt == 0) {
            errno = EIO;
            return -1;
        }
        const std::uint64_t first = f.start + offset;
        if (faults.failWriteAtByte && *faults.failWriteAtByte >= first && *faults.failWriteAtByte - first < n) {
            errno = EIO;
            return -1;
        }
        if (faults.shortWrites > 0) {
            --faults.shortWrites;
            n /= 2;
        }
    }
    return static_cast<ssize_t>(n);
}

} // namespace

ssize_t simWriteLocked(int fd, OpenFile& f, const void* buf, std::size_t len, std::uint64_t offset) {
    const ssize_t n = admitWriteLocked(fd, f, "write", 0, len, offset);
    if (n <= 0) return n;
    if (f.disk) ++f.disk->writeGeneration;
    ImageIo image(fd);
    const auto count = static_cast<std::size_t>(n);
    if (SectorResponder* responder = responderOf(f)) return responder->write(image, buf, count, f.start + offset);
    return image.pwrite(buf, count, f.start + offset);
}

ssize_t simZeroLocked(int fd, OpenFile& f, std::size_t len, std::uint64_t offset) {
    const int refuse = f.disk ? f.disk->faultsLocked().zeroRangeErrno : 0;
    const ssize_t n = admitWriteLocked(fd, f, "zero", refuse, len, offset);
    if (n <= 0) return n;
    if (f.disk) ++f.disk->writeGeneration;
    ImageIo image(fd);
    const auto count = static_cast<std::size_t>(n);
    // The image's size is the medium's: the range never extends it.
    if (SectorResponder* responder = responderOf(f)) return responder->zero(image, count, f.start + offset);
    return image.zero(count, f.start + offset);
}

namespace {

constexpr std::uint8_t kStatusGood = 0x00;
constexpr std::uint8_t kStatusCheckCondition = 0x02;

void answerData(scsireq_t& req, std::uint8_t* data, const std::uint8_t* reply, std::size_t replyLen) {
    const std::size_t n = std::min<std::size_t>(req.datalen, replyLen);
    if (n > 0 && data && reply) std::memcpy(data, reply, n);
    req.datalen_used = static_cast<std::uint32_t>(data ? n : 0);
    req.status = kStatusGood;
    req.retsts = SCCMD_OK;
}

// ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE (5/20/00).
void answerIllegalRequest(scsireq_t& req) {
    simSetSense(req, 0x05, 0x20, 0x00);
    req.datalen_used = 0;
    req.status = kStatusCheckCondition;
    req.retsts = SCCMD_SENSE;
}

void defaultResponder(const SimDisk& disk, scsireq_t& req, std::uint8_t* data) {
    simPlainDiskAnswer(disk.spec().vendor, disk.spec().model, disk.sizeBytes() / disk.blockSize(), disk.blockSize(),
                       req, data);
}

} // namespace

void simPlainDiskAnswer(const std::string& vendor, const std::string& model, std::uint64_t blocks,
                        std::uint32_t blockSize, scsireq_t& req, std::uint8_t* data) {
    const std::uint8_t opcode = req.cmdlen > 0 ? req.cmd[0] : 0xFF;
    switch (opcode) {
    case 0x00:  // TEST UNIT READY
        answerData(req, data, nullptr, 0);
        return;
    case 0x12: {  // INQUIRY, standard data
        const auto inq = simInquiryData(36, vendor, model, "1.00");
        answerData(req, data, inq.data(), inq.size());
        return;
    }
    case 0x25: {  // READ CAPACITY(10)
        const auto cap = simReadCapacity10Data(blocks, blockSize);
        answerData(req, data, cap.data(), cap.size());
        return;
    }
    default:
        answerIllegalRequest(req);
        return;
    }
}

void simRunScsi(const ScsiResponder& responder, const SimDisk& disk, scsireq_t& req, std::uint8_t* data) {
    req.datalen_used = 0;
    req.senselen_used = 0;
    req.status = 0;
    req.retsts = SCCMD_OK;
    req.error = 0;
    if (responder)
        responder(req, data);
    else
        defaultResponder(disk, req, data);
}

} // namespace platform::sim

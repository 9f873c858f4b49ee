/*
 * Presents simulated disks as driver services and opens user-client connections to them. Lookups
 * take the core's mutex, attach kernel drivers that match a disk and have no service there yet,
 * then search the core's service table. Opening a service picks the connection kind from what its
 * table entry holds. A BSD client connection keeps its own image descriptor, moves sectors through
 * the simulated read and write paths and hands SCSI requests to the disk's responder. Methods
 * whose names end in Locked expect the caller to hold the core's mutex, which is not recursive, so
 * locking it again inside them would deadlock.
 */
#include "platform/sim/SimUserClients.h"

#include "platform/sim/SimCardServices.h"
#include "platform/sim/SimMountInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform::sim {

namespace {

// One connection to a BSD client. Holds its own descriptor of the image while open.
class SimCardConnection final : public UserClientConnection {
public:
    SimCardConnection(std::shared_ptr<SimCore> core, std::shared_ptr<SimDisk> disk)
        : m_core(std::move(core)), m_disk(std::move(disk)) {}
    ~SimCardConnection() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would hold the same descriptor number, and both destructors would close it.
    SimCardConnection(const SimCardConnection&) = delete;
    SimCardConnection& operator=(const SimCardConnection&) = delete;

    int callScalar(std::uint32_t selector, const std::uint64_t* in, std::uint32_t inCount, std::uint64_t* out,
                   std::uint32_t* outCount) override;
    int callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void* out,
                   std::size_t* outSize) override;

private:
    int openLocked(bool write);
    int transfer(std::uint32_t selector, const void* in, std::size_t inSize, void* out, std::size_t* outSize);
    int scsi(const void* in, std::size_t inSize, void* out, std::size_t* outSize);

    // Strong references: core and disk outlive the connection even after the disk's services are
    // erased, so the removed flag can still be read.
    std::shared_ptr<SimCore> m_core;
    std::shared_ptr<SimDisk> m_disk;
    int m_fd = -1;
    // Access mode of m_fd, meaningful while m_fd is open; transfer checks it before a write.
    bool m_write = false;
};

// Serves open and close. A call is counted before any check, so failed calls show in
// userClientCalls too. The removed check comes before the selector, so closing on a removed disk
// answers kReturnNoDevice and leaves the descriptor to the destructor.
int SimCardConnection::callScalar(std::uint32_t selector, const std::uint64_t* in, std::uint32_t inCount,
                                  std::uint64_t* out, std::uint32_t* outCount) {
    (void)out;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    ++m_core->userClientCalls[selector];
    if (outCount) *outCount = 0;
    if (m_disk->removed) return kReturnNoDevice;
    switch (selector) {
    case kSelectorOpen:
        // The first scalar is the access mode: 0 opens read-only, any other value read-write.
        if (inCount < 1 || !in) return kReturnBadArgument;
        return openLocked(in[0] != 0);
    case kSelectorClose:
        if (m_fd < 0) return kReturnNotOpen;
        ::close(m_fd);
        // Resetting to -1 keeps the destructor from closing a number the process may have reused
        // since.
        m_fd = -1;
        return kReturnSuccess;
    case kSelectorScsi:
    case kSelectorReadSector:
    case kSelectorWriteSector:
    case kSelectorMountInfo:
        return m_fd < 0 ? kReturnNotOpen : kReturnBadArgument;  // structure methods
    default:
        return kReturnUnsupported;
    }
}

// Opens the new descriptor before closing the old one, so a failed reopen leaves the earlier
// descriptor and its mode usable. Whatever errno open sets, the caller gets kReturnNoDevice.
int SimCardConnection::openLocked(bool write) {
    const int fd = ::open(m_disk->imagePath().c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return kReturnNoDevice;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
    m_write = write;
    return kReturnSuccess;
}

// Checks state under the mutex, then releases it before dispatching, because transfer and scsi
// lock it themselves.
int SimCardConnection::callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void* out,
                                  std::size_t* outSize) {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        ++m_core->userClientCalls[selector];
        if (m_disk->removed) return kReturnNoDevice;
        // Relies on the selectors running from 0 to 5 without gaps: 5 is known, 6 is unsupported.
        // A selector added above kSelectorMountInfo has to move this bound.
        const bool known = selector <= kSelectorMountInfo;
        if (!known) return kReturnUnsupported;
        if (m_fd < 0) return kReturnNotOpen;
        if (selector == kSelectorOpen || selector == kSelectorClose) return kReturnBadArgument;  // scalar methods
    }
    switch (selector) {
    case kSelectorScsi:
        return scsi(in, inSize, out, outSize);
    case kSelectorReadSector:
    case kSelectorWriteSector:
        return transfer(selector, in, inSize, out, outSize);
    // Just kSelectorMountInfo gets here; open, close and the unknown selectors have returned
    // above.
    default:
        return simMountInfoMethod(*m_core, *m_disk, out, outSize);
    }
}

// Moves whole sectors between the caller's buffer, whose address travels inside the record, and
// the image. The record is copied in, completed with the byte count and copied out.
int SimCardConnection::transfer(std::uint32_t selector, const void* in, std::size_t inSize, void* out,
                                std::size_t* outSize) {
    // The input must have the exact record size, while the output may be larger. Checking the
    // output first means no sector moves unless the result can be reported.
    if (!in || inSize != sizeof(kiv_read_sector_t) || !out || !outSize || *outSize < sizeof(kiv_read_sector_t))
        return kReturnBadArgument;
    kiv_read_sector_t rec{};
    std::memcpy(&rec, in, sizeof(rec));
    // Widened before multiplying: 8388608 sectors of 512 bytes give 4294967296, where a 32-bit
    // product would give 0 and pass the length check below.
    const std::uint64_t bytes = std::uint64_t{rec.sectorCount} * rec.sectorSize;
    auto* buffer = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(rec.buffer));
    // A count of zero sectors is accepted, even with a null buffer; a sector size of zero is not.
    if (rec.sectorSize == 0 || bytes > rec.bufferLength || (bytes > 0 && !buffer)) return kReturnBadArgument;
    const std::uint64_t offset = std::uint64_t{rec.startSector} * rec.sectorSize;

    std::lock_guard<std::mutex> lock(m_core->mutex);
    // Checked again because callStruct released the mutex, and another thread may have closed the
    // descriptor in between.
    if (m_fd < 0) return kReturnNotOpen;
    const bool write = selector == kSelectorWriteSector;
    if (write && !m_write) return kReturnNotPermitted;
    // The simulated I/O functions take a file description beside the descriptor, so one is built
    // for each transfer from the disk and the mode of this connection.
    OpenFile f;
    f.disk = m_disk;
    f.path = m_disk->path();
    f.length = m_disk->sizeBytes();
    f.flags = m_write ? O_RDWR : O_RDONLY;
    const auto len = static_cast<std::size_t>(bytes);
    const ssize_t n = write ? simWriteLocked(m_fd, f, buffer, len, offset) : simReadLocked(m_fd, f, buffer, len, offset);
    if (n < 0) return kReturnError;
    // A short transfer still returns kReturnSuccess; the caller has to compare bytesDone with what
    // it asked for.
    rec.bytesDone = static_cast<std::uint64_t>(n);
    std::memcpy(out, &rec, sizeof(rec));
    *outSize = sizeof(rec);
    return kReturnSuccess;
}

// Logs a pass-through request and runs it through the disk's responder. The result code says that
// the request was run, not how the command ended; that has to be read from the returned record.
int SimCardConnection::scsi(const void* in, std::size_t inSize, void* out, std::size_t* outSize) {
    if (!in || inSize != sizeof(scsireq_t) || !out || !outSize || *outSize < sizeof(scsireq_t))
        return kReturnBadArgument;
    scsireq_t req{};
    std::memcpy(&req, in, sizeof(req));
    auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(req.databuf));
    // The cmdlen bound also protects the copy of req.cmd into the log entry below. A null data
    // pointer is fine when datalen is 0.
    if ((req.datalen > 0 && !data) || req.cmdlen == 0 || req.cmdlen > sizeof(req.cmd)) return kReturnBadArgument;
    ScsiResponder responder;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        LogEntry e{"scsi", m_disk->path(), 0, req.datalen, 0, {}};
        e.cdb.assign(req.cmd, req.cmd + req.cmdlen);
        m_disk->appendLocked(std::move(e));
        // Fetched under the mutex but run after its release, so the core is not locked while the
        // request is answered.
        responder = m_disk->scsiResponderLocked();
    }
    simRunScsi(responder, *m_disk, req, data);
    std::memcpy(out, &req, sizeof(req));
    *outSize = sizeof(req);
    return kReturnSuccess;
}

// A kernel driver's SCSI tasks, answered by the disk as its pass-through requests are (the
// disk's responder, a "scsi" line in its command log). The core keeps the driver that keeps
// this transport, so the transport must not keep the core.
class SimDiskTransport final : public kernel::ScsiTransport {
public:
    SimDiskTransport(std::weak_ptr<SimCore> core, std::weak_ptr<SimDisk> disk)
        : m_core(std::move(core)), m_disk(std::move(disk)) {}

    // Turns the task into a scsireq_t, runs it and folds the outcome back into the task. A
    // vanished core or disk, a removed disk or a task that cannot be converted is reported as a
    // delivery failure.
    kernel::SCSIServiceResponse execute(kernel::ScsiTask& task) override {
        // The locked pointers keep core and disk alive until the end of the call, including the
        // run outside the mutex.
        auto core = m_core.lock();
        auto disk = m_disk.lock();
        scsireq_t req{};
        if (!core || !disk || !kernel::scsiRequestOf(task, req))
            return kernel::SCSIServiceResponse::kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
        ScsiResponder responder;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            if (disk->removed) return kernel::SCSIServiceResponse::kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
            LogEntry e{"scsi", disk->path(), 0, req.datalen, 0, {}};
            e.cdb = task.cdb();
            disk->appendLocked(std::move(e));
            responder = disk->scsiResponderLocked();
        }
        simRunScsi(responder, *disk, req,
                   req.datalen ? reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(req.databuf)) : nullptr);
        return kernel::completeFromScsiRequest(task, req);
    }

private:
    std::weak_ptr<SimCore> m_core;
    std::weak_ptr<SimDisk> m_disk;
};

// Tells whether this very disk, compared by address, already has a kernel driver of the class. It
// keeps the attach step, repeated on each lookup, from adding a second service.
bool hasDriverService(const SimCore& core, const SimDisk& disk, const std::string& className) {
    for (const auto& [handle, s] : core.services)
        if (s.kernelDriver && s.className == className && s.disk.lock().get() == &disk) return true;
    return false;
}

} // namespace

void SimUserClients::attachDriversLocked() {
    const auto personalities = kernel::driverPersonalities();
    if (personalities.empty()) return;
    for (const auto& [name, disk] : m_core->disks) {
        if (disk->removed) continue;
        for (const auto& p : personalities) {
            const auto& above = disk->treeAncestors;
            // The driver's class has to appear among the entries above the disk before its vendor
            // match is even asked.
            if (std::find(above.begin(), above.end(), p.className) == above.end()) continue;
            if (!p.matches || !p.matches(disk->spec().vendor) || hasDriverService(*m_core, *disk, p.className)) continue;
            auto driver = kernel::attachDriver(p, std::make_shared<SimDiskTransport>(m_core, disk));
            if (!driver) continue;
            SimService s;
            s.className = p.className;
            s.classChain = {p.className, "IOSCSIPeripheralDeviceType00", "IOService"};
            s.strings["BSD Name"] = disk->spec().name;
            s.disk = disk;
            s.kernelDriver = std::move(driver);
            // The service is stored before the next personality is tried, so hasDriverService sees
            // it if the same class comes up again.
            m_core->services[m_core->nextService++] = std::move(s);
        }
    }
}

void SimUserClients::addDiskServicesLocked(SimCore& core, const std::shared_ptr<SimDisk>& disk) {
    // The media's handle is drawn first because the client records it as its parent.
    const ServiceHandle media = core.nextService++;
    SimService m;
    m.className = kSimMediaClass;
    m.classChain = {kSimMediaClass, "IOStorage", "IOService"};
    m.strings["BSD Name"] = disk->spec().name;
    m.disk = disk;
    core.services[media] = std::move(m);

    const ServiceHandle client = core.nextService++;
    SimService c;
    c.className = kSimBsdClientClass;
    c.classChain = {kSimBsdClientClass, kSimBsdClientBaseClass, "IOService"};
    c.parent = media;
    c.disk = disk;
    core.services[client] = std::move(c);
}

// Erases the services of the disk and, in the same pass, those whose disk pointer no longer leads
// to a disk.
void SimUserClients::removeDiskServicesLocked(SimCore& core, const SimDisk& disk) {
    for (auto it = core.services.begin(); it != core.services.end();) {
        auto d = it->second.disk.lock();
        if (!d || d.get() == &disk) {
            if (it->second.kernelDriver) it->second.kernelDriver->terminate();  // open connections answer NoDevice
            // erase returns the next position, so the iterator advances by hand only in the other
            // branch.
            it = core.services.erase(it);
        }
        else
            ++it;
    }
}

// Matches any class in the chain, not just the service's own: asking for IOMediaBSDClient finds a
// service whose className is IOBSDClient4KR41.
std::vector<ServiceHandle> SimUserClients::services(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    attachDriversLocked();
    std::vector<ServiceHandle> out;
    for (const auto& [handle, s] : m_core->services)
        if (std::find(s.classChain.begin(), s.classChain.end(), name) != s.classChain.end()) out.push_back(handle);
    return out;
}

std::string SimUserClients::className(ServiceHandle service) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    attachDriversLocked();
    auto it = m_core->services.find(service);
    return it == m_core->services.end() ? std::string() : it->second.className;
}

// Returns 0 for an unknown handle. From a BSD client this leads to its media service, which is
// where addDiskServicesLocked puts the "BSD Name".
ServiceHandle SimUserClients::parent(ServiceHandle service) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    attachDriversLocked();
    auto it = m_core->services.find(service);
    return it == m_core->services.end() ? 0 : it->second.parent;
}

// An unknown handle and a missing key both give nullopt.
std::optional<std::string> SimUserClients::stringProperty(ServiceHandle service, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    attachDriversLocked();
    auto it = m_core->services.find(service);
    if (it == m_core->services.end()) return std::nullopt;
    auto p = it->second.strings.find(key);
    if (p == it->second.strings.end()) return std::nullopt;
    return p->second;
}

// Works on the table as it stands, without attaching drivers, so a driver's handle has to come
// from an earlier lookup. Services with a responder or a kernel driver are handed on first; what
// remains must be the BSD client class.
int SimUserClients::open(ServiceHandle service, std::uint32_t type, std::unique_ptr<UserClientConnection>& out) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto it = m_core->services.find(service);
    if (it == m_core->services.end()) return kReturnNoDevice;
    if (it->second.responder) return openCardServiceLocked(m_core, it->second, type, out);
    if (it->second.kernelDriver) {
        // The service keeps the class name rather than the personality, so the personality is
        // found again by that name.
        for (const auto& p : kernel::driverPersonalities())
            if (p.className == it->second.className)
                return kernel::openKernelConnection(p, it->second.kernelDriver, type, out);
        return kReturnUnsupported;
    }
    if (it->second.className != kSimBsdClientClass) return kReturnUnsupported;
    if (type != 0) return kReturnBadArgument;
    auto disk = it->second.disk.lock();
    if (!disk || disk->removed) return kReturnNoDevice;
    // The new connection has no descriptor yet; the caller must send kSelectorOpen before any
    // structure method works.
    out = std::make_unique<SimCardConnection>(m_core, std::move(disk));
    return kReturnSuccess;
}

} // namespace platform::sim

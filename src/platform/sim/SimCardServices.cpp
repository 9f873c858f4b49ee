/*
 * Simulates two driver services through which a program sends SCSI commands to a card's disk. The
 * add functions register a service with its disk and responder, and openCardServiceLocked makes
 * the connection that fits the service's class. A connection checks the caller's record, builds a
 * scsireq_t, logs it and runs it through the responder. The two differ in what comes back: the
 * driver extension returns status, sense and data in a reply block, the controller puts data into
 * the caller's buffer and reports just success or failure.
 */
#include "platform/sim/SimCardServices.h"

#include "platform/ByteOrder.h"
#include "platform/KivControllerRecords.h"
#include "platform/KivDextRecords.h"
#include "platform/sim/SimMountInfo.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::sim {

namespace {

constexpr std::uint32_t kTimeoutSeconds = 10;
constexpr std::uint8_t kSenseOffered = 24;

// cdbLength is not checked here: callers must have bounded it to the command array. datalen_used
// starts at the full length, so it means a complete transfer unless it is lowered later.
scsireq_t makeRequest(const std::uint8_t* cdb, std::uint8_t cdbLength, std::uint32_t flags, std::uint32_t dataLength,
                      std::uint8_t* data) {
    scsireq_t req{};
    req.flags = flags;
    req.timeout = kTimeoutSeconds;
    std::memcpy(req.cmd, cdb, cdbLength);
    req.cmdlen = cdbLength;
    req.databuf = reinterpret_cast<std::uintptr_t>(data);
    req.datalen = dataLength;
    req.datalen_used = dataLength;
    req.senselen = kSenseOffered;
    return req;
}

// Base of both connections: the card's disk, its responder, the command log.
class CardServiceConnection : public UserClientConnection {
public:
    CardServiceConnection(std::shared_ptr<SimCore> core, std::shared_ptr<SimDisk> disk, ScsiResponder responder)
        : m_core(std::move(core)), m_disk(std::move(disk)), m_responder(std::move(responder)) {}

protected:
    // Counts the call; false when the disk is gone.
    bool enter(std::uint32_t selector) {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        ++m_core->userClientCalls[selector];
        return !m_disk->removed;
    }

    // The command is logged before it runs, so a failing one is in the log as well. The lock ends
    // with the log entry and is not held by this method while the responder works.
    void run(const char* op, scsireq_t& req, std::uint8_t* data) {
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            LogEntry e{op, m_disk->path(), 0, req.datalen, 0, {}};
            e.cdb.assign(req.cmd, req.cmd + req.cmdlen);
            m_disk->appendLocked(std::move(e));
        }
        simRunScsi(m_responder, *m_disk, req, data);
    }

    std::shared_ptr<SimCore> m_core;
    std::shared_ptr<SimDisk> m_disk;
    ScsiResponder m_responder;
};

class DextConnection final : public CardServiceConnection {
public:
    using CardServiceConnection::CardServiceConnection;

    int callScalar(std::uint32_t selector, const std::uint64_t*, std::uint32_t, std::uint64_t*,
                   std::uint32_t* outCount) override {
        // Cleared before the checks, so a failed call reports no output values either.
        if (outCount) *outCount = 0;
        if (!enter(selector)) return kReturnNoDevice;
        return kReturnUnsupported;  // the driver extension has structure methods only
    }

    int callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void* out,
                   std::size_t* outSize) override {
        if (!enter(selector)) return kReturnNoDevice;
        if (selector == kDextMethodScsi) return send(in, inSize, out, outSize);
        if (selector == kDextMethodMountInfo) return simMountInfoMethod(*m_core, *m_disk, out, outSize);
        return kReturnUnsupported;
    }

private:
    int send(const void* in, std::size_t inSize, void* out, std::size_t* outSize) {
        // The size must match the record exactly; a longer input is refused just like a shorter
        // one.
        if (!in || inSize != sizeof(KivDextRequest) || !out || !outSize) return kReturnBadArgument;
        KivDextRequest r{};
        // Copied into a local record, so the input needs no alignment and the checked values are
        // the ones used.
        std::memcpy(&r, in, sizeof(r));
        if ((r.direction != kDextDirectionIn && r.direction != kDextDirectionNone) || r.cdbLength == 0 ||
            r.cdbLength > sizeof(r.cdb))
            return kReturnBadArgument;
        // Without a data phase the caller's dataLength is ignored, and the reply needs room for
        // its fixed part only.
        const std::uint32_t dataLength = r.direction == kDextDirectionIn ? r.dataLength : 0;
        const std::size_t replySize = dextReplySize(r.direction, dataLength);
        // Tested before the command runs, so a reply buffer that is too small leaves no log entry
        // and uses up no fault.
        if (*outSize < replySize) return kReturnBadArgument;

        std::vector<std::uint8_t> data(dataLength, 0);
        scsireq_t req = makeRequest(r.cdb, r.cdbLength, dataLength ? SCCMD_READ : SCCMD_NONE, dataLength,
                                    dataLength ? data.data() : nullptr);
        run("dext", req, dataLength ? data.data() : nullptr);
        // Only a failed transport fails the call. A command ending in CHECK CONDITION returns
        // success, and the caller has to read status and sense from the reply.
        if (isTransportFailure(req.retsts)) return kReturnError;

        auto* reply = static_cast<std::uint8_t*>(out);
        // The reply keeps its full size on a short transfer: if 100 of 512 bytes moved, the moved
        // field says 100 and the other 412 are zeros.
        std::memset(reply, 0, replySize);
        reply[kDextReplyStatusOffset] = req.status;
        // Both lengths are cut to their buffers, so a responder reporting too much cannot make the
        // copies run past them.
        const std::size_t senseLength = std::min<std::size_t>(req.senselen_used, sizeof(req.sense));
        reply[kDextReplySenseLengthOffset] = static_cast<std::uint8_t>(senseLength);
        const std::uint32_t moved = std::min(req.datalen_used, dataLength);
        putLe32(reply + kDextReplyMovedOffset, moved);
        std::memcpy(reply + kDextReplySenseOffset, req.sense, senseLength);
        if (moved) std::memcpy(reply + kDextReplyDataOffset, data.data(), moved);
        *outSize = replySize;
        return kReturnSuccess;
    }
};

// Creating the connection is not enough here: the open method must be called before a command is
// sent, and after the close method commands are refused again. The state belongs to the
// connection, not to the service, and opening twice is no error.
class ControllerConnection final : public CardServiceConnection {
public:
    using CardServiceConnection::CardServiceConnection;

    int callScalar(std::uint32_t selector, const std::uint64_t*, std::uint32_t, std::uint64_t*,
                   std::uint32_t* outCount) override {
        if (outCount) *outCount = 0;
        if (!enter(selector)) return kReturnNoDevice;
        switch (selector) {
        case kKivControllerUserClientOpen:
            m_open = true;
            return kReturnSuccess;
        case kKivControllerUserClientClose:
            if (!m_open) return kReturnNotOpen;
            m_open = false;
            return kReturnSuccess;
        case kKivControllerUserClientSendCommand:
            return kReturnBadArgument;  // a structure method
        default:
            return kReturnUnsupported;
        }
    }

    int callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void*,
                   std::size_t* outSize) override {
        if (outSize) *outSize = 0;
        if (!enter(selector)) return kReturnNoDevice;
        // Open and close exist but take no structure, so they answer bad argument; selectors above
        // them are unknown. The comparison relies on close having the highest number of the scalar
        // methods.
        if (selector != kKivControllerUserClientSendCommand)
            return selector <= kKivControllerUserClientClose ? kReturnBadArgument : kReturnUnsupported;
        if (!m_open) return kReturnNotOpen;
        if (!in || inSize != sizeof(kiv_controller_command_t)) return kReturnBadArgument;
        kiv_controller_command_t c{};
        std::memcpy(&c, in, sizeof(c));
        // The record also carries its own size, which must agree with the size passed to the call.
        if (c.size != sizeof(c) || (c.cdbLength != 12 && c.cdbLength != 16)) return kReturnBadArgument;
        if (c.direction != kKivControllerDirectionIn && c.direction != kKivControllerDirectionNone)
            return kReturnBadArgument;
        const std::uint32_t length = c.direction == kKivControllerDirectionIn ? c.transferLength : 0;
        // The buffer field is an address in this same process, and the responder gets it directly,
        // with no copy in between. It must stay valid for transferLength bytes until the call
        // returns.
        auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(c.buffer));
        if (length > 0 && !data) return kReturnBadArgument;
        scsireq_t req = makeRequest(c.cdb, c.cdbLength, length ? SCCMD_READ : SCCMD_NONE, length, length ? data : nullptr);
        run("pcictl", req, length ? data : nullptr);
        // Here a SCSI status other than 0 fails the call too, and the sense data does not reach
        // the caller.
        if (isTransportFailure(req.retsts) || req.status != 0) return kReturnError;
        return kReturnSuccess;
    }

private:
    bool m_open = false;
};

// Changes the core's service table without locking, so the caller must hold the core's mutex. The
// chain must not be empty, its first entry being the class that openCardServiceLocked compares.
ServiceHandle addServiceLocked(SimCore& core, const std::shared_ptr<SimDisk>& disk, ScsiResponder responder,
                               std::vector<std::string> chain) {
    const ServiceHandle handle = core.nextService++;
    SimService s;
    // Read before the chain is moved away on the next line.
    s.className = chain.front();
    s.classChain = std::move(chain);
    s.strings["BSD Name"] = disk->spec().name;
    s.disk = disk;
    s.responder = std::move(responder);
    core.services[handle] = std::move(s);
    return handle;
}

} // namespace

ServiceHandle addDriverExtensionServiceLocked(SimCore& core, const std::shared_ptr<SimDisk>& disk,
                                              ScsiResponder responder) {
    return addServiceLocked(core, disk, std::move(responder),
                            {kDextServiceClass, kDextServiceSuperclass, "IOBlockStorageDevice", "IOService"});
}

ServiceHandle addPciControllerServiceLocked(SimCore& core, const std::shared_ptr<SimDisk>& disk,
                                            ScsiResponder responder) {
    return addServiceLocked(core, disk, std::move(responder), {kKivControllerServiceClass, "IOService"});
}

int openCardServiceLocked(const std::shared_ptr<SimCore>& core, const SimService& service, std::uint32_t type,
                          std::unique_ptr<UserClientConnection>& out) {
    if (type != 0) return kReturnBadArgument;
    // The service does not keep its disk alive, so the disk may be gone by now. The connection
    // then holds it, which is why enter() tests the removed mark on each call.
    auto disk = service.disk.lock();
    if (!disk || disk->removed) return kReturnNoDevice;
    // Each connection gets its own copy of the responder. On a failed open, out is left as it was.
    if (service.className == kDextServiceClass)
        out = std::make_unique<DextConnection>(core, std::move(disk), service.responder);
    else if (service.className == kKivControllerServiceClass)
        out = std::make_unique<ControllerConnection>(core, std::move(disk), service.responder);
    else
        return kReturnUnsupported;
    return kReturnSuccess;
}

} // namespace platform::sim

/*
 * Turns a card command into one pass-through request on the device node and hands back its status,
 * byte count and sense summary. send maps the direction to request flags and leaves the rest to
 * exec, which checks the arguments, fills the request, issues it and reads the results out of the
 * same structure. A failed ioctl raises, while a SCSI error status is returned for the caller to
 * judge.
 */
#include "engine/scsi/CardNodeTransport.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/UtilityLog.h"
#include "engine/device/CDevice.h"
#include "engine/scsi/CommandTimeout.h"
#include "platform/Records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivutill {

namespace {

// Name of a transport result of a pass-through request.
const char* transportName(std::uint8_t retsts) {
    switch (retsts) {
    case platform::SCCMD_TIMEOUT: return "timeout";
    case platform::SCCMD_BUSY: return "busy";
    case platform::SCCMD_UNKNOWN: return "host or driver error";
    default: return "unknown";
    }
}

std::uint32_t flagsOf(CardDirection direction) {
    switch (direction) {
    case CardDirection::In: return platform::SCCMD_READ;
    case CardDirection::Out: return platform::SCCMD_WRITE;
    case CardDirection::None: break;
    }
    // Reached by None, and by a value outside the enumeration as well.
    return platform::SCCMD_NONE;
}

} // namespace

const CardCommandForms CardNodeTransport::kForms{
    .inquiryCdbLength = 12,
    .modeSenseCdbLength = 12,
    .testUnitReadyCdbLength = 6,
    .testUnitReadyReply = 0,
    .wholeAnswers = false,
    .responseRegisterFlag = 1,
    .vendorWithoutData = CardDirection::In,
    .dkModePage = false,
};

int CardNodeTransport::send(CardRequest& request) {
    return exec(request.cdb.bytes, request.cdb.length, request.data, request.length, request.sense,
                flagsOf(request.direction));
}

int CardNodeTransport::exec(const std::uint8_t* cdb, std::uint8_t cdbLength, void* data, std::uint32_t& dataLength,
                            SF_SENSE_DATA* sense, std::uint32_t flags) {
    if (!m_device || !m_device->IsOpenned()) {
        logOut().debug(0, "Device not opened");
        return -1;
    }
    // Worked out before the check below so that its message can name the command; 0 when there is
    // no command block.
    const unsigned opcode = (cdb && cdbLength > 0) ? cdb[0] : 0;
    // The length limit keeps the memcpy below inside req.cmd. A null buffer is accepted only with
    // length 0.
    if (!cdb || cdbLength == 0 || cdbLength > sizeof(platform::scsireq_t::cmd) || (dataLength > 0 && !data))
        KIV_THROW(KIV_ERR_IOCTL_SCSI, "ioctl error: SCIOCCOMMAND command=0x%02X errno=%d", opcode, EINVAL);

    platform::scsireq_t req{};
    req.flags = flags;
    req.timeout = commandTimeout(cdb[0]);
    std::memcpy(req.cmd, cdb, cdbLength);
    req.cmdlen = cdbLength;
    req.databuf = reinterpret_cast<std::uintptr_t>(data);
    req.datalen = dataLength;
    req.datalen_used = dataLength;
    req.senselen = 24;

    if (!m_device->IOControl(platform::SCIOCCOMMAND, &req)) {
        // Saved at once, because later calls may overwrite errno before the message is built.
        const int err = errno;
        if (platform::isTransportFailure(req.retsts))
            KIV_THROW(KIV_ERR_IOCTL_SCSI, "ioctl error: SCIOCCOMMAND command=0x%02X errno=%d (transport error: %.64s)",
                      opcode, err, transportName(req.retsts));
        KIV_THROW(KIV_ERR_IOCTL_SCSI, "ioctl error: SCIOCCOMMAND command=0x%02X errno=%d", opcode, err);
    }

    // Capped at the buffer's length, so a caller can rely on the count: 512 asked for and 600
    // reported gives 512.
    dataLength = std::min(req.datalen_used, dataLength);
    if (sense)
        *sense = makeSenseData(req.sense, std::min<std::size_t>(req.senselen_used, sizeof(req.sense)));
    return req.status;
}

} // namespace kivutill

/*
 * Translates a pass-through request into an sg_io_hdr and the outcome back into the request.
 * toSgIo comes before the ioctl and either fills the header or answers an errno value; fromSgIo
 * then reads a completed header, while failSgIo takes its place when the call itself failed. The
 * header only borrows the request's CDB and data buffer and the caller's sense buffer, so all
 * three must outlive the ioctl.
 */
#include "platform/linux/SgIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace platform::linuxhost {

namespace {

std::uint32_t timeoutMs(std::uint32_t seconds) {
    if (seconds == 0)
        return kSgDefaultTimeoutMs;
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Saturates instead of wrapping: 4294967 s becomes 4294967000 ms, 4294968 s becomes the
    // maximum.
    return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

} // namespace

int toSgIo(const scsireq_t& req, std::uint8_t* sense, sg_io_hdr_t& hdr) {
    std::memset(&hdr, 0, sizeof hdr);
    if (req.flags != SCCMD_NONE && req.flags != SCCMD_READ && req.flags != SCCMD_WRITE)
        return EINVAL;
    if (req.cmdlen == 0 || req.cmdlen > sizeof req.cmd)
        return EINVAL;
    // A direction with a zero length counts as no data, so a null buffer is accepted then.
    const bool hasData = req.flags != SCCMD_NONE && req.datalen > 0;
    if (hasData && req.databuf == 0)
        return EFAULT;

    hdr.interface_id = 'S';
    hdr.cmdp = const_cast<unsigned char*>(req.cmd);
    hdr.cmd_len = req.cmdlen;
    hdr.timeout = timeoutMs(req.timeout);
    const std::uint8_t offered = req.senselen ? req.senselen : kSgDefaultSenseLen;
    hdr.mx_sb_len = static_cast<unsigned char>(std::min<std::size_t>(offered, kSgSenseBytes));
    std::memset(sense, 0, kSgSenseBytes);
    hdr.sbp = sense;

    if (!hasData) {
        hdr.dxfer_direction = SG_DXFER_NONE;
        return 0;
    }
    void* data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(req.databuf));
    hdr.dxferp = data;
    hdr.dxfer_len = req.datalen;
    if (req.flags == SCCMD_READ) {
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        std::memset(data, 0, req.datalen);
    } else {
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
    }
    return 0;
}

void fromSgIo(const sg_io_hdr_t& hdr, const std::uint8_t* sense, scsireq_t& req) {
    // Signed 64-bit arithmetic keeps an odd residue from wrapping: 512 asked with resid 112 gives
    // 400, and a negative or oversized residue is clamped to 0..dxfer_len.
    const std::int64_t done = static_cast<std::int64_t>(hdr.dxfer_len) - hdr.resid;
    req.datalen_used = static_cast<std::uint32_t>(std::clamp<std::int64_t>(done, 0, hdr.dxfer_len));

    const std::size_t senseLen = std::min<std::size_t>({hdr.sb_len_wr, hdr.mx_sb_len, kSgSenseBytes});
    std::memset(req.sense, 0, sizeof req.sense);
    std::memcpy(req.sense, sense, senseLen);
    req.senselen_used = static_cast<std::uint8_t>(senseLen);
    req.status = hdr.status;

    const std::uint16_t driver = hdr.driver_status & kDriverMask;
    // Tested before the general failure below, which a host time-out would also match.
    if (hdr.host_status == kHostTimeOut || driver == kDriverTimeout) {
        req.retsts = SCCMD_TIMEOUT;
        req.error = hdr.host_status ? hdr.host_status : hdr.driver_status;
    } else if (hdr.host_status != 0 || (driver != 0 && driver != kDriverSense)) {
        req.retsts = SCCMD_UNKNOWN;
        req.error = hdr.host_status ? hdr.host_status : hdr.driver_status;
    } else {
        // The command reached the device; sense bytes mean it came back with a condition.
        req.retsts = senseLen > 0 ? SCCMD_SENSE : SCCMD_OK;
        req.error = 0;
    }
}

void failSgIo(scsireq_t& req, int err) {
    req.datalen_used = 0;
    req.senselen_used = 0;
    req.status = 0;
    req.retsts = SCCMD_UNKNOWN;
    req.error = err;
}

} // namespace platform::linuxhost

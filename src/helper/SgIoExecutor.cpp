/*
 * Sends one pass-through command to the device with the SG_IO ioctl and turns the reply into a
 * PassThroughOutcome. The reply buffers are sized first because the header points into them; they
 * may not be resized until the ioctl has returned.
 */
#include "helper/PassThroughExecutor.h"

#include <algorithm>
#include <cerrno>
#include <scsi/sg.h>
#include <sys/ioctl.h>

namespace helper {

int SgIoExecutor::execute(int fd, const platform::HelperCommand& cmd, const std::vector<std::uint8_t>& dataOut,
                          PassThroughOutcome& out) {
    out = {};
    out.sense.assign(cmd.senseLength, 0);
    out.dataIn.assign(cmd.dataInLength, 0);
    // The header takes a pointer to non-const bytes while cmd is const, so the command block is
    // copied.
    std::uint8_t cdb[sizeof(cmd.cdb)];
    std::copy(std::begin(cmd.cdb), std::end(cmd.cdb), cdb);

    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.cmdp = cdb;
    hdr.cmd_len = cmd.cdbLength;
    hdr.timeout = std::min(cmd.timeoutMs, platform::kHelperMaxCommandTimeoutMs);
    hdr.mx_sb_len = cmd.senseLength;
    hdr.sbp = out.sense.empty() ? nullptr : out.sense.data();
    hdr.dxfer_direction = SG_DXFER_NONE;
    // A command that moves no bytes keeps SG_DXFER_NONE, with the null pointer and zero length
    // from the header's initialisation.
    if (cmd.direction == platform::kHelperDataIn && cmd.dataInLength > 0) {
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        hdr.dxferp = out.dataIn.data();
        hdr.dxfer_len = cmd.dataInLength;
    } else if (cmd.direction == platform::kHelperDataOut && !dataOut.empty()) {
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        // The cast is needed only for the field's type; in this direction the buffer is read, not
        // written.
        hdr.dxferp = const_cast<std::uint8_t*>(dataOut.data());
        hdr.dxfer_len = static_cast<unsigned>(dataOut.size());
    }
    // Not retried on EINTR: the command may already have reached the device.
    if (::ioctl(fd, SG_IO, &hdr) != 0) return errno;
    out.status = hdr.status;
    out.hostStatus = hdr.host_status;
    out.driverStatus = hdr.driver_status;
    out.resid = hdr.resid;
    // If 32 sense bytes were allowed and 18 written, 18 remain.
    out.sense.resize(std::min<std::size_t>(hdr.sb_len_wr, out.sense.size()));
    return 0;
}

} // namespace helper

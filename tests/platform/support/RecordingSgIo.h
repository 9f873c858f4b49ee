#pragma once
// A recording SG_IO call for LinuxDeviceNodes' seam: it keeps each header and CDB it is given
// and answers with the programmed outcome, the device moving a known pattern.
#include "platform/linux/LinuxDeviceNodes.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <scsi/sg.h>
#include <vector>

namespace sgiotest {

// What the kernel reports for one command.
struct SgOutcome {
    int err = 0;                    // the call fails with this errno (0: it succeeds)
    std::uint8_t status = 0;        // SCSI status; 2 (CHECK CONDITION) comes with sense data
    std::uint16_t hostStatus = 0;
    std::uint16_t driverStatus = 0;
    int resid = 0;                  // bytes not moved
};

// The bytes a device moves: byte i is i * 7 + 1.
inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return p;
}

struct RecordingSgIo {
    std::vector<sg_io_hdr_t> seen;
    std::vector<std::vector<std::uint8_t>> cdbs;
    SgOutcome outcome;

    // Answers the nodes' SG_IO calls from now on; must outlive the installation.
    void install(platform::linuxhost::LinuxDeviceNodes& nodes) {
        nodes.setSgIoCall([this](int, sg_io_hdr_t& hdr) { return answer(hdr); });
    }

    int answer(sg_io_hdr_t& hdr) {
        seen.push_back(hdr);
        cdbs.emplace_back(hdr.cmdp, hdr.cmdp + hdr.cmd_len);
        if (outcome.err) {
            errno = outcome.err;
            return -1;
        }
        const auto p = pattern(hdr.dxfer_len);
        std::memcpy(hdr.dxferp, p.data(), hdr.dxfer_len - static_cast<unsigned>(outcome.resid));
        hdr.status = outcome.status;
        hdr.masked_status = static_cast<unsigned char>(outcome.status >> 1);
        hdr.host_status = outcome.hostStatus;
        hdr.driver_status = outcome.driverStatus;
        hdr.resid = outcome.resid;
        if (outcome.status == 2) {  // ILLEGAL REQUEST, invalid field in CDB
            const std::uint8_t sense[] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
            std::memcpy(hdr.sbp, sense, sizeof sense);
            hdr.sb_len_wr = sizeof sense;
        }
        return 0;
    }
};

} // namespace sgiotest

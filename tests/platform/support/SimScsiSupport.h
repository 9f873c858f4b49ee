#pragma once
// One SCSI pass-through request through a simulated machine's device node, as a program sends
// it (open, SCIOCCOMMAND, close), with what came back.
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace platformtest {

struct ScsiReply {
    std::uint8_t status = 0xFF;
    std::uint8_t retsts = 0xFF;
    std::vector<std::uint8_t> sense;  // the sense bytes returned
    std::vector<std::uint8_t> data;   // the bytes moved
};

// Sends cdb (at most 16 bytes) reading length bytes (none: no data phase).
inline ScsiReply nodeCommand(platform::sim::SimMachine& m, const std::string& node, const std::uint8_t* cdb,
                             std::size_t cdbLength, std::uint32_t length) {
    std::vector<std::uint8_t> buf(length, 0);
    platform::scsireq_t req{};
    req.flags = length ? platform::SCCMD_READ : platform::SCCMD_NONE;
    std::memcpy(req.cmd, cdb, std::min(cdbLength, sizeof req.cmd));
    req.cmdlen = static_cast<std::uint8_t>(cdbLength);
    req.databuf = reinterpret_cast<std::uintptr_t>(buf.data());
    req.datalen = length;
    req.senselen = 24;
    const int fd = m.nodes().open(node.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << node;
    EXPECT_EQ(m.nodes().ioctl(fd, platform::SCIOCCOMMAND, &req), 0);
    m.nodes().close(fd);
    buf.resize(req.datalen_used);
    return {req.status, req.retsts, std::vector<std::uint8_t>(req.sense, req.sense + req.senselen_used), buf};
}

template <typename Cdb>
ScsiReply nodeCommand(platform::sim::SimMachine& m, const std::string& node, const Cdb& cdb, std::uint32_t length) {
    return nodeCommand(m, node, cdb.data(), cdb.size(), length);
}

} // namespace platformtest

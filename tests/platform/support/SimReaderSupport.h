#pragma once
// Shared by the simulated readers' tests: one 12-byte command on a node of a simulated machine
// through the pass-through, with its status, sense key and code, and the data that came in.
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace platformtest {

struct ReaderReply {
    std::uint8_t status = 0xFF;
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::vector<std::uint8_t> data;
};

inline ReaderReply readerCommand(platform::sim::SimMachine& machine, const std::string& node, std::vector<std::uint8_t> cdb,
                                 std::vector<std::uint8_t> data, std::uint32_t flags) {
    cdb.resize(12, 0);
    platform::scsireq_t req{};
    req.flags = flags;
    std::memcpy(req.cmd, cdb.data(), cdb.size());
    req.cmdlen = 12;
    req.databuf = reinterpret_cast<std::uintptr_t>(data.data());
    req.datalen = static_cast<std::uint32_t>(data.size());
    req.senselen = 24;
    auto& nodes = machine.nodes();
    const int fd = nodes.open(node.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(nodes.ioctl(fd, platform::SCIOCCOMMAND, &req), 0);
    nodes.close(fd);
    ReaderReply r;
    r.status = req.status;
    r.key = req.sense[2] & 0x0F;
    r.asc = req.sense[12];
    if (flags == platform::SCCMD_READ) r.data.assign(data.begin(), data.begin() + req.datalen_used);
    return r;
}

} // namespace platformtest

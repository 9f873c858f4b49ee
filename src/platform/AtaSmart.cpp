/*
 * Reads a disk's SMART data or thresholds sector by sending one SCSI pass-through request to its
 * device node. The factory finds the node's name in the device tree and opens it, and the object
 * it returns owns that descriptor until destruction. Both reads share one send step and differ
 * only in the command block it picks.
 */
#include "platform/AtaSmart.h"

#include "platform/AtaCommands.h"
#include "platform/Machine.h"
#include "platform/Records.h"
#include "platform/UserClients.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>

namespace platform {

namespace {

constexpr std::uint32_t kCommandSeconds = 10;

class NodeAtaSmart final : public AtaSmartInterface {
public:
    NodeAtaSmart(DeviceNodes& nodes, int fd) : m_nodes(nodes), m_fd(fd) {}
    ~NodeAtaSmart() override { m_nodes.close(m_fd); }
    NodeAtaSmart(const NodeAtaSmart&) = delete;
    NodeAtaSmart& operator=(const NodeAtaSmart&) = delete;

    int SMARTReadData(AtaSector& sector) override { return send(ata::Request::SmartReadData, sector); }
    int SMARTReadDataThresholds(AtaSector& sector) override { return send(ata::Request::SmartReadThresholds, sector); }

private:
    // One ATA PASS-THROUGH(16) read of a sector. Only a command that came back with status GOOD
    // counts; the bytes past what the device moved read as zeros.
    int send(ata::Request request, AtaSector& sector) {
        sector.fill(0);
        const ata::Cdb16& cdb = ata::cdb16(request);
        scsireq_t req{};
        req.flags = SCCMD_READ;
        req.timeout = kCommandSeconds;
        std::memcpy(req.cmd, cdb.data(), cdb.size());
        req.cmdlen = static_cast<std::uint8_t>(cdb.size());
        req.databuf = reinterpret_cast<std::uint64_t>(sector.data());
        req.datalen = static_cast<std::uint32_t>(sector.size());
        // Starts at the full 512, so a request whose handler leaves this field alone counts as a
        // full transfer.
        req.datalen_used = req.datalen;
        req.senselen = 24;
        // Three separate failures: the request was not issued, the transport broke, or the device
        // answered with a non-zero status.
        if (m_nodes.ioctl(m_fd, SCIOCCOMMAND, &req) != 0 || isTransportFailure(req.retsts) || req.status != 0) {
            sector.fill(0);
            return kReturnError;
        }
        // Capped at 512, since a larger count would wrap the memset length; with 100 bytes moved,
        // bytes 100 to 511 are zeroed.
        const std::size_t moved = std::min<std::size_t>(req.datalen_used, sector.size());
        std::memset(sector.data() + moved, 0, sector.size() - moved);
        return kReturnSuccess;
    }

    DeviceNodes& m_nodes;
    int m_fd;
};

} // namespace

std::unique_ptr<AtaSmartInterface> createAtaSmartInterface(const DeviceEntry& ahciEntry) {
    if (!ahciEntry) return nullptr;
    const auto bsd = deviceTree().searchProperty(ahciEntry, "BSD Name", DeviceTree::Search::Children);
    const std::string* name = bsd ? bsd->asString() : nullptr;
    // The name has to be a single component directly under /dev.
    if (!name || name->empty() || name->find('/') != std::string::npos) return nullptr;
    DeviceNodes& n = nodes();
    const int fd = n.open(("/dev/" + *name).c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    return std::make_unique<NodeAtaSmart>(n, fd);
}

} // namespace platform

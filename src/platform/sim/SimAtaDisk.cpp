/*
 * Answers SCSI commands for a simulated drive: ATA opcodes are recognised and served from the
 * stored sectors, other opcodes go to the plain disk's answers. A command passes the check of the
 * bus's forms first and the fault settings second, so a refused form uses up no fault. The mutex
 * guards only the faults, the one part of the spec that changes after construction; the rest is
 * read without it.
 */
#include "platform/sim/SimAtaDisk.h"

#include "platform/sim/SimCore.h"
#include "platform/sim/SimScsiData.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::sim {

namespace {
constexpr std::uint8_t kStatusGood = 0x00;
constexpr std::uint8_t kStatusCheckCondition = 0x02;
} // namespace

std::set<ata::Form> simAtaFormsOfBus(const std::string& bus) {
    if (bus == "usb") return {ata::Form::PassThrough12};
    if (bus == "firewire") return {ata::Form::BridgeVendor};
    if (bus == "thunderbolt") return {ata::Form::PassThrough16, ata::Form::BridgeVendor};
    // An unknown bus takes no form, so a disk given this set refuses each ATA opcode.
    return {};
}

SimAtaDisk::SimAtaDisk(SimAtaDiskSpec spec) : m_spec(std::move(spec)) {}

ScsiResponder SimAtaDisk::responder(const std::shared_ptr<SimAtaDisk>& disk) {
    // The lambda holds its own shared_ptr, so the disk lives as long as the responder does.
    return [disk](scsireq_t& req, std::uint8_t* data) { disk->answer(req, data); };
}

void SimAtaDisk::setFaults(const SimAtaFaults& f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spec.faults = f;
}

SimAtaFaults SimAtaDisk::faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spec.faults;
}

// The matching fault is copied out and counted down under one lock, so two commands at once cannot
// both use the last one. With times = 2 the next two matching commands fail and the third finds 0;
// a negative count is never lowered.
bool SimAtaDisk::failsNow(ata::Request r, SimAtaFaults& fired) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SimAtaFaults& f = m_spec.faults;
    if (f.kind == SimAtaFaults::Kind::None || f.times == 0) return false;
    if (f.only && *f.only != r) return false;
    fired = f;
    if (f.times > 0) --f.times;
    return true;
}

void SimAtaDisk::answer(scsireq_t& req, std::uint8_t* data) {
    const std::size_t cdbLength = std::min<std::size_t>(req.cmdlen, sizeof req.cmd);
    // An empty command gets 0xFF, which is no ATA opcode, and so goes to the plain disk.
    const std::uint8_t opcode = cdbLength > 0 ? req.cmd[0] : 0xFF;
    if (opcode != 0xA1 && opcode != 0xDF && opcode != 0x85) {
        simPlainDiskAnswer(m_spec.vendor, m_spec.model, m_spec.blocks, m_spec.blockSize, req, data);
        return;
    }
    const auto known = ata::recognise(req.cmd, cdbLength);
    if (!known || !m_spec.forms.count(known->form)) {
        simSetSense(req, 0x05, 0x20, 0x00);
        req.status = kStatusCheckCondition;
        req.retsts = SCCMD_SENSE;
        return;
    }
    const ata::Sector& sector = m_spec.sectors.of(known->request);
    std::size_t moved = std::min<std::size_t>(req.datalen, sector.size());
    SimAtaFaults fault;
    if (failsNow(known->request, fault)) {
        switch (fault.kind) {
        case SimAtaFaults::Kind::Sense:
            simSetSense(req, fault.senseKey, fault.asc, fault.ascq);
            req.status = kStatusCheckCondition;
            req.retsts = SCCMD_SENSE;
            return;
        // Only the status is set: no sense data is written, and retsts stays as it came in.
        case SimAtaFaults::Kind::CheckCondition:
            req.status = kStatusCheckCondition;
            return;
        case SimAtaFaults::Kind::Timeout:
            req.retsts = SCCMD_TIMEOUT;
            req.error = ETIMEDOUT;
            return;
        // This fault goes on to the normal copy with a lower limit: with 512 bytes asked for and
        // available and shortBytes = 100, 100 bytes move and the status is still GOOD.
        case SimAtaFaults::Kind::ShortTransfer:
            moved = std::min<std::size_t>(moved, fault.shortBytes);
            break;
        case SimAtaFaults::Kind::None:
            break;
        }
    }
    // Without a buffer the command still succeeds, reporting 0 bytes moved.
    if (!data) moved = 0;
    if (moved > 0) std::memcpy(data, sector.data(), moved);
    req.datalen_used = static_cast<std::uint32_t>(moved);
    req.status = kStatusGood;
    req.retsts = SCCMD_OK;
}

} // namespace platform::sim

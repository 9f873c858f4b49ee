#pragma once
// A storage drive's disk answering ATA commands: IDENTIFY DEVICE, SMART READ DATA and SMART
// READ THRESHOLDS (platform/AtaCommands.h) in the forms its bus takes, from its sectors, with
// fault knobs. Other SCSI commands get the plain disk's answers (TEST UNIT READY, INQUIRY,
// READ CAPACITY(10)); everything else, an ATA form the bus does not take included, CHECK
// CONDITION ILLEGAL REQUEST 5/20/00 with no data. Installed as the disk's SCSI responder; the
// machine logs every command on the disk before it arrives here.
#include "platform/AtaCommands.h"
#include "platform/sim/SimMachine.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace platform::sim {

// How the disk's ATA commands fail.
struct SimAtaFaults {
    enum class Kind { None, Sense, CheckCondition, Timeout, ShortTransfer };
    Kind kind = Kind::None;
    std::uint8_t senseKey = 0, asc = 0, ascq = 0;   // Sense
    std::uint32_t shortBytes = 0;                    // ShortTransfer: bytes moved, status GOOD
    std::optional<ata::Request> only;                // only this request fails; none: every one
    int times = -1;                                  // the next n matching commands fail; -1: every one
};

struct SimAtaDiskSpec {
    std::set<ata::Form> forms;        // the forms the disk's bus takes
    ata::DiskSectors sectors;
    SimAtaFaults faults;
    // For the plain disk's answers.
    std::string vendor;
    std::string model;
    std::uint64_t blocks = 0;
    std::uint32_t blockSize = 512;
};

// The forms a drive's bus takes: "usb" ATA PASS-THROUGH(12); "firewire" the bridge vendor
// command; "thunderbolt" ATA PASS-THROUGH(16) (the AHCI disk) and the bridge vendor command.
std::set<ata::Form> simAtaFormsOfBus(const std::string& bus);

class SimAtaDisk {
public:
    explicit SimAtaDisk(SimAtaDiskSpec spec);

    void answer(scsireq_t& req, std::uint8_t* data);
    // A responder holding the disk.
    static ScsiResponder responder(const std::shared_ptr<SimAtaDisk>& disk);

    void setFaults(const SimAtaFaults& f);
    SimAtaFaults faults() const;
    const ata::DiskSectors& sectors() const { return m_spec.sectors; }

private:
    // Whether a command of this request fails now (counting it down).
    bool failsNow(ata::Request r, SimAtaFaults& fired);

    SimAtaDiskSpec m_spec;
    mutable std::mutex m_mutex;
};

} // namespace platform::sim

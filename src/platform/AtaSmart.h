#pragma once
// The system's ATA SMART service for a disk on an AHCI controller (the disk below an
// "IOAHCIBlockStorageDevice" entry): SMART READ DATA and SMART READ THRESHOLDS, one 512-byte
// sector each, as ATA PASS-THROUGH(16) commands sent through the machine's device nodes
// (SCIOCCOMMAND). The same code on both backends: the simulated disk answers the command from
// its lab; on Linux it goes over SG_IO to libata's translation, through the helper's session
// when the program may not send it itself.
#include "platform/DeviceTree.h"

#include <array>
#include <cstdint>
#include <memory>

namespace platform {

using AtaSector = std::array<std::uint8_t, 512>;

class AtaSmartInterface {
public:
    virtual ~AtaSmartInterface() = default;
    // Each fills sector (zeros past what the device moved); kReturnSuccess (UserClients.h),
    // else kReturnError for a command that failed or did not come back.
    virtual int SMARTReadData(AtaSector& sector) = 0;
    virtual int SMARTReadDataThresholds(AtaSector& sector) = 0;
};

// The interface of the disk below ahciEntry (its first "BSD Name" at or below the entry),
// opened read-only through platform::nodes(); null when the entry has no disk below it or its
// node cannot be opened. The node stays open while the interface lives.
std::unique_ptr<AtaSmartInterface> createAtaSmartInterface(const DeviceEntry& ahciEntry);

} // namespace platform

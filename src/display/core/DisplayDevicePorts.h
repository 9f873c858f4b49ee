#pragma once
// The display program's ports on the process machine (platform::machine()):
// - DeviceCardCommands: a reader's card commands on the card's node (CDevice, opened read-only;
//   the platform runs a command the kernel reserves to privileged callers through the helper's
//   pass-through session), a Q88's through the PCIe controller's user client (open selector 0 up
//   to 3 times 100 ms apart, send selector 4 with the 48-byte block, close selector 1) or the
//   driver extension's client. Failures are logged with the command's name and answer false.
// - DiskArbitrationVolumes: descriptions, unmount and eject of whole disks through the drive
//   layer's disk-arbitration session (time-out 1 s), and whether a node exists.
#include "display/core/AdaptorModel.h"

class DeviceCardCommands final : public CardCommandPort {
public:
    bool send(ReaderKind kind, const QString& bsdName, CardCommand command, std::vector<std::uint8_t>& reply) override;
    bool startStopEject(ReaderKind kind, const QString& bsdName) override;
};

class DiskArbitrationVolumes final : public VolumePort {
public:
    std::optional<platform::DiskDescription> describe(const QString& bsdName) override;
    bool unmountWhole(const QString& bsdName) override;
    bool ejectWhole(const QString& bsdName) override;
    bool isValid(const QString& bsdName) override;
    bool nodeExists(const QString& path) override;
};

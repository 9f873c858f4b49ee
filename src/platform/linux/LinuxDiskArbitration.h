#pragma once
// Disk arbitration on Linux: udisks2 over D-Bus (sd-bus).
//
// Disks are udisks2's block objects; descriptions come from their properties and sysfs
// (UdisksObjects.h); the messages to and from udisks2 are built and read in UdisksCalls.h.
// Mount and unmount are Filesystem.Mount / Filesystem.Unmount (the force option becomes
// {"force": true}; mount arguments become the "options" text, comma-joined; the mount point is
// udisks2's choice), eject is Drive.Eject on the block's drive, rename is Filesystem.SetLabel.
// The whole-disk option sends the request to every volume of the disk (a
// whole unmount only to those mounted). An unmount of a node without a file system, or of a
// whole disk none of whose volumes is mounted, is answered with the not-mounted dissenter
// without asking. A claim is an exclusive descriptor of Block.Device.
//
// Appeared and disappeared come from the ObjectManager's InterfacesAdded / InterfacesRemoved
// signals for the Block interface; descriptions are kept up to date from PropertiesChanged and
// cached, so that a disk's last description is there when it disappears.
//
// The bus: LinuxPaths::diskBus when set, else $ORLUNE_DISK_BUS_ADDRESS when set, else the
// system bus. The connection is made on first use, by a thread of this service that does all
// the bus work; answers and events leave from that thread. Every use that finds udisks2
// unreachable tries again.
//
// Without udisks2: a privileged process (RootMounter::privileged()) on the system bus route
// describes, mounts and unmounts the kernel's block devices itself (RootMounter.h), for as long
// as udisks2 cannot be reached. Otherwise no disk is known and requests are answered at once
// with kDiskStatusError and the reason. A bus named explicitly (a stand-in's) never falls back:
// the process would act on the machine's disks behind the service it was told to use.
#include "platform/DiskArbitration.h"
#include "platform/linux/LinuxMachine.h"

#include <memory>

namespace platform::linuxhost {

class RootMounter;

class LinuxDiskArbitration final : public DiskArbitration {
public:
    LinuxDiskArbitration(DeviceNodes& nodes, UserClients& userClients, LinuxPaths paths);
    ~LinuxDiskArbitration() override;
    LinuxDiskArbitration(const LinuxDiskArbitration&) = delete;
    LinuxDiskArbitration& operator=(const LinuxDiskArbitration&) = delete;

    std::optional<DiskDescription> describe(const std::string& bsdName) override;
    std::vector<std::string> presentDisks() override;
    std::optional<std::string> nodePath(const std::string& bsdName) override;
    void submit(const DiskRequest& request, DiskAnswer answer) override;

    struct Impl;

private:
    friend struct Impl;
    void appeared(const DiskDescription& d) { publishAppeared(d); }
    void disappeared(const DiskDescription& d) { publishDisappeared(d); }

    // The route without udisks2, when this process may take it; else null.
    RootMounter* withoutUdisks();

    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<RootMounter> m_root;  // null when the process may not mount by itself
};

} // namespace platform::linuxhost

#pragma once
// The real Linux machine: block nodes for byte I/O (O_DIRECT, so reads never come from a
// stale page cache), SG_IO on the matching sg node for SCSI pass-through (through the
// privileged helper's session when the kernel wants CAP_SYS_RAWIO), sysfs and
// /proc/self/mountinfo for topology, pkexec for the privileged helper (always the installed one).
#include "platform/Machine.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform::linuxhost {

struct LinuxPaths {
    std::string sysfs = "/sys";                       // root of sysfs
    std::string devRoot = "/dev";                     // where device nodes live
    std::string mountinfo = "/proc/self/mountinfo";   // mount table
    std::string diskBus;                              // D-Bus address of udisks2's bus; empty:
                                                      // $ORLUNE_DISK_BUS_ADDRESS, else the system bus
    std::string mountRoot = "/run/media/orlune";      // where volumes are mounted when udisks2
                                                      // cannot be reached (see RootMounter.h)
    std::string udevRoot = "/run/udev";               // the udev daemon's folder: its control
                                                      // socket and device database (data/)
};

class LinuxMachine final : public Machine {
public:
    explicit LinuxMachine(LinuxPaths paths = {});
    ~LinuxMachine() override;
    LinuxMachine(const LinuxMachine&) = delete;
    LinuxMachine& operator=(const LinuxMachine&) = delete;

    const char* backendName() const override { return "linux"; }
    DeviceNodes& nodes() override;
    BlockTopology& topology() override;
    UserClients& userClients() override;
    HelperLauncher& helperLauncher() override;
    Drivers& drivers() override;
    // udisks2 over D-Bus, or mount(2)/umount2(2) as root without it: see LinuxDiskArbitration.h.
    DiskArbitration& diskArbitration() override;
    // sfdisk and the kernel's partition-table re-read: see LinuxSystemTools.h.
    SystemTools& systemTools() override;
    // stat(2) and realpath(3) of the host.
    HostFiles& hostFiles() override;
    // The interfaces below <sysfs>/class/net.
    NetworkInterfaces& network() override;
    DeviceTree& deviceTree() override;

    // Replaces the helper launcher (tests start the helper directly, without pkexec).
    void setHelperLauncher(std::unique_ptr<HelperLauncher> launcher);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Starts a helper program directly: argv = {"zar", socketPath, extraArgs...}, no environment.
// The peer must be the started process under the caller's user id. For tests and for the
// sim lab; the product's route is pkexec.
std::unique_ptr<HelperLauncher> makeDirectHelperLauncher(std::string program,
                                                         std::vector<std::string> extraArgs = {},
                                                         std::chrono::seconds connectWindow = std::chrono::seconds(30));

} // namespace platform::linuxhost

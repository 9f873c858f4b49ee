#pragma once
// User clients on Linux. The card drivers that serve the card services do not exist here; the
// services are the program's own kernel-side drivers (KernelServices.h): each registered
// driver personality is attached, in this process, above every disk the device tree shows its
// entry above (LinuxDeviceTree.h: the maker's SCSI disks behind a USB or FireWire bridge) whose
// SCSI vendor identification the personality matches. An instance sends its tasks over the
// disk's block node (DeviceNodes' SCIOCCOMMAND: SG_IO on its SCSI generic node, through the
// privileged helper's session when this process may not send the command itself). Each service
// carries the disk's "BSD Name". Services are brought to sysfs whenever they are listed or
// looked at: a driver whose disk went is terminated (open connections answer kReturnNoDevice)
// and forgotten; a disk that came gets its instance.
#include "platform/DeviceNodes.h"
#include "platform/KernelServices.h"
#include "platform/UserClients.h"
#include "platform/linux/LinuxMachine.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform::linuxhost {

class LinuxUserClients final : public UserClients {
public:
    // paths: where sysfs and the device nodes are; nodes: what the drivers' tasks go through
    // (null: the installed machine's, platform::nodes()). Not owning; must outlive this object.
    explicit LinuxUserClients(LinuxPaths paths = {}, DeviceNodes* nodes = nullptr);
    ~LinuxUserClients() override;
    LinuxUserClients(const LinuxUserClients&) = delete;
    LinuxUserClients& operator=(const LinuxUserClients&) = delete;

    std::vector<ServiceHandle> services(const std::string& className) override;
    std::string className(ServiceHandle service) override;
    // 0: a driver service hangs from nothing this interface lists.
    ServiceHandle parent(ServiceHandle service) override;
    std::optional<std::string> stringProperty(ServiceHandle service, const std::string& key) override;
    // A connection of the driver's user client: kReturnSuccess; kReturnNoDevice for a service
    // that is gone (or whose driver was terminated); kReturnUnsupported when its personality is
    // no longer registered.
    int open(ServiceHandle service, std::uint32_t type, std::unique_ptr<UserClientConnection>& out) override;

private:
    struct DriverService {
        std::string className;
        std::string disk;       // kernel name, the "BSD Name"
        std::string devNumber;  // the disk's device number when attached
        std::shared_ptr<kernel::IOSCSIPeripheralDeviceType00> driver;
    };
    void refreshLocked();

    LinuxPaths m_paths;
    DeviceNodes* m_nodes;
    std::mutex m_mutex;
    std::map<ServiceHandle, DriverService> m_services;
    ServiceHandle m_next = 1;
};

} // namespace platform::linuxhost

#pragma once
// Driver versions on Linux: a driver bundle is a kernel module named after the bundle
// ("/Library/Extensions/Kiv Memory Card.kext" -> module "kiv_memory_card"); its version is
// <sysfs>/module/<name>/version.
#include "platform/Drivers.h"

#include <string>

namespace platform::linuxhost {

class LinuxDrivers final : public Drivers {
public:
    // procFilesystems: the kernel's list of registered file systems ("/proc/filesystems").
    explicit LinuxDrivers(std::string sysfsRoot, std::string procFilesystems = "/proc/filesystems");
    DriverVersionResult version(const std::string& bundlePath, std::string& version) override;
    // "kivudf" volumes are read by the kernel's "udf" file system; any other type is looked up
    // as it stands.
    bool fileSystemRegistered(const std::string& type) override;

    // Module name of a bundle path: its last component without ".kext", in lower case, every
    // character other than a letter or digit turned into '_'; empty when nothing is left.
    static std::string moduleName(const std::string& bundlePath);

private:
    std::string m_sysfs;
    std::string m_procFilesystems;
};

} // namespace platform::linuxhost

#pragma once
// Driver versions on Linux: a driver bundle is a kernel module named after the bundle
// ("/Library/Extensions/Kiv Memory Card.kext" -> module "kiv_memory_card"); its version is
// <sysfs>/module/<name>/version.
#include "platform/Drivers.h"

#include <string>

namespace platform::linuxhost {

class LinuxDrivers final : public Drivers {
public:
    explicit LinuxDrivers(std::string sysfsRoot);
    DriverVersionResult version(const std::string& bundlePath, std::string& version) override;

    // Module name of a bundle path: its last component without ".kext", in lower case, every
    // character other than a letter or digit turned into '_'; empty when nothing is left.
    static std::string moduleName(const std::string& bundlePath);

private:
    std::string m_sysfs;
};

} // namespace platform::linuxhost

#pragma once
// Driver versions on Linux: a driver bundle is a kernel module named after the bundle
// ("/Library/Extensions/Kiv Memory Card.kext" -> module "kiv_memory_card"); its version is
// <sysfs>/module/<name>/version.
//
// Two bundles have no such module on any Linux: the kernel's own drivers do their work.
// The first-generation reader's card unit ("KivLogicalUnitDriverKR41.kext") is driven by the
// USB storage driver ("usb-storage"); the card file system ("kivudf_fs.kext", UDF 2.50) is the
// kernel's "udf" file system. systemDriverFor() names them and says whether the kernel has
// them: registered or bound now (/proc/filesystems, <sysfs>/bus/usb/drivers, <sysfs>/module),
// built in (<modules>/modules.builtin) or loadable (<modules>/modules.dep), modules being
// /lib/modules/<kernel release>. A loadable module that the modprobe configuration disables
// ("blacklist udf", "install udf /bin/true", as hardened systems do) is not available: the
// kernel could not load it when a card is mounted.
#include "platform/Drivers.h"

#include <string>
#include <vector>

namespace platform::linuxhost {

class LinuxDrivers final : public Drivers {
public:
    // procFilesystems: the kernel's list of registered file systems ("/proc/filesystems").
    // modulesDir: the running kernel's module folder; empty: /lib/modules/<uname release>.
    // modprobeDirs: the folders of modprobe's configuration (*.conf); empty: the system's
    // (/etc, /run, /usr/local/lib, /usr/lib, /lib; each "/modprobe.d").
    explicit LinuxDrivers(std::string sysfsRoot, std::string procFilesystems = "/proc/filesystems",
                          std::string modulesDir = {}, std::vector<std::string> modprobeDirs = {});
    DriverVersionResult version(const std::string& bundlePath, std::string& version) override;
    // "kivudf" volumes are read by the kernel's "udf" file system; any other type is looked up
    // as it stands.
    bool fileSystemRegistered(const std::string& type) override;
    std::optional<SystemDriver> systemDriverFor(const std::string& bundlePath) override;

    // Module name of a bundle path: its last component without ".kext", in lower case, every
    // character other than a letter or digit turned into '_'; empty when nothing is left.
    static std::string moduleName(const std::string& bundlePath);

private:
    // Whether the kernel has the module (a file name without ".ko..."; '-' and '_' alike) built
    // in or can load it.
    bool moduleBuiltInOrLoadable(const std::string& module) const;
    // Whether the modprobe configuration keeps the module (canonical name) from being loaded.
    bool modprobeDisables(const std::string& module) const;

    std::string m_sysfs;
    std::string m_procFilesystems;
    std::string m_modules;
    std::vector<std::string> m_modprobeDirs;
};

} // namespace platform::linuxhost

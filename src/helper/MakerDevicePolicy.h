#pragma once
// The installed helper's policy: only block nodes and SCSI generic nodes of SCSI devices
// whose vendor identification is the maker's. Everything else is refused with EACCES.
#include "helper/OpenPolicy.h"

#include <string>

namespace helper {

class MakerDevicePolicy final : public OpenPolicy {
public:
    // sysfsRoot: where sysfs is mounted ("/sys"); tests give a fake tree.
    explicit MakerDevicePolicy(std::string sysfsRoot = "/sys");
    int approve(const std::string& path, const struct stat& st) const override;

    // The vendor identification of the maker's devices, compared exactly once the blanks
    // around it are dropped: the same text the udev rule and the device tree match.
    static constexpr const char* kVendor = "Tavo";

private:
    // The sysfs directory of a device number ("block" or "char"), resolved; empty when none.
    std::string deviceDirectory(const char* kind, const struct stat& st) const;
    static bool isMakerVendor(const std::string& scsiDeviceDirectory);

    std::string m_sysfs;
};

} // namespace helper

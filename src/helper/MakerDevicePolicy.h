#pragma once
// The installed helper's policy: only block nodes and SCSI generic nodes of SCSI devices
// whose vendor identification is the maker's. Everything else is refused with EACCES. The
// product identification tells the kind: the card readers' ("MOLA-" products; a card is the
// medium of its reader's unit) or the storage drives' (every other product of the maker).
#include "helper/OpenPolicy.h"

#include <string>

namespace helper {

class MakerDevicePolicy final : public OpenPolicy {
public:
    // sysfsRoot: where sysfs is mounted ("/sys"); tests give a fake tree.
    explicit MakerDevicePolicy(std::string sysfsRoot = "/sys");
    int approve(const std::string& path, const struct stat& st, DeviceKind& kind) const override;

    // The vendor identification of the maker's devices, compared exactly once the blanks
    // around it are dropped: the same text the udev rule and the device tree match.
    static constexpr const char* kVendor = "Tavo";
    // The product identification of every card reader of the maker begins with this.
    static constexpr const char* kReaderProductPrefix = "MOLA-";

private:
    // The sysfs directory of a device number ("block" or "char"), resolved; empty when none.
    std::string deviceDirectory(const char* kind, const struct stat& st) const;
    // Whether the SCSI device is the maker's; kind from its product identification.
    static bool isMakerDevice(const std::string& scsiDeviceDirectory, DeviceKind& kind);

    std::string m_sysfs;
};

} // namespace helper

/*
 * Decides from sysfs, by device number alone, whether a device node may be opened and what kind of
 * device it is. The approve method turns the number in st into a sysfs directory through
 * deviceDirectory, steps to the SCSI device behind it and lets isMakerDevice compare the
 * attributes there. A link that does not resolve or a vendor that cannot be read ends in EACCES,
 * so missing information refuses the open.
 */
#include "helper/MakerDevicePolicy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace helper {

namespace {

std::string parentOf(const std::string& path) {
    // The result is never empty: "/a/sda/sda1" gives "/a/sda", while "/a" and a path without a
    // slash give "/".
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The first line of a sysfs attribute without the blanks around it; empty when unreadable.
std::string trimmedFirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const std::size_t last = line.find_last_not_of(" \t\r\n");
    return line.substr(first, last - first + 1);
}

} // namespace

MakerDevicePolicy::MakerDevicePolicy(std::string sysfsRoot) : m_sysfs(std::move(sysfsRoot)) {}

std::string MakerDevicePolicy::deviceDirectory(const char* kind, const struct stat& st) const {
    // A block node with major 8 and minor 1 is looked up as <sysfs root>/dev/block/8:1.
    const std::string link = m_sysfs + "/dev/" + kind + "/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev));
    char buffer[PATH_MAX];
    // The link must be resolved because approve looks at the parent directory, and the parent of
    // the link itself would only be dev/block or dev/char.
    if (!::realpath(link.c_str(), buffer)) return {};
    return buffer;
}

bool MakerDevicePolicy::isMakerDevice(const std::string& scsiDeviceDirectory, DeviceKind& kind) {
    // An unreadable vendor arrives as an empty text, which differs from kVendor; kind is then left
    // untouched.
    if (trimmedFirstLine(scsiDeviceDirectory + "/vendor") != kVendor) return false;
    const std::string product = trimmedFirstLine(scsiDeviceDirectory + "/model");
    // Searching backwards from position 0 can match only at the very start, so a product with the
    // prefix further in counts as a storage drive.
    kind = product.rfind(kReaderProductPrefix, 0) == 0 ? DeviceKind::CardReader : DeviceKind::StorageDrive;
    return true;
}

int MakerDevicePolicy::approve(const std::string& path, const struct stat& st, DeviceKind& kind) const {
    (void)path;  // the decision rests on the device number, never on the name
    if (S_ISBLK(st.st_mode)) {
        std::string disk = deviceDirectory("block", st);
        if (disk.empty()) return EACCES;
        // A partition's SCSI device is its disk's.
        if (exists(disk + "/partition")) disk = parentOf(disk);
        return isMakerDevice(disk + "/device", kind) ? 0 : EACCES;
    }
    if (S_ISCHR(st.st_mode)) {
        const std::string node = deviceDirectory("char", st);
        // Only SCSI generic nodes: .../<scsi device>/scsi_generic/sgN.
        if (node.empty() || baseNameOf(parentOf(node)) != "scsi_generic") return EACCES;
        return isMakerDevice(node + "/device", kind) ? 0 : EACCES;
    }
    return EACCES;
}

} // namespace helper

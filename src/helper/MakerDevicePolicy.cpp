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
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace

MakerDevicePolicy::MakerDevicePolicy(std::string sysfsRoot) : m_sysfs(std::move(sysfsRoot)) {}

std::string MakerDevicePolicy::deviceDirectory(const char* kind, const struct stat& st) const {
    const std::string link = m_sysfs + "/dev/" + kind + "/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev));
    char buffer[PATH_MAX];
    if (!::realpath(link.c_str(), buffer)) return {};
    return buffer;
}

bool MakerDevicePolicy::isMakerVendor(const std::string& scsiDeviceDirectory) {
    std::ifstream in(scsiDeviceDirectory + "/vendor");
    std::string vendor;
    if (!in || !std::getline(in, vendor)) return false;
    const std::size_t first = vendor.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const std::size_t last = vendor.find_last_not_of(" \t\r\n");
    vendor = vendor.substr(first, last - first + 1);
    return vendor == kVendor;
}

int MakerDevicePolicy::approve(const std::string& path, const struct stat& st) const {
    (void)path;  // the decision rests on the device number, never on the name
    if (S_ISBLK(st.st_mode)) {
        std::string disk = deviceDirectory("block", st);
        if (disk.empty()) return EACCES;
        // A partition's SCSI device is its disk's.
        if (exists(disk + "/partition")) disk = parentOf(disk);
        return isMakerVendor(disk + "/device") ? 0 : EACCES;
    }
    if (S_ISCHR(st.st_mode)) {
        const std::string node = deviceDirectory("char", st);
        // Only SCSI generic nodes: .../<scsi device>/scsi_generic/sgN.
        if (node.empty() || baseNameOf(parentOf(node)) != "scsi_generic") return EACCES;
        return isMakerVendor(node + "/device") ? 0 : EACCES;
    }
    return EACCES;
}

} // namespace helper

#include "platform/linux/LinuxDrivers.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::linuxhost {

namespace fs = std::filesystem;

LinuxDrivers::LinuxDrivers(std::string sysfsRoot, std::string procFilesystems)
    : m_sysfs(std::move(sysfsRoot)), m_procFilesystems(std::move(procFilesystems)) {}

bool LinuxDrivers::fileSystemRegistered(const std::string& type) {
    const std::string kernelType = type == "kivudf" ? "udf" : type;
    // Lines: "nodev\t<type>" or "\t<type>".
    std::ifstream in(m_procFilesystems);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.rfind('\t');
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == kernelType) return true;
    }
    return false;
}

std::string LinuxDrivers::moduleName(const std::string& bundlePath) {
    std::string base = bundlePath;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (const auto slash = base.rfind('/'); slash != std::string::npos)
        base.erase(0, slash + 1);
    constexpr std::string_view kSuffix = ".kext";
    if (base.size() >= kSuffix.size()) {
        std::string tail = base.substr(base.size() - kSuffix.size());
        for (char& c : tail)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (tail == kSuffix)
            base.erase(base.size() - kSuffix.size());
    }
    for (char& c : base) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            c = '_';
    }
    return base;
}

DriverVersionResult LinuxDrivers::version(const std::string& bundlePath, std::string& version) {
    version.clear();
    const std::string name = moduleName(bundlePath);
    if (name.empty())
        return DriverVersionResult::BadPath;
    const fs::path module = fs::path(m_sysfs) / "module" / name;
    std::error_code ec;
    if (!fs::is_directory(module, ec))
        return DriverVersionResult::NotPresent;
    const fs::path file = module / "version";
    if (!fs::exists(fs::symlink_status(file, ec)))
        return DriverVersionResult::NoInfo;
    std::ifstream in(file);
    if (!in)
        return DriverVersionResult::Unreadable;
    std::ostringstream text;
    text << in.rdbuf();
    std::string v = text.str();
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
    if (in.bad() || v.empty())
        return DriverVersionResult::Unreadable;
    version = std::move(v);
    return DriverVersionResult::Ok;
}

} // namespace platform::linuxhost

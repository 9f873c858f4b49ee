/*
 * Answers three questions about a driver bundle or file system from text files and folders the
 * kernel and modprobe keep. version() and systemDriverFor() both turn the bundle path into a
 * module name with moduleName() first. version() then reads sysfs, while systemDriverFor() matches
 * two fixed names and tries what is active now before moduleBuiltInOrLoadable() searches the
 * module lists and the modprobe configuration. Nothing is cached after construction, so each call
 * sees the current state, and a file that cannot be opened counts as one that lists nothing,
 * except in version().
 */
#include "platform/linux/LinuxDrivers.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/utsname.h>
#include <system_error>
#include <vector>

namespace platform::linuxhost {

namespace fs = std::filesystem;

namespace {

// The bundles the kernel's own drivers stand in for, by module name, and those drivers.
constexpr char kLogicalUnitModule[] = "kivlogicalunitdriverkr41";
// Compared with what moduleName() returns, so these two names must stay in lower case with '_' for
// every other character.
constexpr char kCardFileSystemModule[] = "kivudf_fs";
constexpr char kUsbStorage[] = "usb-storage";
// The same driver under its module name: the bus folder in sysfs is spelled with '-', the module
// folder with '_', and systemDriverFor() looks for both.
constexpr char kUsbStorageModule[] = "usb_storage";
constexpr char kUdf[] = "udf";

// Empty when uname fails; moduleBuiltInOrLoadable() then answers false without opening a list.
std::string runningKernelModules() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return std::string("/lib/modules/") + u.release;
}

// A module's name as the kernel compares it: '-' and '_' are the same.
std::string canonicalModule(std::string name) {
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// The module name of a path in modules.dep or modules.builtin ("kernel/fs/udf/udf.ko.zst").
std::string moduleOfPath(std::string_view path) {
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    // Cutting at ".ko" drops a compression ending too:
    // "kernel/drivers/usb/storage/usb-storage.ko.xz" gives "usb-storage", then "usb_storage". A
    // path without ".ko" gives an empty name.
    const auto ko = path.find(".ko");
    if (ko == std::string_view::npos) return {};
    return canonicalModule(std::string(path.substr(0, ko)));
}

// Whether a module list (one path a line, modules.dep's followed by ':') names the module.
bool listNames(const fs::path& file, const std::string& module) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Cut at the colon first: what follows it in modules.dep are the modules this one depends
        // on, and their paths would otherwise be taken for the entry's own name. A modules.builtin
        // line has no colon and is used whole.
        const auto colon = line.find(':');
        if (moduleOfPath(std::string_view(line).substr(0, colon)) == module) return true;
    }
    return false;
}

// Where modprobe reads its configuration, in its order.
const std::vector<std::string> kModprobeDirs = {"/etc/modprobe.d", "/run/modprobe.d", "/usr/local/lib/modprobe.d",
                                                "/usr/lib/modprobe.d", "/lib/modprobe.d"};

// An install command that loads nothing (the usual way of disabling a module for good).
bool loadsNothing(const std::string& command) {
    return command == "/bin/true" || command == "/bin/false" || command == "/usr/bin/true" ||
           command == "/usr/bin/false" || command == "true" || command == "false";
}

// Whether a modprobe configuration file keeps the module from being loaded on demand:
// "blacklist <module>" (the kernel's requests go by alias, which a blacklist stops) or
// "install <module> /bin/true" (or false).
bool configDisables(const fs::path& file, const std::string& module) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string command, name, first;
        // The name in the file may be spelled either way, but module must already be canonical. A
        // line with fewer than two words is skipped, and "#blacklist udf" fails below because its
        // first word is not a known command.
        if (!(words >> command >> name) || canonicalModule(name) != module) continue;
        if (command == "blacklist") return true;
        if (command == "install" && words >> first && loadsNothing(first)) {
            // Anything after the command means a longer shell line, such as "/bin/true && ...",
            // which may still load something, so it does not count as disabling.
            std::string more;
            if (!(words >> more)) return true;
        }
    }
    return false;
}

} // namespace

// An empty modulesDir or modprobeDirs selects the system's own, so an empty list cannot mean "no
// configuration"; pass an empty folder for that. The kernel release is read once, here.
LinuxDrivers::LinuxDrivers(std::string sysfsRoot, std::string procFilesystems, std::string modulesDir,
                           std::vector<std::string> modprobeDirs)
    : m_sysfs(std::move(sysfsRoot)), m_procFilesystems(std::move(procFilesystems)),
      m_modules(modulesDir.empty() ? runningKernelModules() : std::move(modulesDir)),
      m_modprobeDirs(modprobeDirs.empty() ? kModprobeDirs : std::move(modprobeDirs)) {}

bool LinuxDrivers::moduleBuiltInOrLoadable(const std::string& module) const {
    if (m_modules.empty()) return false;
    const std::string name = canonicalModule(module);
    // Built-in modules are checked first and without the configuration: they are already in the
    // kernel, so a blacklist cannot keep them out.
    if (listNames(fs::path(m_modules) / "modules.builtin", name)) return true;
    return listNames(fs::path(m_modules) / "modules.dep", name) && !modprobeDisables(name);
}

bool LinuxDrivers::modprobeDisables(const std::string& module) const {
    for (const std::string& dir : m_modprobeDirs) {
        std::error_code ec;
        // The error_code overloads keep a missing or unreadable folder from throwing; it ends the
        // loop and the search goes on with the next folder.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".conf" && configDisables(it->path(), module)) return true;
        }
    }
    return false;
}

std::optional<SystemDriver> LinuxDrivers::systemDriverFor(const std::string& bundlePath) {
    const std::string bundle = moduleName(bundlePath);
    std::error_code ec;
    if (bundle == kLogicalUnitModule) {
        // Bound to USB devices now, loaded, or there for the kernel to load.
        const bool available = fs::is_directory(fs::path(m_sysfs) / "bus" / "usb" / "drivers" / kUsbStorage, ec) ||
                               fs::is_directory(fs::path(m_sysfs) / "module" / kUsbStorageModule, ec) ||
                               moduleBuiltInOrLoadable(kUsbStorageModule);
        return SystemDriver{kUsbStorage, available};
    }
    if (bundle == kCardFileSystemModule)
        return SystemDriver{kUdf, fileSystemRegistered(kUdf) || moduleBuiltInOrLoadable(kUdf)};
    // No value means that no kernel driver stands in for this bundle, unlike a SystemDriver whose
    // flag is false: there the driver is known but not available.
    return std::nullopt;
}

bool LinuxDrivers::fileSystemRegistered(const std::string& type) {
    const std::string kernelType = type == "kivudf" ? "udf" : type;
    // Lines: "nodev\t<type>" or "\t<type>".
    std::ifstream in(m_procFilesystems);
    std::string line;
    while (std::getline(in, line)) {
        // The type is whatever follows the last tab: "nodev\tproc" gives "proc" and "\tudf" gives
        // "udf". The whole word must match.
        const auto tab = line.rfind('\t');
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == kernelType) return true;
    }
    return false;
}

std::string LinuxDrivers::moduleName(const std::string& bundlePath) {
    std::string base = bundlePath;
    // Trailing slashes go first, or "/x/Kiv.kext/" would leave an empty last component.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (const auto slash = base.rfind('/'); slash != std::string::npos)
        base.erase(0, slash + 1);
    constexpr std::string_view kSuffix = ".kext";
    if (base.size() >= kSuffix.size()) {
        // Only a lowered copy is compared, so ".KEXT" is removed as well. A bundle called just
        // ".kext" ends up empty, which version() reports as BadPath.
        std::string tail = base.substr(base.size() - kSuffix.size());
        for (char& c : tail)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (tail == kSuffix)
            base.erase(base.size() - kSuffix.size());
    }
    // Works byte by byte, so a character of two UTF-8 bytes becomes "__".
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
    // symlink_status does not follow links, so a dangling link still counts as present and ends as
    // Unreadable rather than NoInfo.
    if (!fs::exists(fs::symlink_status(file, ec)))
        return DriverVersionResult::NoInfo;
    std::ifstream in(file);
    if (!in)
        return DriverVersionResult::Unreadable;
    std::ostringstream text;
    text << in.rdbuf();
    std::string v = text.str();
    // The kernel ends the value with a newline: "1.2\n" becomes "1.2". A file holding only white
    // space becomes empty and is reported as Unreadable.
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
    if (in.bad() || v.empty())
        return DriverVersionResult::Unreadable;
    version = std::move(v);
    return DriverVersionResult::Ok;
}

} // namespace platform::linuxhost

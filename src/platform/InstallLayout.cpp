/*
 * Rewrites a build-time absolute path so that it lies below the running program's own prefix.
 * installedPath feeds the resolved executable path and two build macros to a pure string rule.
 * That rule hands its input back unchanged when one of its conditions fails.
 */
#include "platform/InstallLayout.h"

#include <filesystem>
#include <system_error>

#ifndef ORLUNE_INSTALL_PREFIX
#error "ORLUNE_INSTALL_PREFIX must name the configured install prefix"
#endif
#ifndef ORLUNE_INSTALL_BINDIR
#error "ORLUNE_INSTALL_BINDIR must name the programs' folder relative to the prefix"
#endif

namespace platform {

namespace {

// A folder path without trailing slashes ("/" becomes "": the root as a prefix).
std::string withoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

std::string relocateInstalledPath(const std::string& configured, const std::string& configuredPrefix,
                                  const std::string& executable, const std::string& bindir) {
    const std::string from = withoutTrailingSlashes(configuredPrefix);
    const std::string programs = withoutTrailingSlashes(bindir);
    if (programs.empty() || programs.front() == '/' || executable.empty() || executable.front() != '/')
        return configured;
    // The slash test keeps the match to whole folder names: with prefix /usr, /usrlocal/x stays as
    // it is.
    if (configured.size() <= from.size() || configured.compare(0, from.size(), from) != 0 ||
        configured[from.size()] != '/')
        return configured;
    // The running program's folder must be <prefix>/<bindir>.
    const std::string folder = executable.substr(0, executable.rfind('/'));
    const std::string tail = '/' + programs;
    if (folder.size() < tail.size() || folder.compare(folder.size() - tail.size(), tail.size(), tail) != 0)
        return configured;
    // With bindir bin and prefix /usr, /opt/p/bin/tool gives /opt/p here, so /usr/share/a becomes
    // /opt/p/share/a.
    const std::string to = folder.substr(0, folder.size() - tail.size());
    return to + configured.substr(from.size());
}

std::string installedPath(const std::string& configured) {
    // Read once per process; a failed read gives an empty path, so configured paths stay
    // unchanged.
    static const std::string executable = [] {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : self.string();
    }();
    return relocateInstalledPath(configured, ORLUNE_INSTALL_PREFIX, executable, ORLUNE_INSTALL_BINDIR);
}

} // namespace platform

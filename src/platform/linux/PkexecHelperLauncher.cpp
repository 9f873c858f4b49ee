/*
 * Builds the command line that starts the helper through pkexec, and refuses with ENOENT before
 * spawning if either program is unusable. The default constructor takes the helper from the
 * build-time install folder and leaves m_pkexec empty, which makes pkexecPath() look through its
 * fixed list at each call. Paths given to the other constructor are used as they are, but launch()
 * puts them through the same checks.
 */
#include "platform/linux/PkexecHelperLauncher.h"

#include "platform/linux/SpawnedHelper.h"

#include "platform/InstallLayout.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#ifndef ORLUNE_HELPER_INSTALL_DIR
#error "ORLUNE_HELPER_INSTALL_DIR must name the folder of the installed helper"
#endif

namespace platform::linuxhost {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperName = "deviceHelper";

bool isExecutableFile(const fs::path& p) {
    // The error_code overload makes a missing or unreadable path answer false instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

} // namespace

PkexecHelperLauncher::PkexecHelperLauncher()
    : m_helper((fs::path(installedPath(ORLUNE_HELPER_INSTALL_DIR)) / kHelperName).string()) {}

PkexecHelperLauncher::PkexecHelperLauncher(std::string helper, std::string pkexec)
    : m_helper(std::move(helper)), m_pkexec(std::move(pkexec)) {}

std::string PkexecHelperLauncher::helperPath() const { return m_helper; }

std::string PkexecHelperLauncher::pkexecPath() const {
    if (!m_pkexec.empty())
        return m_pkexec;
    // Fixed places only: the program that gains root must not come from a PATH search.
    for (const char* candidate : {"/usr/bin/pkexec", "/bin/pkexec", "/usr/local/bin/pkexec"})
        if (isExecutableFile(candidate))
            return candidate;
    // The empty result is what launch() turns into ENOENT and installed() into false.
    return {};
}

bool PkexecHelperLauncher::installed() {
    const PkexecHelperLauncher launcher;
    return !launcher.pkexecPath().empty() && isExecutableFile(launcher.helperPath());
}

std::unique_ptr<HelperProcess> PkexecHelperLauncher::launch(const std::string& socketPath, int& err) {
    const std::string pkexec = pkexecPath();
    const std::string helper = helperPath();
    // A relative path would depend on the current folder of the process, so it is refused even if
    // it names an executable.
    if (pkexec.empty() || fs::path(pkexec).is_relative() || fs::path(helper).is_relative() ||
        !isExecutableFile(pkexec) || !isExecutableFile(helper)) {
        err = ENOENT;
        return nullptr;
    }
    // pkexec needs no environment; the helper gets none through it.
    return SpawnedHelper::spawn(pkexec, {"pkexec", helper, socketPath}, {}, 0, err);
}

} // namespace platform::linuxhost

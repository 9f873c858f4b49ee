// An installed program finds the product's files below the prefix it was installed with, which
// `cmake --install --prefix` may have changed; a program outside an installation keeps the
// configured paths.
#include "platform/InstallLayout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InstallLayout, InstalledProgramsFollowTheirOwnPrefix) {
    struct Case {
        const char* configured;
        const char* configuredPrefix;
        const char* executable;
        const char* bindir;
        const char* expected;
    };
    const Case cases[] = {
        // Installed where configured, and with another prefix (a trailing slash is no matter).
        {"/usr/local/libexec/orlune", "/usr/local", "/usr/local/bin/OrluneUtility", "bin", "/usr/local/libexec/orlune"},
        {"/usr/local/libexec/orlune", "/usr/local", "/usr/bin/OrluneUtility", "bin", "/usr/libexec/orlune"},
        {"/usr/local/share/orlune", "/usr/local/", "/opt/x/bin/OrluneUtilityUninstaller", "bin/", "/opt/x/share/orlune"},
        {"/usr/local/bin/OrluneUtility", "/usr/local", "/opt/x/bin/OrluneUtilityUninstaller", "bin", "/opt/x/bin/OrluneUtility"},
        // The root as either prefix.
        {"/libexec/orlune", "/", "/usr/bin/OrluneUtility", "bin", "/usr/libexec/orlune"},
        {"/usr/local/libexec/orlune", "/usr/local", "/bin/OrluneUtility", "bin", "/libexec/orlune"},
        // A deeper bindir.
        {"/usr/local/share/orlune", "/usr/local", "/opt/y/sbin/tools/OrluneUtility", "sbin/tools", "/opt/y/share/orlune"},
        // A build tree, or a folder merely ending like bindir's name: as configured.
        {"/usr/local/share/orlune", "/usr/local", "/work/build/dev/src/app/OrluneUtility", "bin", "/usr/local/share/orlune"},
        {"/usr/local/share/orlune", "/usr/local", "/work/cabin/OrluneUtility", "bin", "/usr/local/share/orlune"},
        // Outside the configured prefix (/etc, udev's folder), an absolute bindir, no executable.
        {"/etc/xdg/Tavo", "/usr/local", "/usr/bin/OrluneUtility", "bin", "/etc/xdg/Tavo"},
        {"/usr/localx/share", "/usr/local", "/usr/bin/OrluneUtility", "bin", "/usr/localx/share"},
        {"/usr/local/share/orlune", "/usr/local", "/usr/bin/OrluneUtility", "/usr/local/bin", "/usr/local/share/orlune"},
        {"/usr/local/share/orlune", "/usr/local", "", "bin", "/usr/local/share/orlune"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.executable) + " " + c.configured);
        EXPECT_EQ(platform::relocateInstalledPath(c.configured, c.configuredPrefix, c.executable, c.bindir), c.expected);
    }
}

TEST(InstallLayout, ATestProgramIsNoInstallation) {
    // This binary runs from the build tree: the configured paths stand.
    EXPECT_EQ(platform::installedPath("/usr/local/share/orlune"), "/usr/local/share/orlune");
}

} // namespace

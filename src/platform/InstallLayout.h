#pragma once
// Where the installed product's files are. The build names them below the configured install
// prefix, but an installation may be given another prefix (`cmake --install --prefix`), which
// moves every file. A program installed at <prefix>/<bindir>/<name> therefore finds the other
// files below its own prefix; a program that does not run from an installation's bindir (a build
// tree, a test) uses the configured paths.
#include <string>

namespace platform {

// configured (an absolute path the build named) moved below the prefix of the running program's
// installation; a path outside the configured prefix (/etc, udev's folder) stays as it is.
std::string installedPath(const std::string& configured);

// The rule itself: executable is the running program's absolute path, configuredPrefix the
// prefix the build was configured with, bindir the programs' folder relative to a prefix ("bin";
// an absolute bindir moves nothing).
std::string relocateInstalledPath(const std::string& configured, const std::string& configuredPrefix,
                                  const std::string& executable, const std::string& bindir);

} // namespace platform

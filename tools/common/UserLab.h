#pragma once
// The labs of the developer tools: the default lab shipped in resources/lab, and the user's
// own copy of it, where its media's sparse images are made (never in the source tree).
#include <optional>
#include <string>

namespace toollab {

// Copies the default lab's files (defaultLab: the shipped folder) into folder, which must
// exist. Raises std::filesystem::filesystem_error when a file cannot be copied.
void copyDefaultLab(const std::string& defaultLab, const std::string& folder);

// The user's lab: $XDG_DATA_HOME/orlune/lab, or ~/.local/share/orlune/lab, made from the
// default lab on first use (and said so on standard output). Nothing when neither variable
// names a folder.
std::optional<std::string> userLab(const std::string& defaultLab);

}  // namespace toollab

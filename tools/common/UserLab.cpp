/*
 * Finds the user's lab folder from the environment and fills it from the default lab when it holds
 * no lab.json. An existing lab is returned untouched, so the user's changes to it are kept.
 */
#include "UserLab.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace toollab {

namespace fs = std::filesystem;

void copyDefaultLab(const std::string& defaultLab, const std::string& folder) {
    // Subfolders are skipped, and copy_file raises if the target file already exists.
    for (const fs::directory_entry& entry : fs::directory_iterator(defaultLab))
        if (entry.is_regular_file()) fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename());
}

std::optional<std::string> userLab(const std::string& defaultLab) {
    fs::path data;
    // A relative XDG_DATA_HOME is to be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        // An empty HOME counts as unset.
        data = fs::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    const fs::path lab = data / "orlune" / "lab";
    if (fs::exists(lab / "lab.json")) return lab.string();
    fs::create_directories(lab);
    copyDefaultLab(defaultLab, lab.string());
    std::printf("the default lab is copied to %s\n", lab.c_str());
    return lab.string();
}

}  // namespace toollab

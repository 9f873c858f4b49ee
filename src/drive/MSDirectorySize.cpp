/*
 * Walks a folder tree depth first and totals file sizes on top of that walk. A recursive helper
 * reads, sorts and examines one folder's names, calls the visitor for each, then descends where it
 * agrees; the size sum is one such visitor, adding to a captured local.
 */
#include "drive/MSDirectorySize.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace HXB {

namespace {

// Walks the open folder fd (taken over: closed on return) whose relative path is prefix.
void walkFolder(int fd, const std::string& prefix, const DirectoryWalk::Visitor& visit) {
    DIR* dir = ::fdopendir(fd);
    // On failure fd still belongs to this function; on success dir owns it and closedir closes it.
    if (!dir) {
        ::close(fd);
        return;
    }
    // Names are copied out first, since sorting needs the full list and a d_name may be
    // overwritten by the next readdir.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    const int folder = ::dirfd(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string relative = prefix.empty() ? name : prefix + '/' + name;
        const bool descend = visit(DirectoryWalk::Entry{relative, st, folder, name.c_str()});
        if (!descend || !S_ISDIR(st.st_mode)) continue;
        // O_NOFOLLOW makes this fail if a link has replaced the folder since fstatat.
        const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walkFolder(child, relative, visit);
    }
    ::closedir(dir);
}

}  // namespace

bool DirectoryWalk::walk(const std::string& root, const Visitor& visit) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    walkFolder(fd, std::string(), visit);
    return true;
}

std::optional<std::uint64_t> DirectorySize(const char* path) {
    if (!path) return std::nullopt;
    std::uint64_t total = 0;
    const bool walked = DirectoryWalk::walk(path, [&](const DirectoryWalk::Entry& entry) {
        if (S_ISREG(entry.status.st_mode)) total += static_cast<std::uint64_t>(entry.status.st_size);
        return true;
    });
    // An empty folder gives 0, not nullopt.
    if (!walked) return std::nullopt;
    return total;
}

}  // namespace HXB

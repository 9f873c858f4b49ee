#include "drive/MSDirectorySize.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace HXB {

namespace {

// Adds the sizes of the regular files below the open folder dirFd to total. Takes dirFd over:
// it is closed on return. One descriptor is held per level of the folder being walked.
void AddFolder(int dirFd, std::uint64_t& total) {
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) AddFolder(child, total);
        }
    }
    closedir(dir);
}

}  // namespace

std::optional<std::uint64_t> DirectorySize(const char* path) {
    if (!path) return std::nullopt;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::uint64_t total = 0;
    AddFolder(fd, total);
    return total;
}

}  // namespace HXB

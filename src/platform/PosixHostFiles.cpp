/*
 * Answers path questions with stat and realpath, turning every failure, such as a missing path or
 * a denied directory, into nullopt.
 */
#include "platform/PosixHostFiles.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace platform {

namespace {

FileKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    if (S_ISCHR(mode)) return FileKind::CharacterDevice;
    return FileKind::Other;
}

} // namespace

std::optional<FileKind> PosixHostFiles::kindOf(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links: a link to a block device answers BlockDevice, a dangling one
    // nullopt.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return kindOfMode(st.st_mode);
}

std::optional<std::string> PosixHostFiles::realPath(const std::string& path) {
    // realpath needs room for PATH_MAX bytes in a caller's buffer.
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

} // namespace platform

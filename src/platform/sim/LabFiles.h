#pragma once
// The lab's own files (lab.json, events, a reader's ROM) are regular files: anything else is
// refused, never opened in a way that waits (a FIFO opened for reading waits for a writer, and
// every program on the lab with it).
#include <sys/stat.h>

#include <string>

namespace platform::sim {

// "a FIFO", "a directory", ... for a file that is not regular.
inline std::string labFileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// "<path> is a FIFO, not a regular file"
inline std::string notRegular(const std::string& path, mode_t mode) {
    return path + " is " + labFileKind(mode) + ", not a regular file";
}

// The whole of the regular file path. Raises std::runtime_error "<path>: cannot be read" when
// it cannot be opened or read, and notRegular's text when it is no regular file.
std::string readRegularFile(const std::string& path);

}  // namespace platform::sim

#pragma once
// Walks of a folder tree by descriptor: every folder is opened below its parent's descriptor
// (openat), symbolic links are never followed, and the working directory never changes, so any
// number of walks may run at once, on any threads, beside relative-path file operations. One
// descriptor is held per level of depth.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace HXB {

// Every entry below the root, parents before their contents, the names of one folder in byte
// order.
class DirectoryWalk {
public:
    // One entry: its path relative to the root ("a", "a/b.txt"), its lstat, and its folder's
    // descriptor with its name there (for *at calls during the visit).
    struct Entry {
        const std::string& relativePath;
        const struct stat& status;
        int parentFd;
        const char* name;
    };
    // Answers false to leave a folder entry's contents out of the walk.
    using Visitor = std::function<bool(const Entry& entry)>;

    // Walks the folder at root. False when root cannot be opened as a folder (nothing visited).
    // Entries that vanish or cannot be examined while walking are left out.
    static bool walk(const std::string& root, const Visitor& visit);
};

// The size of a folder tree: the total stat size of the regular files below a folder (the
// folder itself not counted). Symbolic links count nothing; a file with several hard links below
// the folder counts once per link. nullopt for a null path or one that cannot be opened as a
// folder. Entries below it that cannot be read (vanished while walking, no permission) count
// nothing.
std::optional<std::uint64_t> DirectorySize(const char* path);

}  // namespace HXB

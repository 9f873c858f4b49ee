#pragma once
// A walk of a folder tree by descriptor: every entry below the root, parents before their
// contents, the names of one folder in byte order. It opens each folder below its parent's
// descriptor (openat), never follows symbolic links, and never changes the working directory.
// One descriptor is held per level of depth.
#include <sys/stat.h>

#include <functional>
#include <string>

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

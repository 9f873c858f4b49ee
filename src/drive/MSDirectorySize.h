#pragma once
// The size of a folder tree: the total stat size of the regular files below a folder (the
// folder itself not counted). Symbolic links are not followed and count nothing; a file with
// several hard links below the folder counts once per link.
//
// The walk goes by descriptor (openat below the folder's own descriptor): it never changes the
// working directory, so any number of walks may run at once, on any threads, beside relative-path
// file operations.
#include <cstdint>
#include <optional>

namespace HXB {

// nullopt for a null path or one that cannot be opened as a folder. Entries below it that cannot
// be read (vanished while walking, no permission) count nothing.
std::optional<std::uint64_t> DirectorySize(const char* path);

}  // namespace HXB

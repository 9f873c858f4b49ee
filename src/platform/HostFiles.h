#pragma once
// What the host's file system says of a path: the stat and realpath questions the product
// asks of image files, mount points and device nodes. A backend answers its own device nodes;
// other paths are the host's.
#include <optional>
#include <string>

namespace platform {

enum class FileKind { Regular, Directory, BlockDevice, CharacterDevice, Other };

class HostFiles {
public:
    virtual ~HostFiles() = default;
    // What is at path, symbolic links followed; nullopt (errno set) when there is nothing.
    virtual std::optional<FileKind> kindOf(const std::string& path) = 0;
    // The canonical absolute path (symbolic links, "." and ".." resolved); nullopt (errno set)
    // when path cannot be resolved.
    virtual std::optional<std::string> realPath(const std::string& path) = 0;
};

} // namespace platform

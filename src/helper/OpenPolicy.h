#pragma once
// What the privileged opening helper may open for its caller.
#include <string>
#include <sys/stat.h>

namespace helper {

class OpenPolicy {
public:
    virtual ~OpenPolicy() = default;
    // path: the requested path; st: the record of the inode the path names, symbolic links
    // not followed (as lstat() gives it), taken from the descriptor the helper then opens.
    // Answers 0 to allow the open, or an errno value (EACCES) to refuse it.
    virtual int approve(const std::string& path, const struct stat& st) const = 0;
};

} // namespace helper

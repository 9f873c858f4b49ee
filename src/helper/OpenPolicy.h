#pragma once
// What the privileged opening helper may open for its caller.
#include <string>
#include <sys/stat.h>

namespace helper {

class OpenPolicy {
public:
    virtual ~OpenPolicy() = default;
    // path: the requested path; st: its lstat() record. Answers 0 to allow the open, or an
    // errno value (EACCES) to refuse it. The helper then checks that what it opened is the
    // file st describes.
    virtual int approve(const std::string& path, const struct stat& st) const = 0;
};

} // namespace helper

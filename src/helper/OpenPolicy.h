#pragma once
// What the privileged opening helper may open for its caller, and what kind of device it is.
#include <string>
#include <sys/stat.h>

namespace helper {

// The kind of an approved device, as the helper itself found it (never as the caller says):
// it decides which pass-through commands a session on the node runs.
enum class DeviceKind {
    CardReader,    // one of the maker's card readers, or a card in one (their vendor commands)
    StorageDrive,  // one of the maker's storage drives (only its SMART and IDENTIFY reads)
};

class OpenPolicy {
public:
    virtual ~OpenPolicy() = default;
    // path: the requested path; st: the record of the inode the path names, symbolic links
    // not followed (as lstat() gives it), taken from the descriptor the helper then opens.
    // Answers 0 to allow the open, with kind set, or an errno value (EACCES) to refuse it.
    virtual int approve(const std::string& path, const struct stat& st, DeviceKind& kind) const = 0;
};

} // namespace helper

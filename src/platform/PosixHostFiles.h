#pragma once
// HostFiles answered by the host's own file system (stat(2), realpath(3)). The Linux machine
// answers every path this way; the simulated machine answers the paths that name none of its
// nodes this way (its images and mount points are real files).
#include "platform/HostFiles.h"

namespace platform {

class PosixHostFiles final : public HostFiles {
public:
    std::optional<FileKind> kindOf(const std::string& path) override;
    std::optional<std::string> realPath(const std::string& path) override;
};

} // namespace platform

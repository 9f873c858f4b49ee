#pragma once
#include "platform/HostFiles.h"
#include "platform/PosixHostFiles.h"
#include "platform/sim/SimCore.h"

#include <memory>

namespace platform::sim {

// The host's files as the simulated machine sees them: its own nodes are block devices (disks,
// partitions) and character devices (sg nodes) that resolve to themselves; every other path is
// the host's (images and mount points are real files).
class SimHostFiles final : public HostFiles {
public:
    explicit SimHostFiles(std::shared_ptr<SimCore> core) : m_core(std::move(core)) {}

    std::optional<FileKind> kindOf(const std::string& path) override;
    std::optional<std::string> realPath(const std::string& path) override;

private:
    std::shared_ptr<SimCore> m_core;
    PosixHostFiles m_host;
};

} // namespace platform::sim

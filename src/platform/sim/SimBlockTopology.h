#pragma once
#include "platform/BlockTopology.h"
#include "platform/VolumeSpace.h"
#include "platform/sim/SimCore.h"

#include <memory>

namespace platform::sim {

// Block topology of the simulated machine: the nodes its disks declare and the mounts the
// test (or lab) adds. A path under no simulated mount has no mounted file system here:
// mountOf answers nullopt with ENOENT for it.
class SimBlockTopology final : public BlockTopology, public VolumeSpaceSource {
public:
    explicit SimBlockTopology(std::shared_ptr<SimCore> core) : m_core(std::move(core)) {}

    std::optional<std::string> wholeDisk(const std::string& node) override;
    std::vector<std::string> partitions(const std::string& disk) override;
    std::optional<std::string> firstPartition(const std::string& disk) override;
    std::optional<PartitionExtent> partitionExtent(const std::string& node) override;
    std::optional<std::string> sgNode(const std::string& blockNode) override;
    std::optional<std::vector<MountEntry>> mounts() override;
    std::optional<MountEntry> mountOf(const std::string& path) override;
    // A path on a simulated volume: the size of the volume's node (its partition window, or
    // the whole disk), less what the volume's folder holds (each file and folder rounded up to
    // 4 KiB, as a volume's clusters take them); any other path: the host's answer.
    std::optional<VolumeSpace> volumeSpace(const std::string& path) override;

private:
    std::shared_ptr<SimCore> m_core;
};

} // namespace platform::sim

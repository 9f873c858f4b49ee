#pragma once
#include "platform/Privileged.h"
#include "platform/sim/SimCore.h"
#include "platform/sim/SimDeviceNodes.h"

#include <memory>

namespace platform::sim {

// Starts the simulated privileged opening helper: a thread of this process that connects to
// the socket, answers one request through the machine's own nodes and ends. It opens only
// simulated nodes (anything else, and the paths the test makes it refuse, answer EACCES).
class SimHelperLauncher final : public HelperLauncher {
public:
    SimHelperLauncher(std::shared_ptr<SimCore> core, std::shared_ptr<SimDeviceNodes> nodes)
        : m_core(std::move(core)), m_nodes(std::move(nodes)) {}

    std::unique_ptr<HelperProcess> launch(const std::string& socketPath, int& err) override;
    std::chrono::seconds connectWindow() const override { return std::chrono::seconds(30); }

private:
    std::shared_ptr<SimCore> m_core;
    std::shared_ptr<SimDeviceNodes> m_nodes;
};

} // namespace platform::sim

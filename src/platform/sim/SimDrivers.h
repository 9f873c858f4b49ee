#pragma once
#include "platform/Drivers.h"
#include "platform/sim/SimCore.h"

#include <memory>

namespace platform::sim {

// Driver versions of the simulated machine, as the lab (or the test) sets them.
class SimDrivers final : public Drivers {
public:
    explicit SimDrivers(std::shared_ptr<SimCore> core) : m_core(std::move(core)) {}
    DriverVersionResult version(const std::string& bundlePath, std::string& version) override;
    bool fileSystemRegistered(const std::string& type) override;
    std::optional<SystemDriver> systemDriverFor(const std::string& bundlePath) override;

private:
    std::shared_ptr<SimCore> m_core;
};

} // namespace platform::sim

/*
 * Passes each accessor straight to the wrapped machine, so a subclass swaps one service while the
 * others still come from the real one. Nothing is cached.
 */
#pragma once
// A machine that hands out another machine's services; a test overrides the ones it replaces.
#include "platform/Machine.h"

namespace platformtest {

class ForwardingMachine : public platform::Machine {
public:
    explicit ForwardingMachine(platform::Machine& real) : m_real(real) {}

    const char* backendName() const override { return m_real.backendName(); }
    platform::DeviceNodes& nodes() override { return m_real.nodes(); }
    platform::BlockTopology& topology() override { return m_real.topology(); }
    platform::UserClients& userClients() override { return m_real.userClients(); }
    platform::HelperLauncher& helperLauncher() override { return m_real.helperLauncher(); }
    platform::Drivers& drivers() override { return m_real.drivers(); }
    platform::DiskArbitration& diskArbitration() override { return m_real.diskArbitration(); }
    platform::SystemTools& systemTools() override { return m_real.systemTools(); }
    platform::HostFiles& hostFiles() override { return m_real.hostFiles(); }
    platform::NetworkInterfaces& network() override { return m_real.network(); }
    platform::DeviceTree& deviceTree() override { return m_real.deviceTree(); }

protected:
    // Lets an override reach the service it replaces; calling its own accessor there would
    // recurse.
    platform::Machine& real() { return m_real; }

private:
    // Not owned: the wrapped machine has to outlive this object and the references it handed out.
    platform::Machine& m_real;
};

} // namespace platformtest

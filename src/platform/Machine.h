#pragma once
// The machine the product runs on: one object per backend ("sim" or "linux") that hands out
// every platform service. Product code asks platform::machine() (or the shortcuts below) and
// never names a backend: the program (or the test run) creates the machine of its choice
// (src/backend) and installs it.
#include "platform/BlockTopology.h"
#include "platform/DeviceNodes.h"
#include "platform/DeviceTree.h"
#include "platform/DiskArbitration.h"
#include "platform/Drivers.h"
#include "platform/HostFiles.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Privileged.h"
#include "platform/SystemTools.h"
#include "platform/UserClients.h"

namespace platform {

class Machine {
public:
    virtual ~Machine() = default;
    virtual const char* backendName() const = 0;
    virtual DeviceNodes& nodes() = 0;
    virtual BlockTopology& topology() = 0;
    virtual UserClients& userClients() = 0;
    virtual HelperLauncher& helperLauncher() = 0;
    virtual Drivers& drivers() = 0;
    virtual DiskArbitration& diskArbitration() = 0;
    virtual SystemTools& systemTools() = 0;
    virtual HostFiles& hostFiles() = 0;
    virtual NetworkInterfaces& network() = 0;
    // The registry of devices (DeviceTree.h), kept current by the backend.
    virtual DeviceTree& deviceTree() = 0;
};

// The installed process machine. Throws std::logic_error when none is installed: a program
// installs its machine before anything asks for it.
Machine& machine();
// Installs m (null: none); returns the previous one. Not owning.
Machine* setMachine(Machine* m);

class ScopedMachine {
public:
    explicit ScopedMachine(Machine& m) : m_previous(setMachine(&m)) {}
    ~ScopedMachine() { setMachine(m_previous); }
    ScopedMachine(const ScopedMachine&) = delete;
    ScopedMachine& operator=(const ScopedMachine&) = delete;

private:
    Machine* m_previous;
};

inline DeviceNodes& nodes() { return machine().nodes(); }
inline BlockTopology& topology() { return machine().topology(); }
inline DiskArbitration& diskArbitration() { return machine().diskArbitration(); }
inline SystemTools& systemTools() { return machine().systemTools(); }
inline HostFiles& hostFiles() { return machine().hostFiles(); }
inline DeviceTree& deviceTree() { return machine().deviceTree(); }

// openThroughHelper (Privileged.h) with m's helper launcher, the received descriptor adopted by
// m's nodes. Answers 0 with fd a descriptor of m.nodes(), or an errno value with fd -1 (the
// adoption's own errno when m's nodes refuse the descriptor, which is then closed).
int openThroughHelper(Machine& m, const std::string& path, int flags, int& fd);

} // namespace platform

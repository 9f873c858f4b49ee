/*
 * Builds the Linux implementations of the machine's interfaces from one set of paths and hands out
 * references to them. They live together in Impl, where several hold references to others, so the
 * order of the members decides what is still alive during construction and destruction. The helper
 * launcher is the one part that can be replaced later, and the device tree is the one part started
 * on demand.
 */
#include "platform/linux/LinuxMachine.h"

#include "platform/PosixHostFiles.h"
#include "platform/SysfsNetworkInterfaces.h"
#include "platform/linux/DirectHelperLauncher.h"
#include "platform/linux/LinuxDiskArbitration.h"
#include "platform/linux/LinuxDeviceNodes.h"
#include "platform/linux/LinuxDeviceTree.h"
#include "platform/linux/LinuxDrivers.h"
#include "platform/linux/LinuxSystemTools.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/linux/LinuxUserClients.h"
#include "platform/linux/PkexecHelperLauncher.h"

namespace platform::linuxhost {

// Members are built from top to bottom and destroyed in reverse, so a new member belongs below
// everything it uses. The drivers get only the sysfs root from the paths; their /proc and module
// folders stay the defaults.
struct LinuxMachine::Impl {
    explicit Impl(const LinuxPaths& p)
        : topology(p), nodes(topology), drivers(p.sysfs), userClients(p, &nodes), launcher(std::make_unique<PkexecHelperLauncher>()),
          arbitration(nodes, userClients, p), tools(p, topology, arbitration), network(p.sysfs + "/class/net"),
          treeSource(tree, p) {
        nodes.setSessionLauncher(launcher.get());
    }
    // The nodes outlive the launcher, which is declared after them, so their plain pointer is
    // cleared before any member goes.
    ~Impl() { nodes.setSessionLauncher(nullptr); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    LinuxTopology topology;  // before nodes, which use it
    LinuxDeviceNodes nodes;
    LinuxDrivers drivers;
    LinuxUserClients userClients;  // after the nodes its drivers send through
    std::unique_ptr<HelperLauncher> launcher;
    LinuxDiskArbitration arbitration;  // after the nodes its claims hold descriptors of
    LinuxSystemTools tools;
    PosixHostFiles files;
    SysfsNetworkInterfaces network;
    DeviceTree tree;
    LinuxDeviceTree treeSource;  // after the tree it keeps current; stops first
};

LinuxMachine::LinuxMachine(LinuxPaths paths) : m_impl(std::make_unique<Impl>(paths)) {}

LinuxMachine::~LinuxMachine() = default;

DeviceNodes& LinuxMachine::nodes() { return m_impl->nodes; }
BlockTopology& LinuxMachine::topology() { return m_impl->topology; }
UserClients& LinuxMachine::userClients() { return m_impl->userClients; }
// The reference is good until setHelperLauncher() replaces the launcher.
HelperLauncher& LinuxMachine::helperLauncher() { return *m_impl->launcher; }
Drivers& LinuxMachine::drivers() { return m_impl->drivers; }
DiskArbitration& LinuxMachine::diskArbitration() { return m_impl->arbitration; }
SystemTools& LinuxMachine::systemTools() { return m_impl->tools; }
HostFiles& LinuxMachine::hostFiles() { return m_impl->files; }
NetworkInterfaces& LinuxMachine::network() { return m_impl->network; }
// Read, and watched from then on, on first use: a program that never walks the tree does not
// pay for it.
DeviceTree& LinuxMachine::deviceTree() {
    // Runs on every call, not just the first.
    m_impl->treeSource.start();
    return m_impl->tree;
}

// null restores the pkexec route.
void LinuxMachine::setHelperLauncher(std::unique_ptr<HelperLauncher> launcher) {
    auto next = launcher ? std::move(launcher) : std::make_unique<PkexecHelperLauncher>();
    // The nodes switch to the new launcher before the assignment below destroys the old one; the
    // other way round they would briefly hold a dangling pointer.
    m_impl->nodes.setSessionLauncher(next.get());
    m_impl->launcher = std::move(next);
}

std::unique_ptr<HelperLauncher> makeDirectHelperLauncher(std::string program, std::vector<std::string> extraArgs,
                                                         std::chrono::seconds connectWindow) {
    return std::make_unique<DirectHelperLauncher>(std::move(program), std::move(extraArgs), connectWindow);
}

} // namespace platform::linuxhost

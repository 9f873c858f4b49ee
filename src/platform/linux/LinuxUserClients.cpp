/*
 * Keeps a table of driver instances, at most one for a given class name and disk, and hands out
 * numeric handles to them. Listing services and opening a connection first reconcile the table
 * with the disks now present, while name and property lookups read it as it stands. A handle
 * therefore stays valid until a reconcile finds its disk gone, and since m_next only rises, a
 * stale handle finds no entry instead of another disk's driver. One mutex guards the table in the
 * public methods that read it.
 */
#include "platform/linux/LinuxUserClients.h"

#include "platform/linux/LinuxDeviceTree.h"

#include <algorithm>

namespace platform::linuxhost {

namespace {

// The classes a driver service conforms to: its own, the SCSI peripheral driver it derives from.
bool conforms(const std::string& serviceClass, const std::string& asked) {
    return asked == serviceClass || asked == "IOSCSIPeripheralDeviceType00" || asked == "IOService";
}

} // namespace

LinuxUserClients::LinuxUserClients(LinuxPaths paths, DeviceNodes* nodes) : m_paths(std::move(paths)), m_nodes(nodes) {}

LinuxUserClients::~LinuxUserClients() {
    // The driver is held by shared_ptr, so dropping the map entry need not destroy it; terminate()
    // has to be called explicitly.
    for (auto& [handle, s] : m_services) s.driver->terminate();
}

// The caller must hold m_mutex. Stale services are removed before new ones attach, because the
// attach step compares disk names only.
void LinuxUserClients::refreshLocked() {
    const auto personalities = kernel::driverPersonalities();
    // Without personalities nothing can attach, so the disk scan is skipped; the empty list also
    // ends every service still in the table.
    const auto disks = personalities.empty() ? std::vector<PassThroughDisk>{} : passThroughDisks(m_paths);
    const auto diskNow = [&](const DriverService& s) {
        // Both values must agree because a kernel name can be reused: a service attached to sdb as
        // 8:16 is stale once sdb is 8:32.
        return std::any_of(disks.begin(), disks.end(),
                           [&](const PassThroughDisk& d) { return d.name == s.disk && d.devNumber == s.devNumber; });
    };
    for (auto it = m_services.begin(); it != m_services.end();) {
        if (diskNow(it->second)) {
            ++it;
            continue;
        }
        it->second.driver->terminate();  // connections still open answer no device
        it = m_services.erase(it);
    }
    for (const PassThroughDisk& d : disks) {
        for (const auto& p : personalities) {
            if (!p.matches || !p.matches(d.vendor)) continue;
            const bool attached = std::any_of(m_services.begin(), m_services.end(), [&](const auto& entry) {
                return entry.second.className == p.className && entry.second.disk == d.name;
            });
            if (attached) continue;
            auto driver = kernel::attachDriver(p, kernel::deviceNodeTransport(m_paths.devRoot + "/" + d.name, m_nodes));
            // A failed attach leaves no entry, so the next refresh tries that pair again.
            if (!driver) continue;
            m_services[m_next++] = DriverService{p.className, d.name, d.devNumber, std::move(driver)};
        }
    }
}

std::vector<ServiceHandle> LinuxUserClients::services(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    std::vector<ServiceHandle> out;
    for (const auto& [handle, s] : m_services)
        if (conforms(s.className, name)) out.push_back(handle);
    return out;
}

std::string LinuxUserClients::className(ServiceHandle service) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_services.find(service);
    return it == m_services.end() ? std::string() : it->second.className;
}

ServiceHandle LinuxUserClients::parent(ServiceHandle) { return 0; }

std::optional<std::string> LinuxUserClients::stringProperty(ServiceHandle service, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_services.find(service);
    if (it == m_services.end() || key != "BSD Name") return std::nullopt;
    return it->second.disk;
}

int LinuxUserClients::open(ServiceHandle service, std::uint32_t type, std::unique_ptr<UserClientConnection>& out) {
    // Cleared first, so the early error returns leave the caller with a null connection.
    out.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    auto it = m_services.find(service);
    if (it == m_services.end()) return kReturnNoDevice;
    for (const auto& p : kernel::driverPersonalities())
        if (p.className == it->second.className) return kernel::openKernelConnection(p, it->second.driver, type, out);
    return kReturnUnsupported;
}

} // namespace platform::linuxhost

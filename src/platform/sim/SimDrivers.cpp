/*
 * Answers driver-version, file-system and system-driver lookups from tables in the shared SimCore,
 * each lookup made under the core's mutex.
 */
#include "platform/sim/SimDrivers.h"

namespace platform::sim {

DriverVersionResult SimDrivers::version(const std::string& bundlePath, std::string& version) {
    // Cleared first, so the caller keeps no old version when the result is not Ok.
    version.clear();
    if (bundlePath.empty()) return DriverVersionResult::BadPath;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto it = m_core->driverVersions.find(bundlePath);
    if (it == m_core->driverVersions.end()) return DriverVersionResult::NotPresent;
    // An entry with an empty version stands for a driver that is present but tells no version.
    if (it->second.empty()) return DriverVersionResult::NoInfo;
    version = it->second;
    return DriverVersionResult::Ok;
}

bool SimDrivers::fileSystemRegistered(const std::string& type) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->registeredFileSystems.count(type) != 0;
}

std::optional<SystemDriver> SimDrivers::systemDriverFor(const std::string& bundlePath) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto it = m_core->systemDrivers.find(bundlePath);
    if (it == m_core->systemDrivers.end()) return std::nullopt;
    return it->second;
}

} // namespace platform::sim

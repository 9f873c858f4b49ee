#pragma once
#include "platform/UserClients.h"
#include "platform/sim/SimCore.h"

#include <memory>

namespace platform::sim {

// Service classes of the simulated card driver.
inline constexpr char kSimMediaClass[] = "IOMedia";
inline constexpr char kSimBsdClientClass[] = "IOBSDClient4KR41";
inline constexpr char kSimBsdClientBaseClass[] = "IOMediaBSDClient";

// Selectors of the card driver's BSD-client user client.
inline constexpr std::uint32_t kSelectorOpen = 0;
inline constexpr std::uint32_t kSelectorClose = 1;
inline constexpr std::uint32_t kSelectorScsi = 2;
inline constexpr std::uint32_t kSelectorReadSector = 3;
inline constexpr std::uint32_t kSelectorWriteSector = 4;
inline constexpr std::uint32_t kSelectorMountInfo = 5;

// The simulated card driver: for every disk served by it, an IOMedia service carrying the
// disk's "BSD Name" and, below it, a BSD client whose connections move sectors through the
// disk's image (with the disk's faults) and pass SCSI requests to the disk's responder.
class SimUserClients final : public UserClients {
public:
    explicit SimUserClients(std::shared_ptr<SimCore> core) : m_core(std::move(core)) {}

    std::vector<ServiceHandle> services(const std::string& className) override;
    std::string className(ServiceHandle service) override;
    ServiceHandle parent(ServiceHandle service) override;
    std::optional<std::string> stringProperty(ServiceHandle service, const std::string& key) override;
    int open(ServiceHandle service, std::uint32_t type, std::unique_ptr<UserClientConnection>& out) override;

    // Registers the services of a disk; called with the core's mutex held.
    static void addDiskServicesLocked(SimCore& core, const std::shared_ptr<SimDisk>& disk);
    static void removeDiskServicesLocked(SimCore& core, const SimDisk& disk);

private:
    // Attaches each registered kernel driver to the disks it matches that have none yet (a
    // driver whose class names an entry above the disk's medium; SimDisk::treeAncestors).
    void attachDriversLocked();

    std::shared_ptr<SimCore> m_core;
};

} // namespace platform::sim

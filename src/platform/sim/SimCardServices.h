#pragma once
// Services of the simulated machine that carry a card's commands: the card driver
// extension ("kivDKStorage", method 2 SCSI request, method 4 mount information) and the
// PCIe card controller ("com_tavo_pci_WqController", selectors 0 open, 1 close, 4 send).
// Both hand each command to the card's responder and are logged on the card's disk.
#include "platform/UserClients.h"
#include "platform/sim/SimCore.h"

#include <memory>

namespace platform::sim {

// Called with the core's mutex held.
ServiceHandle addDriverExtensionServiceLocked(SimCore& core, const std::shared_ptr<SimDisk>& disk,
                                              ScsiResponder responder);
ServiceHandle addPciControllerServiceLocked(SimCore& core, const std::shared_ptr<SimDisk>& disk,
                                            ScsiResponder responder);
// Opens a connection to a service that carries a responder; called with the core's mutex held.
int openCardServiceLocked(const std::shared_ptr<SimCore>& core, const SimService& service, std::uint32_t type,
                          std::unique_ptr<UserClientConnection>& out);

} // namespace platform::sim

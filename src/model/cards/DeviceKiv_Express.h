#pragma once
// A card in the PCIe slot whose commands go through the PCIe card controller driver's user
// client ("com_tavo_pci_WqController"; the service whose "BSD Name" is the card's). The
// programs tell card kinds apart by exact class; the live PCIe card objects are
// DeviceKiv_ExpressDK, which keeps all of this but the transport.
#include "model/cards/CardCommandMedia.h"

#include "platform/DeviceTree.h"

#include <memory>

class DeviceKiv_Express : public CardCommandMedia {
public:
    // service: the controller's (or driver extension's) tree entry. The card's medium is the
    // entry named "Tavo Kiv Media" below it, searched up to 10 more times 1 s apart, else the
    // service itself; then Refresh. Null without a service.
    static std::shared_ptr<DeviceKiv_Express> initWithService(const platform::DeviceEntry& service);

    // Volume information, whether the card driver's client ("IOBSDClient4Express" below the
    // medium) is there, and readSystemInformation.
    void Refresh() override;

    // Whether the controller driver answers the expire-bit query: set from the loaded driver
    // "com.tavo.pci.Kiv" (version's first component above 2); NO until set.
    static void setDoesDriverSupportExpireBit();
    static bool doesDriverSupportExpireBit();

protected:
    DeviceKiv_Express(platform::DeviceEntry service, platform::DeviceEntry media, const CardTransportTable& table,
                      const CardLink& link);

    // The medium below service (see initWithService), or service.
    platform::DeviceEntry findMedia(const platform::DeviceEntry& service) const;
};

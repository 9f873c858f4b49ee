#pragma once
// A card in the PCIe slot served by the card driver extension ("kivDKStorage"): everything of
// DeviceKiv_Express, with every command sent through a driver-extension client (SCSIDext) on
// the service whose "BSD Name" is the card's, and the expire-bit query always allowed. The Kiv
// UDF format hands this card's driver-extension service to the engine.
#include "model/cards/DeviceKiv_Express.h"

#include <memory>

class DeviceKiv_ExpressDK : public DeviceKiv_Express {
public:
    static std::shared_ptr<DeviceKiv_ExpressDK> initWithService(const platform::DeviceEntry& service);

    // YES whatever driver is loaded.
    static bool doesDriverSupportExpireBit() { return true; }

protected:
    DeviceKiv_ExpressDK(platform::DeviceEntry service, platform::DeviceEntry media);

    platform::ServiceHandle udfFormatService() override;
};

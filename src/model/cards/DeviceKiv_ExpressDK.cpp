/*
 * Builds the PCIe card object that sends its commands through the driver extension, and hands that
 * extension's service to the UDF format engine.
 */
#include "model/cards/DeviceKiv_ExpressDK.h"

#include "platform/KivDextRecords.h"

DeviceKiv_ExpressDK::DeviceKiv_ExpressDK(platform::DeviceEntry service, platform::DeviceEntry media)
    : DeviceKiv_Express(std::move(service), std::move(media), kDriverExtensionCommands, driverExtensionLink()) {}

std::shared_ptr<DeviceKiv_ExpressDK> DeviceKiv_ExpressDK::initWithService(const platform::DeviceEntry& service) {
    if (!service) return nullptr;
    std::shared_ptr<DeviceKiv_ExpressDK> card(new DeviceKiv_ExpressDK(service, {}));
    // findMedia needs an object, so the medium is filled in here, before Refresh reads the volume
    // through it.
    card->m_thisMedia = card->findMedia(service);
    card->Refresh();
    return card;
}

platform::ServiceHandle DeviceKiv_ExpressDK::udfFormatService() {
    return cardUserClientService(platform::kDextServiceClass, BSDName());
}

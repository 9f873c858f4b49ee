/*
 * Builds the card object for a device entry that takes its commands through kPciControllerCommands
 * and pciControllerLink(). Creation finds the medium entry below the service first and then
 * refreshes, because Refresh() looks for the express client under that medium.
 */
#include "model/cards/DeviceKiv_Express.h"

namespace {

constexpr char kKivMediaName[] = "Tavo Kiv Media";
constexpr char kExpressClientName[] = "IOBSDClient4Express";

} // namespace

DeviceKiv_Express::DeviceKiv_Express(platform::DeviceEntry service, platform::DeviceEntry media,
                                     const CardTransportTable& table, const CardLink& link)
    : CardCommandMedia(std::move(service), std::move(media), table, link) {}

std::shared_ptr<DeviceKiv_Express> DeviceKiv_Express::initWithService(const platform::DeviceEntry& service) {
    if (!service) return nullptr;
    std::shared_ptr<DeviceKiv_Express> card(
        new DeviceKiv_Express(service, {}, kPciControllerCommands, pciControllerLink()));
    card->m_thisMedia = card->findMedia(service);
    card->Refresh();
    return card;
}

// Falls back to the service entry when no medium entry is found, so m_thisMedia is non-null for a
// card made by initWithService() and Refresh() still has a subtree to search.
platform::DeviceEntry DeviceKiv_Express::findMedia(const platform::DeviceEntry& service) const {
    const QString name = QString::fromLatin1(kKivMediaName);
    if (auto media = retryLookup([&] { return findDeviceWithTree(service, name); })) return media;
    return service;
}

void DeviceKiv_Express::Refresh() {
    acquireVolumeInformation();
    m_isLoadExtension =
        m_thisMedia && static_cast<bool>(findDeviceWithTree(m_thisMedia, QString::fromLatin1(kExpressClientName)));
    readSystemInformation();
}

void DeviceKiv_Express::setDoesDriverSupportExpireBit() { checkControllerDriverExpireBitSupport(); }

bool DeviceKiv_Express::doesDriverSupportExpireBit() { return controllerDriverSupportsExpireBit(); }

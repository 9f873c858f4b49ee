#pragma once
// A card in a second-generation USB card reader MOLA-KR42 (its medium entry "Tavo MOLA-KR42
// Media"), and the base of the cards in the MOLA-KR43 and MOLA-KW500 readers, which differ only
// in the reader they look for. Card commands travel as pass-through requests over the card's
// raw device, the media-information reads and the erase wrapped in the reader's vendor command
// 0xF7.
#include "model/cards/CardCommandMedia.h"

#include "platform/DeviceTree.h"

#include <memory>

class DeviceKiv_KR42 : public CardCommandMedia {
public:
    // media: the card's medium entry. The service is the reader's SCSI nub above it, searched
    // up to 10 more times; none: logs "initWithService end(nil)\n" and answers null. The card
    // driver's client counts as loaded when the nub is named "IOSCSIPeripheralDeviceType004KR41".
    // Then Refresh.
    static std::shared_ptr<DeviceKiv_KR42> initWithService(const platform::DeviceEntry& media);

    // The first entry from entry upwards whose name begins with "IOSCSIPeripheralDeviceType00";
    // null when none.
    static platform::DeviceEntry GetCommunicateDevice_BaseDevice(const platform::DeviceEntry& entry);
    // Likewise the first entry whose name begins with "MOLA-KR42".
    static platform::DeviceEntry FindMOLAKR42FromMedia(const platform::DeviceEntry& entry);
    // The MOLA-KR42 reader of this card; null when the card sits in another reader.
    platform::DeviceEntry GetMOLAKR42Device() const;

    // Volume information, then readSystemInformation.
    void Refresh() override;
    // The card driver's file-system support is 5.0.0 or later.
    bool isValidUDFDriver() override;

protected:
    DeviceKiv_KR42(platform::DeviceEntry service, platform::DeviceEntry media);

    // A card of class Card (a subclass) on its reader's node, made by make(nub) as
    // initWithService makes this class's.
    template <typename Card, typename Make>
    static std::shared_ptr<Card> createCard(const platform::DeviceEntry& media, Make make) {
        return createOnReaderNode<Card>(media, true, make);
    }
};

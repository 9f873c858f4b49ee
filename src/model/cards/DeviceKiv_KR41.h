#pragma once
// A card in the first-generation USB card reader MOLA-KR41 (its medium entry "Tavo MOLA-KR41
// Media"): card commands travel as pass-through requests over the card's raw device, the
// media-information reads and the erase wrapped in the reader's vendor command.
#include "model/cards/CardCommandMedia.h"

#include "platform/DeviceTree.h"

#include <memory>

class DeviceKiv_KR41 : public CardCommandMedia {
public:
    // media: the card's medium entry. The service is the reader's SCSI nub above it, searched
    // up to 10 more times 1 s apart; none: logs "initWithService end(nil)\n" and answers null.
    // The card driver's client counts as loaded when the nub is the driver-bound one. Then
    // Refresh.
    static std::shared_ptr<DeviceKiv_KR41> initWithService(const platform::DeviceEntry& media);

    // The first entry from entry upwards whose name begins with "IOSCSIPeripheralDeviceType00";
    // null when a name cannot be read or the top is reached.
    static platform::DeviceEntry GetCommunicateDevice_BaseDevice(const platform::DeviceEntry& entry);
    // Likewise the first entry whose name begins with "MOLA-KR41".
    static platform::DeviceEntry FindMOLAKR41FromMedia(const platform::DeviceEntry& entry);
    // The reader of this card.
    platform::DeviceEntry GetMOLAKR41Device() const;

    // Volume information, then readSystemInformation.
    void Refresh() override;
    // The card driver's file-system support is 5.0.0 or later.
    bool isValidUDFDriver() override;

protected:
    DeviceKiv_KR41(platform::DeviceEntry service, platform::DeviceEntry media);
};

#pragma once
// A card in a third-generation USB card reader MOLA-KR43 (its medium entry "Tavo MOLA-KR43
// Media"): the second-generation reader's card, found below a "MOLA-KR43" reader.
#include "model/cards/DeviceKiv_KR42.h"

class DeviceKiv_KR43 : public DeviceKiv_KR42 {
public:
    // As DeviceKiv_KR42's.
    static std::shared_ptr<DeviceKiv_KR43> initWithService(const platform::DeviceEntry& media);

    // The first entry from entry upwards whose name begins with "MOLA-KR43"; null when none.
    static platform::DeviceEntry FindMOLAKR43FromMedia(const platform::DeviceEntry& entry);
    // The MOLA-KR43 reader of this card; null when the card sits in another reader.
    platform::DeviceEntry GetMOLAKR43Device() const;

protected:
    using DeviceKiv_KR42::DeviceKiv_KR42;
};

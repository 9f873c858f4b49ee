#pragma once
// A card in one half of a MOLA-KW500 reader, on USB or Thunderbolt (its medium entry "Tavo
// MOLA-KW500 Media"): the third-generation reader's card, found below a "MOLA-KW500" half.
#include "model/cards/DeviceKiv_KR43.h"

class DeviceKiv_KW500 : public DeviceKiv_KR43 {
public:
    // As DeviceKiv_KR42's.
    static std::shared_ptr<DeviceKiv_KW500> initWithService(const platform::DeviceEntry& media);

    // The first entry from entry upwards whose name begins with "MOLA-KW500"; null when none.
    static platform::DeviceEntry FindMOLAKW500FromMedia(const platform::DeviceEntry& entry);
    // The MOLA-KW500 half this card sits in; null when the card sits in another reader.
    platform::DeviceEntry GetMOLAKW500Device() const;

protected:
    using DeviceKiv_KR43::DeviceKiv_KR43;
};

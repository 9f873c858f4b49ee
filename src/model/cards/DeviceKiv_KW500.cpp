/*
 * Makes the KR43 kind of card under its own class, so that exact-class checks can tell it apart,
 * and looks for a MOLA-KW500 half above it.
 */
#include "model/cards/DeviceKiv_KW500.h"

#include <new>

std::shared_ptr<DeviceKiv_KW500> DeviceKiv_KW500::initWithService(const platform::DeviceEntry& media) {
    return createCard<DeviceKiv_KW500>(
        media, [&media](const platform::DeviceEntry& nub) { return new (std::nothrow) DeviceKiv_KW500(nub, media); });
}

platform::DeviceEntry DeviceKiv_KW500::FindMOLAKW500FromMedia(const platform::DeviceEntry& entry) {
    return findUpwards(entry, "MOLA-KW500");
}

platform::DeviceEntry DeviceKiv_KW500::GetMOLAKW500Device() const { return FindMOLAKW500FromMedia(m_thisDevice); }

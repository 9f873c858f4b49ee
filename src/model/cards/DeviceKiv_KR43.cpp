/*
 * Makes the KR42 kind of card under its own class, and looks for a MOLA-KR43 reader above it.
 */
#include "model/cards/DeviceKiv_KR43.h"

#include <new>

std::shared_ptr<DeviceKiv_KR43> DeviceKiv_KR43::initWithService(const platform::DeviceEntry& media) {
    // The constructor is protected, so the object is made inside this member.
    return createCard<DeviceKiv_KR43>(
        media, [&media](const platform::DeviceEntry& nub) { return new (std::nothrow) DeviceKiv_KR43(nub, media); });
}

platform::DeviceEntry DeviceKiv_KR43::FindMOLAKR43FromMedia(const platform::DeviceEntry& entry) {
    return findUpwards(entry, "MOLA-KR43");
}

platform::DeviceEntry DeviceKiv_KR43::GetMOLAKR43Device() const { return FindMOLAKR43FromMedia(m_thisDevice); }

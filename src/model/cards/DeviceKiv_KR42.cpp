/*
 * Builds the card object for a MOLA-KR42 reader and supplies the refresh and driver check that the
 * KR43 and KW500 cards inherit unchanged.
 */
#include "model/cards/DeviceKiv_KR42.h"

#include "model/utility/Func_Class.h"

#include <new>

namespace {

constexpr char kReaderPrefix[] = "MOLA-KR42";

} // namespace

DeviceKiv_KR42::DeviceKiv_KR42(platform::DeviceEntry service, platform::DeviceEntry media)
    : CardCommandMedia(std::move(service), std::move(media), kReaderKR42Commands, readerNodeLink()) {}

std::shared_ptr<DeviceKiv_KR42> DeviceKiv_KR42::initWithService(const platform::DeviceEntry& media) {
    // createCard passes true where DeviceKiv_KR41 passes false, which selects the stricter test of
    // the nub's name. The lambda holds media by reference, so it must not outlive this call.
    return createCard<DeviceKiv_KR42>(
        media, [&media](const platform::DeviceEntry& nub) { return new (std::nothrow) DeviceKiv_KR42(nub, media); });
}

platform::DeviceEntry DeviceKiv_KR42::GetCommunicateDevice_BaseDevice(const platform::DeviceEntry& entry) {
    return readerNub(entry);
}

platform::DeviceEntry DeviceKiv_KR42::FindMOLAKR42FromMedia(const platform::DeviceEntry& entry) {
    return findUpwards(entry, kReaderPrefix);
}

platform::DeviceEntry DeviceKiv_KR42::GetMOLAKR42Device() const { return FindMOLAKR42FromMedia(m_thisDevice); }

void DeviceKiv_KR42::Refresh() {
    acquireVolumeInformation();
    readSystemInformation();
}

bool DeviceKiv_KR42::isValidUDFDriver() { return Func_Class::isValidUDFDriverVersion(5, 0, 0); }

/*
 * Builds the card object for a MOLA-KR41 reader on the SCSI nub above the medium entry, and finds
 * nub and reader by walking up the device tree by name prefix.
 */
#include "model/cards/DeviceKiv_KR41.h"

#include "model/utility/Func_Class.h"

#include <new>

namespace {

constexpr char kReaderPrefix[] = "MOLA-KR41";

} // namespace

DeviceKiv_KR41::DeviceKiv_KR41(platform::DeviceEntry service, platform::DeviceEntry media)
    : CardCommandMedia(std::move(service), std::move(media), kReaderKR41Commands, readerNodeLink()) {}

std::shared_ptr<DeviceKiv_KR41> DeviceKiv_KR41::initWithService(const platform::DeviceEntry& media) {
    // The driver-bound nub is known by the beginning of its name.
    return createOnReaderNode<DeviceKiv_KR41>(
        media, false, [&media](const platform::DeviceEntry& nub) { return new (std::nothrow) DeviceKiv_KR41(nub, media); });
}

platform::DeviceEntry DeviceKiv_KR41::GetCommunicateDevice_BaseDevice(const platform::DeviceEntry& entry) {
    return readerNub(entry);
}

platform::DeviceEntry DeviceKiv_KR41::FindMOLAKR41FromMedia(const platform::DeviceEntry& entry) {
    return findUpwards(entry, kReaderPrefix);
}

// The walk starts at m_thisDevice, not at the medium entry.
platform::DeviceEntry DeviceKiv_KR41::GetMOLAKR41Device() const { return FindMOLAKR41FromMedia(m_thisDevice); }

void DeviceKiv_KR41::Refresh() {
    // Returns at once while a VolumeReadDeferred lives on this thread; the system information is
    // still read.
    acquireVolumeInformation();
    readSystemInformation();
}

bool DeviceKiv_KR41::isValidUDFDriver() { return Func_Class::isValidUDFDriverVersion(5, 0, 0); }

/*
 * Builds the card object for a media entry by climbing the device tree from entry to parent. The
 * initWithService method finds the peripheral device that becomes the card's service, creates the
 * card, notes which kind of entry was found and refreshes the card before handing it out. The same
 * climb with another name prefix finds the card's reader.
 */
#include "model/DeviceKiv_KR41.h"

#include "model/Func_Class.h"
#include "model/ModelLog.h"

#include "platform/Machine.h"

#include <string>

namespace {

constexpr char kBaseDevicePrefix[] = "IOSCSIPeripheralDeviceType00";
// This text itself begins with kBaseDevicePrefix, so the climb for the base device accepts both
// kinds of entry and the longer prefix tells them apart afterwards.
constexpr char kDriverBoundPrefix[] = "IOSCSIPeripheralDeviceType004KR41";
constexpr char kReaderPrefix[] = "MOLA-KR41";

// The first entry from entry upwards whose name begins with prefix; null when a name cannot
// be read or the top is passed.
platform::DeviceEntry findUpwards(const platform::DeviceEntry& entry, const std::string& prefix) {
    const platform::DeviceTree& tree = platform::deviceTree();
    // The starting entry is tested too, and a null one skips the loop.
    for (platform::DeviceEntry e = entry; e; e = tree.parent(e)) {
        std::string name;
        // An unreadable name ends the climb rather than being skipped, so no match further up is
        // reported past it.
        if (tree.name(e, name) != platform::kReturnSuccess) return {};
        if (name.rfind(prefix, 0) == 0) return e;
    }
    return {};
}

bool nameBeginsWith(const platform::DeviceEntry& entry, const std::string& prefix) {
    std::string name;
    // The order matters: a null entry never reaches the tree, and the name is compared only after
    // a successful read.
    return entry && platform::deviceTree().name(entry, name) == platform::kReturnSuccess && name.rfind(prefix, 0) == 0;
}

} // namespace

DeviceKiv_KR41::DeviceKiv_KR41(platform::DeviceEntry service, platform::DeviceEntry media)
    : CardCommandMedia(std::move(service), std::move(media), kReaderKR41Commands, readerNodeLink()) {}

std::shared_ptr<DeviceKiv_KR41> DeviceKiv_KR41::initWithService(const platform::DeviceEntry& media) {
    // Each call of the lambda climbs the tree anew, so a later attempt can find an entry that an
    // earlier one did not.
    const platform::DeviceEntry service = retryLookup([&] { return GetCommunicateDevice_BaseDevice(media); });
    if (!service) {
        ModelLog::write(QStringLiteral("initWithService end(nil)\n"));
        return nullptr;
    }
    std::shared_ptr<DeviceKiv_KR41> card(new DeviceKiv_KR41(service, media));
    card->m_isLoadExtension = nameBeginsWith(service, kDriverBoundPrefix);
    card->Refresh();
    return card;
}

platform::DeviceEntry DeviceKiv_KR41::GetCommunicateDevice_BaseDevice(const platform::DeviceEntry& entry) {
    return findUpwards(entry, kBaseDevicePrefix);
}

platform::DeviceEntry DeviceKiv_KR41::FindMOLAKR41FromMedia(const platform::DeviceEntry& entry) {
    return findUpwards(entry, kReaderPrefix);
}

// Looked up on every call rather than stored; the answer is empty when no reader is found.
platform::DeviceEntry DeviceKiv_KR41::GetMOLAKR41Device() const { return FindMOLAKR41FromMedia(m_thisDevice); }

void DeviceKiv_KR41::Refresh() {
    acquireVolumeInformation();
    readSystemInformation();
}

bool DeviceKiv_KR41::isValidUDFDriver() { return Func_Class::isValidUDFDriverVersion(5, 0, 0); }

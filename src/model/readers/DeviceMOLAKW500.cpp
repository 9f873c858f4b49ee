/*
 * Finds the other half of a two-part reader and keeps its device handle, serial number and
 * identification number beside this half's own. The search first walks up to the PCI bridge and
 * compares sibling bridges; when that yields no complete pair, it derives the partner's USB
 * location and looks for a reader there. Both routes fill the same members, and m_usbConeect
 * records which one was used, because the order of the two serial numbers depends on it. The
 * result is a snapshot that stays until readInformationExKW500 runs again.
 */
#include "model/readers/DeviceMOLAKW500.h"

#include "model/base/ModelLog.h"

#include "platform/Machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kReaderName[] = "MOLA-KW500";
constexpr char kMediaName[] = "Tavo MOLA-KW500 Media";
constexpr char kBridgeName[] = "pci-bridge";

std::optional<std::uint64_t> unsignedProperty(const platform::DeviceEntry& e, const char* key) {
    auto v = platform::deviceTree().property(e, key);
    return v ? v->asUnsigned() : std::nullopt;
}

// A name that cannot be read counts as no match, so a search goes on to its next entry.
bool named(const platform::DeviceEntry& e, const char* name) {
    std::string n;
    return platform::deviceTree().name(e, n) == platform::kReturnSuccess && n == name;
}

} // namespace

std::shared_ptr<DeviceMOLAKW500> DeviceMOLAKW500::initWithService(const platform::DeviceEntry& reader) {
    auto self = create<DeviceMOLAKW500>(reader);
    if (self) self->readInformationExKW500();
    return self;
}

const char* DeviceMOLAKW500::mediaNodeName() const { return kMediaName; }
const char* DeviceMOLAKW500::logName() const { return "DeviceMOLAKW500"; }

void DeviceMOLAKW500::clearPair() {
    m_IdentificationNumber_Pair = 0;
    m_serialNumberPair = QString();
    m_pairDevice = {};
}

void DeviceMOLAKW500::readInformationExKW500() {
    clearPair();
    m_IdentificationNumber_Me = 0;
    m_usbConeect = false;
    // On failure this route has cleared the pair again, though it may have left a bridge index in
    // m_IdentificationNumber_Me; the USB route overwrites that number.
    if (readThunderBoltInformationExKW500()) return;
    m_usbConeect = true;
    readUSBInformationExKW500();
}

// height counts the steps up, so a bridge that is the grandparent gives 2. It is meaningful only
// with a non-null result, since a walk that finds no bridge has counted as well. An unreadable
// name ends the walk instead of being skipped.
platform::DeviceEntry DeviceMOLAKW500::getPciBridge(const platform::DeviceEntry& entry, int& height) {
    auto& tree = platform::deviceTree();
    height = 0;
    for (platform::DeviceEntry e = tree.parent(entry); e; e = tree.parent(e)) {
        ++height;
        std::string n;
        const int rc = tree.name(e, n);
        if (rc != platform::kReturnSuccess) {
            ModelLog::write(QString::asprintf("IORegistryEntryGetName() failure (0x%08x)", static_cast<unsigned>(rc)));
            return {};
        }
        if (n == kBridgeName) return e;
    }
    return {};
}

bool DeviceMOLAKW500::readThunderBoltInformationExKW500() {
    auto& tree = platform::deviceTree();
    int height = 0;
    const platform::DeviceEntry bridge = getPciBridge(m_thisDevice, height);
    if (!bridge) return false;
    const auto index = unsignedProperty(bridge, "IOChildIndex");
    const auto deviceId = tree.property(bridge, "device-id");
    if (!index || !deviceId) return false;
    m_IdentificationNumber_Me = static_cast<std::uint32_t>(*index);

    std::vector<platform::DeviceEntry> siblings;
    tree.children(tree.parent(bridge), siblings);
    for (const platform::DeviceEntry& candidate : siblings) {
        const auto otherId = tree.property(candidate, "device-id");
        if (!otherId || !(*otherId == *deviceId) || !named(candidate, kBridgeName)) continue;
        const auto otherIndex = unsignedProperty(candidate, "IOChildIndex");
        // The sibling list also contains this half's own bridge; the equal index rules it out.
        if (!otherIndex || static_cast<std::uint32_t>(*otherIndex) == m_IdentificationNumber_Me) continue;
        // Set before the half below is confirmed. A later candidate overwrites it, and clearPair
        // resets it when none qualifies.
        m_IdentificationNumber_Pair = static_cast<std::uint32_t>(*otherIndex);
        std::vector<platform::DeviceEntry> below;
        tree.descendants(candidate, below);
        for (const platform::DeviceEntry& node : below) {
            if (!named(node, kReaderName)) continue;
            int otherHeight = 0;
            // getPciBridge returns the nearest bridge, which may be one nested below the
            // candidate; the reader must sit as many steps below its bridge as this half does
            // below its own.
            if (!getPciBridge(node, otherHeight) || otherHeight != height) continue;
            const QString serial = getUSBSerialNumber(node);
            if (serial.isNull()) continue;
            m_pairDevice = node;
            m_serialNumberPair = serial;
            return true;
        }
    }
    clearPair();
    return false;
}

// Scans from the last digit towards the second and exchanges the first one found in kFrom:
// 0x14200000 becomes 0x14100000, and 0x14000000 becomes 0x13000000. Applied to the result it gives
// the start value back, so each half computes the other's location. 0x20000000 has nothing to
// exchange after its first digit and comes back unchanged.
std::uint32_t DeviceMOLAKW500::pairLocation(std::uint32_t location) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", location);
    static const char kFrom[] = "123456789abcde";
    static const char kTo[] = "21436587a9cbed";
    for (int i = 7; i >= 1; --i) {
        if (const char* at = std::strchr(kFrom, text[i]); at && *at) {
            text[i] = kTo[at - kFrom];
            return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 16));
        }
    }
    return location;
}

// Expects the pair's serial number to have been cleared, as it stays untouched when no pair is
// found. A missing "locationID" counts as 0, which has no partner, so the search then ends at
// once.
void DeviceMOLAKW500::readUSBInformationExKW500() {
    m_IdentificationNumber_Me = static_cast<std::uint32_t>(unsignedProperty(m_thisDevice, "locationID").value_or(0));
    m_IdentificationNumber_Pair = pairLocation(m_IdentificationNumber_Me);
    m_pairDevice = searchPairUSBAdapter();
    if (m_pairDevice) m_serialNumberPair = getUSBSerialNumber(m_pairDevice);
}

platform::DeviceEntry DeviceMOLAKW500::searchPairUSBAdapter() const {
    // A location without a partner digit names this half itself: it has no pair.
    if (m_IdentificationNumber_Pair == m_IdentificationNumber_Me) return {};
    std::vector<platform::DeviceEntry> halves;
    platform::deviceTree().matching(platform::EntryMatch::byName(kReaderName), halves);
    for (const platform::DeviceEntry& h : halves) {
        if (h == m_thisDevice) continue;
        if (unsignedProperty(h, "locationID") != std::optional<std::uint64_t>(m_IdentificationNumber_Pair)) continue;
        // An entry below a legacy root is passed over without ending the search, so a later one at
        // the same location can still be taken.
        if (!isLegacyRoot(h)) return h;
    }
    return {};
}

bool DeviceMOLAKW500::isLegacyRoot(const platform::DeviceEntry& entry) {
    auto& tree = platform::deviceTree();
    for (platform::DeviceEntry e = tree.parent(entry); e; e = tree.parent(e))
        if (tree.conformsTo(e, "AppleUSBLegacyRoot")) return true;
    return false;
}

QString DeviceMOLAKW500::getUSBSerialNumber(const platform::DeviceEntry& entry) {
    auto v = platform::deviceTree().property(entry, "USB Serial Number");
    const std::string* s = v ? v->asString() : nullptr;
    return s ? QString::fromStdString(*s) : QString();
}

// The comparison mirrors itself between the halves, so both give the same text when they found
// each other by the same route. With numbers 1 and 2, the serial of half 1 comes first over USB
// and that of half 2 over Thunderbolt. A pair device without a serial number is treated here like
// no pair.
QString DeviceMOLAKW500::serialNumberPairText() const {
    if (m_serialNumberPair.isNull()) return serialNumber();
    const bool ownFirst = m_usbConeect ? m_IdentificationNumber_Me < m_IdentificationNumber_Pair
                                       : m_IdentificationNumber_Pair < m_IdentificationNumber_Me;
    // The two-argument arg() substitutes both places in one pass, so a "%1" or "%2" inside a
    // serial number is not replaced.
    return ownFirst ? QStringLiteral("%1, %2").arg(serialNumber(), m_serialNumberPair)
                    : QStringLiteral("%1, %2").arg(m_serialNumberPair, serialNumber());
}

bool DeviceMOLAKW500::mediaCheck(const platform::DeviceEntry& entry) {
    if (!entry) return false;
    std::vector<platform::DeviceEntry> below;
    platform::deviceTree().descendants(entry, below);
    for (const platform::DeviceEntry& e : below)
        if (named(e, kMediaName)) return true;
    return false;
}

// Without a pair the handle is null and the answer is NO, even when this half holds a card.
bool DeviceMOLAKW500::mediaCheck() const { return mediaCheck(m_thisDevice) && mediaCheck(m_pairDevice); }

// The storage watch: which whole media are the maker's drives (the vendor tests), the disk made
// for each, the drives they form (StorageDevice, a JBOD's two disks joined), and their
// departures.
#include "model/watcher/DeviceWatcher.h"

#include "model/base/ModelLog.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

constexpr std::int32_t kTavoUsbVendorId = 61639;         // 0xF0C7
constexpr std::int32_t kTavoFireWireVendorId = 0xF0C7A5;
constexpr std::int32_t kTavoThunderboltVendorId = 35;

// The number under key read as a signed 32-bit value; nothing when the entry has no such
// property, the read fails, or it is not a number in that range.
std::optional<std::int32_t> signed32(const platform::DeviceTree& tree, const platform::DeviceEntry& e,
                                     std::string_view key) {
    const auto value = tree.property(e, key);
    if (!value) return std::nullopt;
    const auto number = value->asSigned();
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*number);
}

// The text under key; a null text when there is none (or it is not a text).
QString text(const platform::DeviceTree& tree, const platform::DeviceEntry& e, std::string_view key) {
    const auto value = tree.property(e, key);
    const std::string* s = value ? value->asString() : nullptr;
    return s ? QString::fromStdString(*s) : QString();
}

bool isTrue(const platform::DeviceTree& tree, const platform::DeviceEntry& e, std::string_view key) {
    const auto value = tree.property(e, key);
    return value && value->asBool().value_or(false);
}

// Calls visit for each ancestor of entry, its parent first, towards the root, until visit
// answers true; whether one did.
template <typename Visit>
bool anyAncestor(const platform::DeviceTree& tree, const platform::DeviceEntry& entry, Visit visit) {
    for (platform::DeviceEntry a = tree.parent(entry); a; a = tree.parent(a))
        if (visit(a)) return true;
    return false;
}

}  // namespace

bool DeviceWatcher::isTAVOVendorUSBDevice(const platform::DeviceEntry& entry) const {
    return anyAncestor(m_tree, entry, [this](const platform::DeviceEntry& a) {
        return m_tree.conformsTo(a, "IOUSBDevice") && signed32(m_tree, a, "idVendor") == kTavoUsbVendorId;
    });
}

bool DeviceWatcher::isTAVOVendorFireWireDevice(const platform::DeviceEntry& entry) const {
    return anyAncestor(m_tree, entry, [this](const platform::DeviceEntry& a) {
        if (!m_tree.conformsTo(a, "IOFireWireDevice")) return false;
        // The vendor number sits on the device's first child (its unit).
        std::vector<platform::DeviceEntry> children;
        if (m_tree.children(a, children) != platform::kReturnSuccess || children.empty()) return false;
        return signed32(m_tree, children.front(), "Vendor_ID") == kTavoFireWireVendorId;
    });
}

bool DeviceWatcher::isTAVOVendorThunderboltDevice(const platform::DeviceEntry& entry, QString& vendorName,
                                                  QString& productName) const {
    vendorName = QString();
    productName = QString();
    // PCI functions below the first tunnelled one are not looked at; from that one up, every
    // PCI function is, tunnelled or not (the tunnel may start at a bridge above the device).
    bool tunnelReached = false;
    return anyAncestor(m_tree, entry, [&](const platform::DeviceEntry& pci) {
        if (!m_tree.conformsTo(pci, "IOPCIDevice")) return false;
        if (!tunnelReached) {
            if (!isTrue(m_tree, pci, "IOPCITunnelled")) return false;
            tunnelReached = true;
        }
        if (!m_tree.property(pci, "Thunderbolt Path")) return false;
        std::string path;
        if (const int rc = m_tree.path(pci, path); rc != platform::kReturnSuccess) {
            ModelLog::write(QString::asprintf("IORegistryEntryGetPath() error 0x%08x", static_cast<unsigned>(rc)));
            return false;
        }
        const platform::DeviceEntry port = getIOThunderboltPort(path);
        if (!port) return false;
        platform::DeviceEntry sw;
        anyAncestor(m_tree, port, [&](const platform::DeviceEntry& a) {
            if (!m_tree.conformsTo(a, "IOThunderboltSwitch")) return false;
            sw = a;
            return true;
        });
        if (!sw || signed32(m_tree, sw, "Device Vendor ID") != kTavoThunderboltVendorId) return false;
        vendorName = text(m_tree, sw, "Device Vendor Name");
        productName = text(m_tree, sw, "Device Model Name");
        return true;
    });
}

platform::DeviceEntry DeviceWatcher::getIOThunderboltPort(const std::string& pciPath) const {
    std::vector<platform::DeviceEntry> ports;
    if (m_tree.matching(platform::EntryMatch::byClass("IOThunderboltPort"), ports) != platform::kReturnSuccess)
        return {};
    for (const platform::DeviceEntry& port : ports) {
        const auto value = m_tree.property(port, "PCI Path");
        const std::string* s = value ? value->asString() : nullptr;
        if (s && *s == pciPath) return port;
    }
    return {};
}

void DeviceWatcher::storageTest(const platform::DeviceEntry& entry, PassResult& result) {
    // Entries that are not a medium (a reader's own entry, the driver extension's card) come
    // here too and may pass a vendor test; only a medium can become a disk that is kept (a
    // disk needs the medium's node for its model name), so no disk is made for the others.
    const auto makeDisk = [&]() -> std::shared_ptr<StorageDisk> {
        if (!m_tree.conformsTo(entry, "IOMedia") || !m_classes.createStorageDisk) return nullptr;
        return m_classes.createStorageDisk(entry);
    };
    // A volume's name and mount are not waited for here: the drive is listed at once and its
    // volumes not there yet are read behind it (readStorageVolumes).
    StorageDisk::VolumeWaitSkipped volumesLater;
    std::shared_ptr<StorageDisk> disk;
    QString vendorName, productName;
    if (isTAVOVendorUSBDevice(entry)) {
        if (!(disk = makeDisk())) return;
        disk->setUSBDiskData();
    } else if (isTAVOVendorFireWireDevice(entry)) {
        if (!(disk = makeDisk())) return;
        disk->setFirewireDiskData();
    } else if (isTAVOVendorThunderboltDevice(entry, vendorName, productName)) {
        if (!(disk = makeDisk())) return;
        disk->setThunderboltDiskDataWithVendorName(std::move(vendorName), std::move(productName));
    } else {
        return;
    }
    // A disk that cannot name its model or has no serial number is not one of the maker's
    // drives the program manages: dropped without a word.
    if (disk->modelNameQTR().isNull() || disk->serialNumber().isEmpty()) return;
    // Joined to its drive, subscribed to and announced on the main loop (listPass).
    Found f;
    f.kind = Found::Kind::Disk;
    f.entry = entry;
    f.disk = std::move(disk);
    result.found.push_back(std::move(f));
}

bool DeviceWatcher::AddDevice_Storage(const std::shared_ptr<StorageDisk>& disk) {
    if (!disk || !isPortOpen(kPortStorage)) return false;
    return registerInterest(kPortStorage, disk->thisDevice(), true);
}

bool DeviceWatcher::addDeviceList_Storage(const std::shared_ptr<StorageDisk>& disk) {
    if (!disk) return false;
    if (const auto device = getSameDevice(*disk, m_deviceList_Storage)) {
        device->addDisk(disk);
        return false;
    }
    if (const auto device = getSameDevice(*disk, m_newOneDiskJBODList)) {
        // The waiting half of a JBOD pair is complete again: back to the storage list.
        device->addDisk(disk);
        m_newOneDiskJBODList.erase(std::find(m_newOneDiskJBODList.begin(), m_newOneDiskJBODList.end(), device));
        m_deviceList_Storage.push_back(device);
        return false;
    }
    m_deviceList_Storage.push_back(std::make_shared<StorageDevice>(disk));
    return true;
}

void DeviceWatcher::RemoveDevice_Storage(const platform::DeviceEntry& service) {
    RemoveDevice_Storage(service, m_deviceList_Storage);
}

void DeviceWatcher::RemoveNewJBODDevice(const platform::DeviceEntry& service) {
    RemoveDevice_Storage(service, m_newOneDiskJBODList);
}

void DeviceWatcher::RemoveDevice_Storage(const platform::DeviceEntry& service, StorageList& list) {
    // A device leaves whole when any of its disks goes (a JBOD's other disk with it).
    const auto removed = std::erase_if(list, [&](const std::shared_ptr<StorageDevice>& device) {
        if (!device) return false;
        const auto& disks = device->disks();
        return std::any_of(disks.begin(), disks.end(), [&](const auto& d) { return d && d->thisDevice() == service; });
    });
    if (removed > 0) post(kRemoveStorageDiskNotification);
}

std::shared_ptr<StorageDevice> DeviceWatcher::getSameDevice(const StorageDisk& disk, const StorageList& list) {
    for (const auto& device : list)
        if (device && device->isSameDevice(disk)) return device;
    return nullptr;
}

bool DeviceWatcher::removeDeviceAtSerial_Storage(const QString& serial) {
    const auto it = std::find_if(m_deviceList_Storage.begin(), m_deviceList_Storage.end(),
                                 [&](const auto& d) { return d && d->getDiskAtSerial(serial); });
    if (it == m_deviceList_Storage.end()) return false;
    m_deviceList_Storage.erase(it);
    return true;
}

void DeviceWatcher::moveNewOneJBODList(const std::shared_ptr<StorageDevice>& device) {
    // Held here: the caller's reference may be the list's own element, which erase destroys.
    const std::shared_ptr<StorageDevice> moving = device;
    // Only a listed device moves: one that is not (null, or moved already) would otherwise
    // sit in the waiting list twice and be announced as leaving twice.
    const auto it = std::find(m_deviceList_Storage.begin(), m_deviceList_Storage.end(), moving);
    if (!moving || it == m_deviceList_Storage.end()) return;
    m_deviceList_Storage.erase(it);
    m_newOneDiskJBODList.push_back(moving);
}

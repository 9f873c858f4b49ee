/*
 * Answers for a whole drive by asking the disks it holds: texts such as the series name come from
 * the first disk, while health and serial numbers combine all of them. Disks enter through the
 * constructor, addDisk() or setDisks(); setDisks() neither sorts nor sets back references, so its
 * caller supplies both. JBOD halves are matched through a shared ancestor in the device tree:
 * isSameDevice() compares the ancestors of two disks, and hasTwoDiskRegistry() counts the whole
 * media below one. smartValue() relies on that count for a lone JBOD disk and may therefore sleep.
 */
#include "model/storage/StorageDevice.h"

#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/UserClients.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

const QString kJbod = QStringLiteral("JBOD");

// The ancestor that holds both disks of a JBOD pair: the USB device when the disk is reached
// through the SMART pass-through driver (usb), the PCI function otherwise.
platform::DeviceEntry enclosureOf(const StorageDisk& disk, bool usb) {
    return usb ? disk.getIOUSBDevice() : disk.getIOPCIDevice();
}

bool hasPassThrough(const StorageDisk& disk) {
    return static_cast<bool>(disk.userClient());
}

void requireDisk(const std::shared_ptr<StorageDisk>& disk) {
    if (!disk) throw std::invalid_argument("StorageDevice: a null disk cannot be held");
}

} // namespace

StorageDevice::StorageDevice() = default;

StorageDevice::StorageDevice(std::shared_ptr<StorageDisk> disk) {
    requireDisk(disk);
    // The back reference is set before the move, because disk is empty afterwards.
    disk->setDevice(this);
    m_disks.push_back(std::move(disk));
}

StorageDevice::~StorageDevice() {
    for (const auto& disk : m_disks) {
        // A disk that now points to another device is left alone; clearing it here would wipe the
        // reference its new holder set.
        if (disk->device() == this) disk->setDevice(nullptr);
    }
}

void StorageDevice::addDisk(std::shared_ptr<StorageDisk> disk) {
    requireDisk(disk);
    disk->setDevice(this);
    // The sort runs on a copy that replaces m_disks at the end, so the list keeps its old content
    // if an allocation or a comparison throws.
    std::vector<std::shared_ptr<StorageDisk>> disks = m_disks;
    disks.push_back(std::move(disk));
    std::stable_sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) {
        // The comparison is case-sensitive, so "Z" goes before "a". A disk without listed volumes
        // has the name "" and goes first.
        return QString::compare(a->firstVolumeName(), b->firstVolumeName()) < 0;
    });
    m_disks = std::move(disks);
}

std::shared_ptr<StorageDisk> StorageDevice::disk1() const {
    return m_disks.empty() ? nullptr : m_disks[0];
}

std::shared_ptr<StorageDisk> StorageDevice::disk2() const {
    return m_disks.size() < 2 ? nullptr : m_disks[1];
}

void StorageDevice::setDisks(std::vector<std::shared_ptr<StorageDisk>> disks) {
    for (const auto& old : m_disks) {
        // Going from {A, B} to {B, C} clears A, keeps B and leaves C's reference as the caller set
        // it.
        const bool kept = std::find(disks.begin(), disks.end(), old) != disks.end();
        if (!kept && old->device() == this) old->setDevice(nullptr);
    }
    m_disks = std::move(disks);
}

bool StorageDevice::isSameDevice(const StorageDisk& disk) const {
    const auto first = disk1();
    // raidMode() is "-" for a disk that is not the RAID drive, so ordinary disks leave here
    // without a walk through the device tree.
    if (!first || disk.raidMode() != kJbod) return false;
    // The given disk's path chooses which ancestor both disks are asked for.
    const bool usb = hasPassThrough(disk);
    const platform::DeviceEntry mine = enclosureOf(*first, usb);
    const platform::DeviceEntry theirs = enclosureOf(disk, usb);
    // Two disks without such an ancestor share nothing.
    return mine && theirs && mine == theirs;
}

std::shared_ptr<StorageDisk> StorageDevice::getDiskAtSerial(const QString& serials) const {
    const QStringList pieces = serials.split(QLatin1Char('|'));
    for (const auto& disk : m_disks) {
        // Whole pieces are compared: in "M_12|M_3" a disk with the serial number "M_1" is not
        // found.
        if (pieces.contains(disk->serialNumber())) return disk;
        const QString second = disk->serialNumber2();
        if (!second.isNull() && pieces.contains(second)) return disk;
    }
    return nullptr;
}

QStringList StorageDevice::serialNumberArray() const {
    QStringList serials;
    for (const auto& disk : m_disks) {
        serials.append(disk->serialNumber());
        const QString second = disk->serialNumber2();
        if (!second.isNull()) serials.append(second);
    }
    return serials;
}

QString StorageDevice::serialNumbers() const {
    // Two disks "M_A" and "M_B" give "M_A|M_B", the form getDiskAtSerial() takes apart again.
    const QString joined = serialNumberArray().join(QLatin1Char('|'));
    // An empty identity is the empty text, not a null one.
    return joined.isNull() ? QStringLiteral("") : joined;
}

QString StorageDevice::seriesName() const {
    const auto first = disk1();
    return first ? first->seriesName() : QString();
}

QString StorageDevice::modelNameQTR() const {
    const auto first = disk1();
    return first ? first->modelNameQTR() : QString();
}

QString StorageDevice::raidMode() const {
    const auto first = disk1();
    return first ? first->raidMode() : QString();
}

bool StorageDevice::isVandrel() const {
    const auto first = disk1();
    return first && first->storageType() == 2;
}

std::int64_t StorageDevice::smartValue() const {
    // A JBOD half whose partner is gone is reported as bad rather than as healthy.
    if (m_disks.size() == 1 && m_disks[0]->raidMode() == kJbod && !hasTwoDiskRegistry()) return 0;
    if (m_disks.empty()) return -1;
    // Values of 80 and 35 give 35. A disk without a reading counts as -1 and so pulls the drive
    // down to -1.
    std::int64_t lowest = m_disks[0]->smartValue();
    for (const auto& disk : m_disks) lowest = std::min(lowest, disk->smartValue());
    return lowest;
}

// Without a disk the entry is null and counts 0 in every look, so false comes only after three
// pauses of 500 ms, 1.5 s in all.
bool StorageDevice::hasTwoDiskRegistry() const {
    const auto first = disk1();
    for (int attempt = 0; attempt < kRegistryAttempts; ++attempt) {
        const platform::DeviceEntry enclosure = first ? enclosureOf(*first, hasPassThrough(*first)) : platform::DeviceEntry();
        if (getIOMediaCount(enclosure) == 2) return true;
        platform::clock().sleepFor(kRegistryPause);
    }
    return false;
}

int StorageDevice::getIOMediaCount(const platform::DeviceEntry& entry) {
    if (!entry) return 0;
    const platform::DeviceTree& tree = platform::deviceTree();
    std::vector<platform::DeviceEntry> below;
    if (tree.descendants(entry, below) != platform::kReturnSuccess) return 0;
    // Partitions are "IOMedia" too, but their "Whole" is not true: two disks with three partitions
    // each count 2, not 8. A missing or non-boolean "Whole" counts as false.
    return static_cast<int>(std::count_if(below.begin(), below.end(), [&](const platform::DeviceEntry& e) {
        if (!tree.conformsTo(e, "IOMedia")) return false;
        const auto whole = tree.property(e, "Whole");
        return whole && whole->asBool().value_or(false);
    }));
}

void StorageDevice::Refresh() {
    for (const auto& disk : m_disks) disk->Refresh();
}

std::vector<StorageDevice::DiskOrVolume> StorageDevice::getDiskVolumeList() const {
    std::vector<DiskOrVolume> list;
    for (const auto& disk : m_disks) {
        list.emplace_back(disk);
        for (auto& volume : disk->volumeList()) list.emplace_back(std::move(volume));
    }
    return list;
}

std::shared_ptr<StorageDisk> StorageDevice::getDiskOf(const StorageVolume* volume) const {
    if (!volume) return nullptr;
    for (const auto& disk : m_disks) {
        const auto volumes = disk->volumeList();
        // The pointer is compared, not the path, so another object for the same partition does not
        // match.
        const bool holds = std::any_of(volumes.begin(), volumes.end(),
                                       [&](const auto& v) { return v.get() == volume; });
        if (holds) return disk;
    }
    return nullptr;
}

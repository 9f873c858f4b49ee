#pragma once
// One storage drive as the user sees it: one or two whole disks (StorageDisk) under one
// identity and one health value. An ordinary drive and the RAID drive in "RAID 0" or "RAID 1"
// show one disk; the RAID drive in "JBOD" shows two disks behind one USB or PCI device, which
// the device watcher joins into one object.
//
// The disks are kept sorted by their first volume name (ascending, plain string comparison).
// The device shares its disks; each disk's back reference (StorageDisk::device()) points here
// while the disk is held here and is cleared when the device lets it go or is destroyed (it
// never owns the device). So the device is neither copied nor moved.
//
// Main thread only. smartValue() and hasTwoDiskRegistry() may block for up to 1.5 s (three
// looks at the device tree, 500 ms apart, on the process clock).
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageVolume.h"

#include "platform/DeviceTree.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

class StorageDevice {
public:
    // One entry of the flat disk-and-volume list the format dialog shows.
    using DiskOrVolume = std::variant<std::shared_ptr<StorageDisk>, std::shared_ptr<StorageVolume>>;

    // Looks at the device tree for the JBOD partner: this many times, pausing this long after
    // each look that did not find two whole media.
    static constexpr int kRegistryAttempts = 3;
    static constexpr std::chrono::milliseconds kRegistryPause{500};

    // No disk; isDisplayedRewritingLife false.
    StorageDevice();
    // Holds disk, whose device becomes this one. A null disk is refused (std::invalid_argument).
    explicit StorageDevice(std::shared_ptr<StorageDisk> disk);
    // Clears the back reference of every disk still pointing here.
    ~StorageDevice();
    StorageDevice(const StorageDevice&) = delete;
    StorageDevice& operator=(const StorageDevice&) = delete;

    // Sets the disk's device to this one, then holds it in sort order (a disk whose first
    // volume name equals another's goes after it). A null disk is refused (std::invalid_argument).
    void addDisk(std::shared_ptr<StorageDisk> disk);

    // Null when there is no first (second) disk.
    std::shared_ptr<StorageDisk> disk1() const;
    std::shared_ptr<StorageDisk> disk2() const;

    const std::vector<std::shared_ptr<StorageDisk>>& disks() const { return m_disks; }
    // Replaces the list as given (no sorting, no back references set); the disks it drops that
    // point here have their back reference cleared.
    void setDisks(std::vector<std::shared_ptr<StorageDisk>> disks);

    // Whether the health warning for this drive was already shown (kept for the application).
    bool isDisplayedRewritingLife() const { return m_isDisplayedRewritingLife; }
    void setIsDisplayedRewritingLife(bool shown) { m_isDisplayedRewritingLife = shown; }

    // Whether disk is the other half of this device's JBOD pair: false without a first disk or
    // when disk's RAID mode is not "JBOD"; otherwise whether both disks have the same
    // "IOUSBDevice" ancestor (when disk has a SMART pass-through driver) or the same
    // "IOPCIDevice" ancestor (when it has none). A disk without that ancestor is never the same.
    bool isSameDevice(const StorageDisk& disk) const;

    // The first disk whose serialNumber() or (non-null) serialNumber2() is exactly one of the
    // "|"-separated pieces of serials; null when none.
    std::shared_ptr<StorageDisk> getDiskAtSerial(const QString& serials) const;
    // Per disk in order its serialNumber(), then its serialNumber2() when that is not null.
    QStringList serialNumberArray() const;
    // serialNumberArray() joined with "|": the drive's identity ("" without disks).
    QString serialNumbers() const;

    // The first disk's; a null text without disks.
    QString seriesName() const;
    QString modelNameQTR() const;
    QString raidMode() const;
    // Whether the first disk is the RAID drive (storage type 2).
    bool isVandrel() const;

    // The drive's health: 0 for a single "JBOD" disk whose partner the device tree does not
    // show (hasTwoDiskRegistry() false); otherwise the smallest smartValue() of the disks; -1
    // without disks.
    std::int64_t smartValue() const;
    // Whether the first disk's enclosure shows exactly two whole media: up to three looks below
    // its "IOUSBDevice" ancestor (with a SMART pass-through driver) or its "IOPCIDevice"
    // ancestor (without), pausing kRegistryPause on the process clock after each look that fails,
    // the last one included.
    bool hasTwoDiskRegistry() const;
    // The entries below entry (at any depth) that conform to "IOMedia" and whose "Whole"
    // property is the boolean true, in the process machine's device tree; 0 for a null entry or
    // when the tree cannot list its children.
    static int getIOMediaCount(const platform::DeviceEntry& entry);

    // Refreshes every disk in order (health value and volume information).
    void Refresh();
    // Each disk followed by its volumes, disk after disk.
    std::vector<DiskOrVolume> getDiskVolumeList() const;
    // The first disk whose volume list holds this very volume; null when none.
    std::shared_ptr<StorageDisk> getDiskOf(const StorageVolume* volume) const;

private:
    std::vector<std::shared_ptr<StorageDisk>> m_disks;
    bool m_isDisplayedRewritingLife = false;
};

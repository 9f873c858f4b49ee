#pragma once
// One whole disk of one of the maker's storage drives (a whole, writable, non-removable
// medium), as the device watcher and the storage drive object (StorageDevice) use it. The
// watcher creates one per accepted medium and keeps it when modelNameQTR() is not null and
// serialNumber() is not empty; a StorageDevice groups one or two of them.
//
// Ownership: whoever lists the disk shares it (std::shared_ptr). The disk's back reference to
// the device that holds it (device()) never owns that device: the device sets it when the disk
// joins and clears it when the disk leaves or the device is destroyed, so it is either the
// holding device or null, never a dangling pointer. Main thread only.
#include "model/StorageVolume.h"

#include "platform/DeviceTree.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class StorageDevice;

class StorageDisk {
public:
    StorageDisk() = default;
    virtual ~StorageDisk() = default;
    StorageDisk(const StorageDisk&) = delete;
    StorageDisk& operator=(const StorageDisk&) = delete;

    // The set-up the watcher gives a new disk by the way its drive is attached (0 USB, 1
    // FireWire, 2 Thunderbolt): device path, vendor and product identification, device
    // information, volumes, health value and volume information, in this order. FireWire waits
    // one second first. Thunderbolt is given the reader switch's vendor and model names (null
    // texts when the switch has none).
    virtual void setUSBDiskData() = 0;
    virtual void setFirewireDiskData() = 0;
    virtual void setThunderboltDiskDataWithVendorName(QString vendorName, QString productName) = 0;

    // The disk's whole-medium entry.
    virtual platform::DeviceEntry thisDevice() const = 0;
    // The SMART pass-through driver's entry found above the disk; null when there is none.
    virtual platform::DeviceEntry userClient() const = 0;
    // The disk's first ancestor conforming to "IOUSBDevice" / "IOPCIDevice"; null when none.
    virtual platform::DeviceEntry getIOUSBDevice() const = 0;
    virtual platform::DeviceEntry getIOPCIDevice() const = 0;

    // "<model>_<serial>" of the first readable member serial; "" when there is none.
    virtual QString serialNumber() const = 0;
    // The second member's "<model>_<serial>" on a two-member drive; a null text otherwise.
    virtual QString serialNumber2() const = 0;
    // "JBOD", "RAID 0" or "RAID 1" for the RAID drive that reported its mode; "-" otherwise.
    virtual QString raidMode() const = 0;
    // 1 an ordinary drive, 2 the RAID drive; 0 before the product is known.
    virtual int storageType() const = 0;
    virtual QString seriesName() const = 0;
    // The product's model name from the model-name table; a null text when it cannot be told.
    virtual QString modelNameQTR() const = 0;
    // Health: 100 good, 5 warning, 0 bad, -1 no data (for some models a raw attribute value).
    virtual std::int64_t smartValue() const = 0;
    // The disk's named, mounted partitions.
    virtual std::vector<std::shared_ptr<StorageVolume>> volumeList() const = 0;
    // Reads the health value and the volume information again.
    virtual void Refresh() = 0;
    // The smallest display name of the disk's volumes (plain string comparison); "" without
    // volumes.
    virtual QString firstVolumeName() const = 0;

    // The device that holds the disk; null when none does. Not owning.
    StorageDevice* device() const { return m_device; }
    void setDevice(StorageDevice* device) { m_device = device; }

private:
    StorageDevice* m_device = nullptr;
};

/*
 * Holds the storage side of DeviceWatcher, whose functions answer with neutral values: false, a
 * null pointer or an empty entry. None of them reads or changes the watcher's lists, and only the
 * Thunderbolt test writes anything, namely its two output texts.
 */
#include "model/DeviceWatcher.h"

// Placeholder bodies: the storage watch is filled in next.

bool DeviceWatcher::removeDeviceAtSerial_Storage(const QString&) { return false; }
void DeviceWatcher::moveNewOneJBODList(const std::shared_ptr<StorageDevice>&) {}
std::shared_ptr<StorageDevice> DeviceWatcher::getSameDevice(const StorageDisk&, const StorageList&) { return nullptr; }
bool DeviceWatcher::isTAVOVendorUSBDevice(const platform::DeviceEntry&) const { return false; }
bool DeviceWatcher::isTAVOVendorFireWireDevice(const platform::DeviceEntry&) const { return false; }
bool DeviceWatcher::isTAVOVendorThunderboltDevice(const platform::DeviceEntry&, QString& vendorName,
                                                  QString& productName) const {
    // Both outputs are reset before the refusal, so a caller that reuses its variables does not
    // keep names from an earlier device.
    vendorName = QString();
    productName = QString();
    return false;
}
// The empty entry tests as false, which is how a caller tells that there is no port.
platform::DeviceEntry DeviceWatcher::getIOThunderboltPort(const std::string&) const { return {}; }
void DeviceWatcher::storageTest(const platform::DeviceEntry&) {}
bool DeviceWatcher::AddDevice_Storage(const std::shared_ptr<StorageDisk>&) { return false; }
bool DeviceWatcher::addDeviceList_Storage(const std::shared_ptr<StorageDisk>&) { return false; }
void DeviceWatcher::RemoveDevice_Storage(const platform::DeviceEntry&) {}
void DeviceWatcher::RemoveNewJBODDevice(const platform::DeviceEntry&) {}
void DeviceWatcher::RemoveDevice_Storage(const platform::DeviceEntry&, StorageList&) {}

// PLACEHOLDER bodies: the storage disk's identification, health and volumes come next.
#include "model/StorageDisk.h"

#include <utility>

// A null entry gives a null pointer instead of a disk, so callers must test the result. Creating
// the disk only stores the entry; nothing is read from the device here.
std::shared_ptr<StorageDisk> StorageDisk::initWithService(const platform::DeviceEntry& media) {
    if (!media) return nullptr;
    return std::make_shared<StorageDisk>(media);
}

StorageDisk::StorageDisk(platform::DeviceEntry media) : m_thisDevice(std::move(media)) {}
StorageDisk::~StorageDisk() = default;

// The connection is kept as a number: 0 for USB, 1 for FireWire and 2 for Thunderbolt. Code that
// compares m_connectType depends on these values, so the three setters must stay in step with it.
void StorageDisk::setUSBDiskData() { m_connectType = 0; }
void StorageDisk::setFirewireDiskData() { m_connectType = 1; }
// Unlike the USB and FireWire setters, this one also receives the names, so the connection type
// and both identifications change together.
void StorageDisk::setThunderboltDiskDataWithVendorName(QString vendorName, QString productName) {
    m_connectType = 2;
    m_vendorID = std::move(vendorName);
    // The setter is used instead of assigning m_productID because it also derives m_storageType.
    setProductID(productName);
}
platform::DeviceEntry StorageDisk::getIOUSBDevice() const { return {}; }
platform::DeviceEntry StorageDisk::getIOPCIDevice() const { return {}; }
platform::DeviceEntry StorageDisk::getParentObject(const char*) const { return {}; }
platform::DeviceEntry StorageDisk::findDeviceWithUpTree(const platform::DeviceEntry&, const char*) { return {}; }
QString StorageDisk::serialNumber() const { return QString(QLatin1String("")); }
QString StorageDisk::serialNumber2() const { return {}; }
// An index starts at 0, so -1 cannot be mistaken for a position; callers must test for it before
// indexing.
int StorageDisk::firstSerialIndex() const { return -1; }
int StorageDisk::secondSerialIndex() const { return -1; }
QString StorageDisk::seriesName() const { return QString(QLatin1String("")); }
QString StorageDisk::firmwareName() const { return m_firmwareName; }
QString StorageDisk::modelNameQTR() const { return {}; }
// The dash is a text for display, not an empty value, so a test for emptiness does not catch it.
// GetFreeSize answers in the same way.
QString StorageDisk::raidMode() const { return QStringLiteral("-"); }
QString StorageDisk::getDisplayName() const { return {}; }
// The text is returned by value, so a later setDevicePath does not alter what a caller already
// holds.
QString StorageDisk::devicePath() const { return m_devicePath; }
QString StorageDisk::vendorID() const { return m_vendorID; }
QString StorageDisk::productID() const { return m_productID; }
QString StorageDisk::diskVendorName() const { return m_diskVendorName; }
QString StorageDisk::BSDName() const { return {}; }
void StorageDisk::setDevicePath(const QString& path) { m_devicePath = path; }
// Only stores the text; no other member is derived from the vendor, in contrast to the product.
void StorageDisk::setVendorID(const QString& vendor) { m_vendorID = vendor; }
void StorageDisk::setDiskVendorName(const QString& vendor) { m_diskVendorName = vendor; }
// Keeps m_storageType in step with m_productID, so the product should be changed only through
// here. The comparison is exact and case-sensitive: "QTR-RA" gives type 2, while "qtr-ra" or
// "QTR-RA2" gives type 1.
void StorageDisk::setProductID(const QString& product) {
    m_productID = product;
    m_storageType = product == QLatin1String("QTR-RA") ? 2 : 1;
}
void StorageDisk::setVolumeLabel(const QString& label) { m_volumeLabel = label; }
void StorageDisk::SetMountPath(const QString& path) { m_mountPath = path; }
StorageSmart::SmartRawValueDictionary StorageDisk::smartRawValues() const { return {}; }
StorageSmart::SmartRawValueDictionary StorageDisk::smartRawValues2() const { return {}; }
// Judged from the product identification alone, so the answer is meaningful only after
// setProductID and changes with it.
bool StorageDisk::IsSSD() const { return StorageSmart::IsSSD(m_productID); }
void StorageDisk::setSMARTValue() {}
// The result is signed so that -1 can stand apart from a value of zero or more.
std::int64_t StorageDisk::UsbSMARTValue() { return -1; }
std::int64_t StorageDisk::ThunderboltSMARTValue() { return -1; }
QString StorageDisk::FileSystem() const { return m_fileSystem; }
QString StorageDisk::GetFreeSize() const { return QStringLiteral("-"); }
QString StorageDisk::firstVolumeName() const { return QString(QLatin1String("")); }
void StorageDisk::Refresh() {}
void StorageDisk::setUSBVendorAndProductName() {}
void StorageDisk::setFirewireVendorAndProductName() {}
bool StorageDisk::readDeviceInfo() { return false; }
bool StorageDisk::readVandrelDiskInfo() { return false; }
void StorageDisk::readUSBInformation() {}
void StorageDisk::setVolumes() {}
// Empties only the list; the volume label, mount path and file system texts keep their values.
void StorageDisk::removeAllPartitionVolume() { m_VolumeList.clear(); }
void StorageDisk::acquireVolumeInformation() {}

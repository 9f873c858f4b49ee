#pragma once
// Stand-ins for the storage disk and volume: every answer is a field the test sets; Refresh()
// is counted. The device-tree entries are whatever the test built in its tree.
#include "model/StorageDisk.h"
#include "model/StorageVolume.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace storagetest {

class VolumeDouble final : public StorageVolume {
public:
    explicit VolumeDouble(QString name) : m_name(std::move(name)) {}
    QString getDisplayName() const override { return m_name; }

private:
    QString m_name;
};

class DiskDouble final : public StorageDisk {
public:
    platform::DeviceEntry thisDevice() const override { return media; }
    platform::DeviceEntry userClient() const override { return smartDriver; }
    platform::DeviceEntry getIOUSBDevice() const override { return usbDevice; }
    platform::DeviceEntry getIOPCIDevice() const override { return pciDevice; }
    QString serialNumber() const override { return serial; }
    QString serialNumber2() const override { return serial2; }
    QString raidMode() const override { return mode; }
    int storageType() const override { return type; }
    QString seriesName() const override { return series; }
    QString modelNameQTR() const override { return model; }
    std::int64_t smartValue() const override { return smart; }
    std::vector<std::shared_ptr<StorageVolume>> volumeList() const override { return volumes; }
    void Refresh() override { ++refreshes; }
    void setUSBDiskData() override { setUp.push_back(QStringLiteral("usb")); }
    void setFirewireDiskData() override { setUp.push_back(QStringLiteral("firewire")); }
    void setThunderboltDiskDataWithVendorName(QString vendorName, QString productName) override {
        setUp.push_back(QStringLiteral("thunderbolt %1 %2").arg(vendorName, productName));
    }
    QString firstVolumeName() const override { return firstVolume; }

    platform::DeviceEntry media, smartDriver, usbDevice, pciDevice;
    QString serial, serial2;  // serial2 null: a one-member drive
    QString mode = QStringLiteral("-");
    int type = 1;
    QString series, model;
    std::int64_t smart = 100;
    std::vector<std::shared_ptr<StorageVolume>> volumes;
    QString firstVolume;
    int refreshes = 0;
    std::vector<QString> setUp;  // the transport set-ups called, in order
};

// A disk with this serial and first volume name, otherwise the defaults.
inline std::shared_ptr<DiskDouble> disk(QString serial, QString firstVolume = {}) {
    auto d = std::make_shared<DiskDouble>();
    d->serial = std::move(serial);
    d->firstVolume = std::move(firstVolume);
    return d;
}

} // namespace storagetest

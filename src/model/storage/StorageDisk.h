#pragma once
// One whole disk of one of the maker's storage drives (a whole, writable, non-removable
// medium), as the device watcher, the storage drive object (StorageDevice) and the storage tab
// use it: transport, identification, serial numbers, model and firmware texts, the product's
// model name, RAID mode, SMART value and raw values, volumes, file system, mount path and free
// space. It also formats itself (execFormat).
//
// The watcher creates one per accepted medium (initWithService), calls one of the three
// transport set-ups, and keeps it when modelNameQTR() is not null and serialNumber() is not
// empty; a StorageDevice groups one or two of them.
//
// Ownership: whoever lists the disk shares it (std::shared_ptr). The disk holds its tree entries
// (handles). Its back reference to the device that holds it (device()) never owns that device:
// the device sets it when the disk joins and clears it when the disk leaves or the device is
// destroyed, so it is either the holding device or null, never a dangling pointer.
//
// Threads: identification and Refresh run on the main thread or a worker; their waits are bounded and
// wait on the process clock (platform::clock()) for the tree's notifications, never a bare
// sleep. The volume fields (list, unknown flag, file system, mount path, free size) are guarded:
// a volume read finished on a worker (readVolumes) is applied (applyVolumes) while another
// thread may be reading them. A format runs on a worker thread (StorageFormatControl.h tells its control and cancel).
// Every failure leaves the affected field empty (""
// for texts, "-" for file system and RAID mode, 0 for free size) and is logged; nothing is
// reported upward.
#include "model/storage/StorageFormatControl.h"
#include "model/smart/StorageSmart.h"
#include "model/storage/StorageVolume.h"

#include "platform/DeviceTree.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class StorageDevice;
struct VandrelTarget;

class StorageDisk : public StorageFormatControl {
public:
    // A disk of the whole-disk "IOMedia" entry media; null for a null entry. Looks upward for
    // the SMART pass-through driver's entry and, only when there is none, for the AHCI disk's
    // entry ("IOAHCIBlockStorageDevice"). Reads nothing from the drive yet.
    static std::shared_ptr<StorageDisk> initWithService(const platform::DeviceEntry& media);
    explicit StorageDisk(platform::DeviceEntry media);
    virtual ~StorageDisk();
    StorageDisk(const StorageDisk&) = delete;
    StorageDisk& operator=(const StorageDisk&) = delete;

    // --- Set-up by transport (the watcher calls exactly one) ---------------------------------
    // Each: device path, vendor and product identification, device information, volumes,
    // health value and volume information, in this order. FireWire waits one second first.
    // Thunderbolt is given the reader switch's vendor and model names (null texts when none).
    void setUSBDiskData();
    void setFirewireDiskData();
    void setThunderboltDiskDataWithVendorName(QString vendorName, QString productName);

    // --- Tree ------------------------------------------------------------------------------
    platform::DeviceEntry thisDevice() const { return m_thisDevice; }
    // The SMART pass-through driver's entry found above the disk; null when there is none.
    platform::DeviceEntry userClient() const { return m_userClient; }
    // The AHCI disk's entry above the disk (looked up only without a pass-through driver).
    platform::DeviceEntry thunderboltClient() const { return m_thunderboltClient; }
    // The disk's first ancestor conforming to "IOUSBDevice" / "IOPCIDevice"; null when none.
    platform::DeviceEntry getIOUSBDevice() const;
    platform::DeviceEntry getIOPCIDevice() const;
    platform::DeviceEntry getParentObject(const char* className) const;
    // entry itself when its registry name is name, else the same search from its parent; null
    // when none (or the name cannot be read).
    static platform::DeviceEntry findDeviceWithUpTree(const platform::DeviceEntry& entry, const char* name);

    // --- Identity --------------------------------------------------------------------------
    // "<model>_<serial>" of the first readable member serial; "" when there is none.
    QString serialNumber() const;
    // The second member's "<model>_<serial>" on a two-member drive; a null text otherwise.
    QString serialNumber2() const;
    int firstSerialIndex() const;
    int secondSerialIndex() const;
    // "" without a product; the localised "ST0-1" (ordinary drive) or "ST0-2" (RAID drive).
    QString seriesName() const;
    QString modelName() const { return m_modelName; }
    QString firmwareName() const;
    // The product's model name from the model-name table ("QTRmodelName"); "Unknown" past its
    // sizes; a null text when it cannot be told.
    QString modelNameQTR() const;
    // "JBOD", "RAID 0" or "RAID 1" for the RAID drive that reported its mode; "-" otherwise.
    QString raidMode() const;
    // 1 an ordinary drive, 2 the RAID drive ("QTR-RA"); 0 before the product is known.
    int storageType() const { return m_storageType; }
    // 0 USB, 1 FireWire, 2 Thunderbolt.
    int deviceConnectType() const { return m_connectType; }
    // "<vendor> <product> Media".
    QString getDisplayName() const;
    QString devicePath() const;
    QString vendorID() const;
    QString productID() const;
    QString diskVendorName() const;
    // The whole disk's node name; asked up to three times 0.5 s apart; a null text when none.
    QString BSDName() const;

    void setDevicePath(const QString& path);
    void setVendorID(const QString& vendor);
    void setDiskVendorName(const QString& vendor);
    // Also sets the storage type: 2 for exactly "QTR-RA", else 1.
    void setProductID(const QString& product);
    void setVolumeLabel(const QString& label);
    QString volumeLabel() const { return m_volumeLabel; }
    void SetMountPath(const QString& path);

    // --- Health ----------------------------------------------------------------------------
    // 100 good, 5 warning, 0 bad, -1 no data (for the direct-attribute models a raw value).
    std::int64_t smartValue() const { return m_smartValue; }
    // The raw-value dictionary of the first / second readable member; empty when none.
    StorageSmart::SmartRawValueDictionary smartRawValues() const;
    StorageSmart::SmartRawValueDictionary smartRawValues2() const;
    bool IsSSD() const;
    void setSMARTValue();
    std::int64_t UsbSMARTValue();
    std::int64_t ThunderboltSMARTValue();

    // --- Volumes ---------------------------------------------------------------------------
    // The disk's named, mounted partitions.
    std::vector<std::shared_ptr<StorageVolume>> volumeList() const {
        std::lock_guard<std::mutex> lock(m_volumeMutex);
        return m_VolumeList;
    }
    bool HasUnkownVolume() const {
        std::lock_guard<std::mutex> lock(m_volumeMutex);
        return m_hasUnknown;
    }
    void setHasUnkownVolume(bool unknown) {
        std::lock_guard<std::mutex> lock(m_volumeMutex);
        m_hasUnknown = unknown;
    }
    // The file system of the disk's one volume; "-" when unknown.
    QString FileSystem() const;
    QString mountPath() const {
        std::lock_guard<std::mutex> lock(m_volumeMutex);
        return m_mountPath;
    }
    // "-", "%0.1lf GB" below 999,950,000,000 bytes, else "%0.1lf TB".
    QString GetFreeSize() const;
    std::uint64_t freeBytes() const {
        std::lock_guard<std::mutex> lock(m_volumeMutex);
        return m_freeSize;
    }
    // The smallest of the names the disk's volumes were listed under (plain string comparison);
    // "" without volumes. Asks the system nothing (the main thread sorts a drive's disks by it).
    QString firstVolumeName() const;
    // Whether the volumes are not all known yet: a partition without a name or mount, or a
    // listed volume whose file system was not found.
    bool volumeNotKnownYet() const;

    // While one lives, disks read on its thread look at their volumes once instead of waiting
    // for a partition's name, a volume's name, its mount and its free size: the device watcher
    // builds its disks so and reads their volumes behind (readVolumes); the storage tab's
    // selection read does the same. What is not there yet reads as not there ("-", 0).
    class VolumeWaitSkipped {
    public:
        VolumeWaitSkipped();
        ~VolumeWaitSkipped();
        VolumeWaitSkipped(const VolumeWaitSkipped&) = delete;
        VolumeWaitSkipped& operator=(const VolumeWaitSkipped&) = delete;

    private:
        bool m_previous;
    };

    // The volume scan and the volume information in two halves, for a worker: the read of the
    // disk whose whole-disk entry is media and whose device path is diskDevicePath (a look every
    // half second until every partition is named and mounted and the one volume's file system
    // and free space are read, at most 27 s; stopping, when given and raised, ends it within a
    // pause with nothing read), and its application to the disk.
    struct VolumeReading {
        bool done = false;  // false: nothing read, the disk is left as it is
        std::vector<std::shared_ptr<StorageVolume>> volumes;
        bool hasUnknown = false;
        QString fileSystem = QStringLiteral("-");
        std::optional<QString> mountPath;  // set when a file system was found
        std::uint64_t freeSize = 0;
    };
    static VolumeReading readVolumes(const platform::DeviceEntry& media, const QString& diskDevicePath,
                                     const std::atomic<bool>* stopping = nullptr);
    void applyVolumes(const VolumeReading& reading);

    // Reads the health value and the volume information again.
    void Refresh();
    // After a format: the device path and the volume list read again from the device tree (the
    // partitions the format wrote), the unknown-volume flag as this scan finds it. Waits as the
    // volume scan does: call it on a worker.
    void rereadDevicePathAndVolumes();

    // --- Format (control: StorageFormatControl) ---------------------------------------------
    // Erases the whole disk and writes a new file system of type; one result reaches the
    // delegate (StorageFormatDelegate::FormatDidFinished). Runs on the caller's (worker) thread.
    void execFormat(StorageFormatType type, bool isFull);

    // --- Device ----------------------------------------------------------------------------
    // The device that holds the disk; null when none does. Not owning.
    StorageDevice* device() const { return m_device; }
    void setDevice(StorageDevice* device) { m_device = device; }

private:
    void setDevicePathFromEntry();
    // What the RAID drive's operations need of the disk; how the bridge takes ATA commands.
    VandrelTarget vandrelTarget() const;
    StorageSmart::SmartTransport smartTransport() const;
    void setUSBVendorAndProductName();
    void setFirewireVendorAndProductName();
    bool readDeviceInfo();
    bool readVandrelDiskInfo();
    void readUSBInformation();
    void setVolumes();
    void removeAllPartitionVolume();
    void acquireVolumeInformation();
    struct VolumeScan {
        std::vector<std::shared_ptr<StorageVolume>> volumes;
        bool hasUnknown = false;
    };
    struct VolumeFigures {
        QString fileSystem = QStringLiteral("-");
        std::optional<QString> mountPath;
        std::uint64_t freeSize = 0;
    };
    // wait false: one look at each (see VolumeWaitSkipped).
    static VolumeScan scanVolumes(const platform::DeviceEntry& media, const QString& diskDevicePath, bool wait,
                                  const std::atomic<bool>* stopping);
    static VolumeFigures readVolumeFigures(const platform::DeviceEntry& media,
                                           const std::vector<std::shared_ptr<StorageVolume>>& volumes, bool wait,
                                           const std::atomic<bool>* stopping);
    void applyFigures(const VolumeFigures& figures);

    // --- Fields (the order the storage tab's record reads them) ---
    int m_storageType = 0;
    platform::DeviceEntry m_thisDevice;
    platform::DeviceEntry m_userClient;
    platform::DeviceEntry m_thunderboltClient;
    QString m_modelName;
    QString m_firmwareName;
    std::int64_t m_smartValue = -1;
    QString m_raidMode;
    QString m_fileSystem = QStringLiteral("-");
    std::uint64_t m_freeSize = 0;
    QString m_mountPath;
    QString m_devicePath;
    QString m_vendorID;
    QString m_productID;
    QString m_diskVendorName;
    std::vector<std::shared_ptr<StorageVolume>> m_VolumeList;
    QString m_volumeLabel;
    QStringList m_serialNumbers;
    std::array<StorageSmart::SmartRawValueDictionary, 2> m_smartRawValueDictionaries;
    StorageDevice* m_device = nullptr;  // not owning
    int m_connectType = 0;
    bool m_hasUnknown = false;
    // Guards m_VolumeList, m_hasUnknown, m_fileSystem, m_mountPath and m_freeSize.
    mutable std::mutex m_volumeMutex;
};

#pragma once
// One partition of a storage disk: the disk's volume scan makes one per named, mounted
// partition, and the storage tab lists them for a volume format. A volume is known by its
// object (the lists compare objects, not names).
//
// Threads: the accessors belong to the main thread. A format runs on a worker thread
// (StorageFormatControl.h tells its control and cancel).
#include "model/storage/StorageFormatControl.h"

#include "platform/DeviceTree.h"

#include <QString>

#include <cstdint>
#include <memory>

class StorageVolume : public StorageFormatControl {
public:
    // A volume of the partition's "IOMedia" entry (held); a null entry makes a volume with no
    // entry, whose partition ID is 0.
    explicit StorageVolume(platform::DeviceEntry volume = {});
    static std::shared_ptr<StorageVolume> initWithVolume(const platform::DeviceEntry& volume);
    virtual ~StorageVolume() = default;
    StorageVolume(const StorageVolume&) = delete;
    StorageVolume& operator=(const StorageVolume&) = delete;

    // The volume's name (Func_Class::VolumeNameOfBSDPath of the device path), asked again once a
    // second on the process clock while there is none, at most 11 more times; "" after that.
    // It may wait: for the volume scan's worker, never for the main thread (listedName).
    virtual QString getDisplayName() const;
    // The name the volume scan found for the volume (the scan lists only named volumes); kept
    // as it was, so the main thread names a listed volume without asking the system again,
    // also after the volume lost its name (unmounted, gone, relabelled empty). "" when no scan
    // set one.
    QString listedName() const { return orEmpty(m_listedName); }
    void setListedName(const QString& name) { m_listedName = name; }
    // The entry's "Partition ID" (the system's partition number); 0 without entry or property.
    std::int64_t getPartitionID() const;

    platform::DeviceEntry volume() const { return m_thisVolume; }
    // Text accessors answer "" rather than a null text.
    QString volumeLabel() const { return orEmpty(m_volumeLabel); }
    void setVolumeLabel(const QString& label) { m_volumeLabel = label; }
    QString devicePath() const { return orEmpty(m_devicePath); }
    void setDevicePath(const QString& path) { m_devicePath = path; }
    QString diskDevicePath() const { return orEmpty(m_diskDevicePath); }
    void setDiskDevicePath(const QString& path) { m_diskDevicePath = path; }
    // First LBA and LBA count; kept for the caller, not filled by the volume scan.
    std::uint32_t startLBA() const { return m_startLBA; }
    void setStartLBA(std::uint32_t lba) { m_startLBA = lba; }
    std::uint32_t totalLBA() const { return m_totalLBA; }
    void setTotalLBA(std::uint32_t count) { m_totalLBA = count; }
    bool mountable() const { return m_mountable; }
    void setMountable(bool mountable) { m_mountable = mountable; }

    // Erases this partition and writes a new file system of type; one result reaches the
    // delegate. Runs on the caller's (worker) thread.
    void execFormat(StorageFormatType type, bool isFull);

private:
    static QString orEmpty(const QString& s) { return s.isNull() ? QString(QLatin1String("")) : s; }

    platform::DeviceEntry m_thisVolume;
    QString m_listedName;
    QString m_volumeLabel;
    QString m_devicePath;
    std::uint32_t m_startLBA = 0;
    std::uint32_t m_totalLBA = 0;
    QString m_diskDevicePath;
    bool m_mountable = false;
};

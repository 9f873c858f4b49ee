#pragma once
// The common base of every object that stands for one card (WqMedia) or one card reader
// (WqAdaptor) found in the device tree: the two tree entries that identify it, the identity
// texts the programs show, the card's geometry record, a few status flags, the remaining-life
// rule, and the lock-and-cancel protocol under which a format or firmware update runs.
//
// Threads: a format or update runs synchronously on a worker thread, holding m_lockObject for
// its whole length (beginOperation) and clearing the cancel flag when it starts, unless a cancel
// came after it was entered (OperationLock.h); it polls IsCanceled() between its steps. Cancel()
// may be called from any thread: it sets the flag, then takes and releases m_lockObject, so it
// returns only once a running operation has ended (at once when none runs). Every other member
// is for the main thread.
//
// Texts never set read "" (empty QString), never a null text, except BSDName() of a card or
// reader that has none (a null QString).
#include "model/base/OperationLock.h"
#include "model/cards/DeviceAbstractDelegate.h"

#include "platform/DeviceTree.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The card's geometry, filled by the transport's readSystemInformation and by the format code.
struct MEDIA_SYSTEM_INFO {
    std::int32_t MediaType = 0;          // FAT32 layout: 0 aligned to erase blocks (every format sets 0)
    std::uint32_t EraseBlockSize = 0;    // sectors per erase block
    std::uint64_t TotalCapacity = 0;     // card size in erase blocks
    std::uint32_t PageGroupSize = 0;     // sectors per page group
    std::uint32_t SectorSize = 0;        // bytes per sector
    std::uint64_t SectorCount = 0;       // sectors on the card: EraseBlockSize * TotalCapacity
    std::uint32_t ClusterSize = 0;       // sectors per cluster (16 for every format)
    std::uint32_t MaxPageGroupCluster = 0;  // max(ClusterSize, PageGroupSize)
    std::uint64_t freeSize = 0;          // free bytes of the mounted volume
    std::uint16_t reservedSector = 0;    // sectors ahead of the first FAT (set by the writers)
};

class DeviceAbstract {
public:
    // service: the device entry (controller, driver-extension service, reader nub or reader);
    // media: the card's medium entry (for readers, the reader's SCSI nub). Either may be null.
    DeviceAbstract(platform::DeviceEntry service, platform::DeviceEntry media);
    virtual ~DeviceAbstract();
    DeviceAbstract(const DeviceAbstract&) = delete;
    DeviceAbstract& operator=(const DeviceAbstract&) = delete;

    const platform::DeviceEntry& GetService() const { return m_thisDevice; }
    const platform::DeviceEntry& GetMedia() const { return m_thisMedia; }

    bool IsActivate() const { return false; }
    // Re-reads the object's state; nothing in the base.
    virtual void Refresh() {}

    bool IsExtensionLoaded() const { return m_isLoadExtension; }
    bool IsMediaInserted() const { return m_isLoadKivMemory; }
    bool IsWriteProtected() const { return m_isWriteProtected; }

    QString Name() const;
    QString serialNumber() const;
    QString modelName() const;
    QString seriesName() const;
    QString capacity() const;
    QString FileSystem() const;
    QString mountPath() const;
    void SetName(const QString& name);
    // A null text clears the mount path.
    void SetMountPath(const QString& path);

    // The disk's kernel name ("sdb"): "" in the base; cards and readers answer their disk's,
    // a null text when they have none.
    virtual QString BSDName();
    // The node the object's raw I/O and pass-through commands go to: "/dev/<BSDName>" (Linux
    // has no separate raw node; the block node is opened with raw semantics); "" without a
    // BSD name.
    QString rawDeviceFilePath();

    // "%0.1lf GB" of freeSize / 1e9.
    QString GetFreeSize() const;
    MEDIA_SYSTEM_INFO GetMediaInfo() const { return m_mediaSysInfo; }
    // Remaining life in percent: 0 when the alternative rate is 95 or more or the expire bit is
    // set; else with u = life counter & 0x7FFF, 0 when u > 100, else 100 - u.
    int lifecycleStatus() const;

    // See the header comment.
    void Cancel();
    bool IsCanceled() const { return m_isCancel.load(); }
    // Formats and updates entered and still waiting for the lock.
    std::size_t operationsStarting() const;

    // Not owned; null: nobody listens. Set before the operation starts.
    void SetDelegate(DeviceAbstractDelegate* delegate) { m_delegate.store(delegate); }
    DeviceAbstractDelegate* delegate() const { return m_delegate.load(); }

    // Whether the card file system's support is valid; YES in the base.
    virtual bool isValidUDFDriver() { return true; }

    // Depth-first search in the service plane from root for an entry named exactly name
    // (root included); null when none. A name or child-iterator read that fails is logged
    // ("IORegistryEntryGetName() error = 0x%08x\n", "IORegistryEntryGetChildEntry() error =
    // 0x%08x\n") and answers null.
    platform::DeviceEntry findDeviceWithTree(const platform::DeviceEntry& root, const QString& name) const;

    // Mounts the whole disk of BSDName() (default time-out). NO without a BSD name.
    bool mountMyDisk();
    // Mounts the whole disk named bsd ("sdb"; default time-out). NO for an empty name.
    static bool mountWholeDisk(const QString& bsd);
    // Unmounts the whole disk: one session with a 1 s time-out, at most 30 attempts 100 ms
    // apart, stopping (NO) as soon as the disk is no longer there. NO without a BSD name.
    bool unmountMyDisk();

protected:
    // The whole-operation lock of a format or update (see the header comment).
    std::recursive_mutex& lockObject() { return m_lockObject; }
    // A format's or update's start and its hold on lockObject(), for its whole length.
    OperationLock beginOperation() { return OperationLock(m_monitor, m_lockObject, m_isCancel, m_cancelState); }
    // Clears the cancel flag (an operation that takes no lock).
    void clearCancel() { m_isCancel.store(false); }

    platform::DeviceEntry m_thisDevice;
    platform::DeviceEntry m_thisMedia;
    QString m_name;
    QString m_serialNumber;
    QString m_deviceName;
    QString m_modelName;
    QString m_seriesName;
    std::int32_t m_lifeTimeStatus = 0;
    QString m_capacity;
    QString m_fileSystem;
    MEDIA_SYSTEM_INFO m_mediaSysInfo;
    QString m_mountPath;
    bool m_isLoadExtension = false;
    bool m_isLoadKivMemory = false;
    bool m_isWriteProtected = false;
    std::uint8_t m_alternativeRate = 0;
    std::uint8_t m_expireBit = 0;

private:
    std::atomic<DeviceAbstractDelegate*> m_delegate{nullptr};
    std::recursive_mutex m_lockObject;
    mutable std::mutex m_monitor;  // the object's own monitor: the cancel flag's changes, m_cancelState
    std::atomic<bool> m_isCancel{false};
    CancelState m_cancelState;
};

#pragma once
// A volume: a removable, ejectable, writable "IOMedia" entry that is not whole (a partition of a
// medium). Described through a disk-arbitration session of its own.
#include "drive/MSDiskArbitration.h"
#include "drive/MSIOObject.h"

#include <cstdint>
#include <memory>
#include <string>

namespace HXB {

struct VolumeInfo {
    std::int64_t partitionSize = 0;  // bytes
    std::int64_t blockSize = 0;      // bytes
    std::uint64_t totalBytes = 0;    // of the mounted file system; 0 when not mounted
    std::uint64_t freeBytes = 0;     // available to an unprivileged user; 0 when not mounted
    std::string deviceFilePath;
    std::string rawDeviceFilePath;
    std::string mountedPath;         // empty when not mounted
    std::string volumeLabel;
};

// File-system type codes of GetFilesystemType.
enum : int {
    kMSFilesystemUnknown = 0,
    kMSFilesystemFAT32 = 1,
    kMSFilesystemExFAT = 2,
    kMSFilesystemHFS = 4,
};

class MSVolumeImpl : public MSIOObject {
public:
    // No entry-kind test: any entry with a partition's description makes a volume. Raises
    // HXB::IncorrectDeviceException when no disk can be made or its description is incomplete,
    // HXB::IOServiceException when the entry's path cannot be read.
    explicit MSVolumeImpl(const platform::DeviceEntry& entry);
    ~MSVolumeImpl() override;

    static bool IsVolumeEntry(const platform::DeviceEntry& entry);
    static bool IsVolumeEntry(const char* registryPath);

    // One of the kMSFilesystem codes, from the partition type and the volume kind.
    virtual int GetFilesystemType();
    virtual std::uint64_t GetTotalBytes();
    virtual std::uint64_t GetFreeBytes();
    // The mount path is not passed on: the system chooses where the volume is mounted.
    virtual bool Mount(const char* mountPath);
    virtual bool Mount(const MSURL& url);
    virtual bool Unmount(bool force);
    // Up to four unmount attempts, each waiting at most timeoutSeconds, with a pause of an
    // eighth of the time-out after each failed one; stops early when the disk is gone.
    virtual bool Unmount(double timeoutSeconds, bool force);
    virtual bool RenameLabel(const char* label);
    virtual bool LockExclusive();
    virtual bool UnlockExclusive();

    // False without a description, volume kind, sizes or name; a volume that is not mounted
    // answers true with an empty mounted path and zero byte counts.
    bool GetVolumeInfo(VolumeInfo& info);
    const char* GetDeviceFilePath() const;
    const char* GetRawDeviceFilePath() const;
    // The current label; empty when there is none.
    const char* GetVolumeLabel();
    std::int64_t GetPartitionSize() const;
    std::int64_t GetBlockSize() const;
    // The path of the first medium above the volume; null when there is none.
    const char* GetMediaPath();
    // Where the volume is mounted now: empty when it is not, null when the path cannot be
    // handed over.
    const char* GetMountedPath();
    bool IsMounted();

private:
    struct FSVolumeInfo {
        std::uint64_t totalBytes = 0;
        std::uint64_t freeBytes = 0;
    };

    bool Initialize();
    static bool GetFSVolumeInfo(const char* mountedPath, FSVolumeInfo& out);

    std::string m_deviceFilePath;
    std::string m_rawDeviceFilePath;
    std::int64_t m_partitionSize = 0;
    std::int64_t m_blockSize = 0;
    std::string m_volumeLabel;
    std::string m_mountedPath;
    std::string m_mediaPath;
    std::unique_ptr<MSDiskArbitration> m_session;
    std::optional<platform::Disk> m_disk;
};

class MSVolume : public MSIOObject {
public:
    // A volume whose implementation cannot be made is invalid; an unreadable path raises
    // HXB::IOServiceException.
    explicit MSVolume(const platform::DeviceEntry& entry);
    ~MSVolume() override;

    bool IsValid() const override;

    static bool IsVolumeEntry(const platform::DeviceEntry& entry);
    static bool IsVolumeEntry(const char* registryPath);

    virtual const char* GetMountedPath();
    virtual int GetFilesystemType();
    virtual std::uint64_t GetTotalBytes();
    virtual std::uint64_t GetFreeBytes();
    virtual bool Mount(const char* mountPath);
    virtual bool Mount(const MSURL& url);
    virtual bool Unmount(bool force);
    virtual bool Unmount(double timeoutSeconds, bool force);
    virtual bool RenameLabel(const char* label);
    virtual bool LockExclusive();
    virtual bool UnlockExclusive();

    bool GetVolumeInfo(VolumeInfo& info);
    const char* GetDeviceFilePath() const;
    const char* GetRawDeviceFilePath() const;
    const char* GetVolumeLabel();
    std::int64_t GetPartitionSize() const;
    std::int64_t GetBlockSize() const;
    const char* GetMediaPath();
    bool IsMounted();

private:
    std::unique_ptr<MSVolumeImpl> m_impl;
};

}  // namespace HXB

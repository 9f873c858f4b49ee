#pragma once
// A medium: a whole, removable, ejectable, writable "IOMedia" entry that is not optical (a card
// in a reader, a removable disk). Described and handled through a disk-arbitration session of
// its own.
#include "drive/MSDiskArbitration.h"
#include "drive/MSIOObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace HXB {

struct MediaInfo {
    std::int64_t wholeSize = 0;  // bytes
    std::int64_t blockSize = 0;  // bytes
    std::string vendorName;
    std::string productName;
    std::string mediaName;
    std::string deviceFilePath;
    std::string rawDeviceFilePath;
};

class MSMediaImpl : public MSIOObject {
public:
    // Raises HXB::IncorrectDeviceException when the entry is no medium, no disk can be made for
    // it or its description is incomplete; HXB::IOServiceException when its path cannot be read.
    explicit MSMediaImpl(const platform::DeviceEntry& entry);
    ~MSMediaImpl() override;

    static bool IsMediaEntry(const platform::DeviceEntry& entry);
    static bool IsMediaEntry(const char* registryPath);

    virtual MediaInfo GetMediaInfo() const;
    virtual bool Mount();
    virtual bool Unmount(bool force);
    // Up to four unmount attempts, each waiting at most timeoutSeconds, with a pause of an
    // eighth of the time-out after each failed one; stops early when the disk is gone. The
    // session's time-out is the same afterwards.
    virtual bool Unmount(double timeoutSeconds, bool force);
    // On success the medium is invalid from then on.
    virtual bool Eject();
    virtual bool LockExclusive();
    virtual bool UnlockExclusive();

    const char* GetVendorName() const;
    const char* GetProductName() const;
    const char* GetMediaName() const;
    const char* GetDeviceFilePath() const;
    // Linux has no raw (uncached) nodes: this is the block node itself ("/dev/sdb"); callers
    // that need the page cache bypassed open it for direct I/O.
    const char* GetRawDeviceFilePath() const;
    std::int64_t GetWholeSize() const;
    std::int64_t GetBlockSize() const;
    // The path of the first drive above the medium; null when there is none. Re-read each call.
    const char* GetDrivePath();
    // Paths of the volumes below the medium in iteration order; empty when the tree cannot be
    // walked.
    std::vector<std::string> GetVolumePaths();
    bool HasVolume();

protected:
    bool Initialize();
    MSDiskArbitration& Session() const { return *m_session; }
    const std::optional<platform::Disk>& Disk() const { return m_disk; }

private:
    std::string m_vendorName = "Unknown";
    std::string m_productName = "Unknown";
    std::string m_mediaName = "Unknown";
    std::string m_deviceFilePath;
    std::string m_rawDeviceFilePath;
    std::int64_t m_wholeSize = 0;
    std::int64_t m_blockSize = 0;
    std::string m_drivePath;
    std::unique_ptr<MSDiskArbitration> m_session;
    std::optional<platform::Disk> m_disk;
};

class MSMedia : public MSIOObject {
public:
    // A medium whose implementation cannot be made is invalid; an unreadable path raises
    // HXB::IOServiceException.
    explicit MSMedia(const platform::DeviceEntry& entry);
    ~MSMedia() override;

    bool IsValid() const override;

    static bool IsMediaEntry(const platform::DeviceEntry& entry);
    static bool IsMediaEntry(const char* registryPath);

    virtual MediaInfo GetMediaInfo() const;
    virtual bool Mount();
    virtual bool Unmount(bool force);
    virtual bool Unmount(double timeoutSeconds, bool force);
    virtual bool Eject();
    virtual bool LockExclusive();
    virtual bool UnlockExclusive();

    const char* GetVendorName() const;
    const char* GetProductName() const;
    const char* GetMediaName() const;
    const char* GetDeviceFilePath() const;
    const char* GetRawDeviceFilePath() const;
    std::int64_t GetWholeSize() const;
    std::int64_t GetBlockSize() const;
    const char* GetDrivePath();
    std::vector<std::string> GetVolumePaths();
    bool HasVolume();

protected:
    // For kinds of media with an implementation of their own (a subclass of MSMediaImpl):
    // makeImpl builds it; when it raises, the medium is invalid.
    using ImplMaker = std::function<std::unique_ptr<MSMediaImpl>(const platform::DeviceEntry&)>;
    MSMedia(const platform::DeviceEntry& entry, const ImplMaker& makeImpl);
    MSMediaImpl* Impl() const { return m_impl.get(); }

private:
    std::unique_ptr<MSMediaImpl> m_impl;
};

}  // namespace HXB

#pragma once
// A storage drive: the device-tree entry named "IOBlockStorageServices" that a disk device
// publishes, present with or without a medium.
#include "drive/MSIOObject.h"

#include <memory>
#include <string>

namespace HXB {

class MSDriveImpl : public MSIOObject {
public:
    // Raises HXB::IOServiceException when the entry's path, name or "Device Characteristics"
    // cannot be read, HXB::IncorrectDeviceException when the entry is no drive.
    explicit MSDriveImpl(const platform::DeviceEntry& entry);
    ~MSDriveImpl() override;

    static bool IsDriveEntry(const platform::DeviceEntry& entry);
    static bool IsDriveEntry(const char* registryPath);

    const char* GetVendorName() const;
    const char* GetProductName() const;
    // Vendor name, a blank, product name.
    const char* GetDriveName() const;
    // The path of the first medium below the drive (in iteration order); null when there is
    // none or the tree cannot be walked. Re-read on every call.
    const char* GetMediaPath();
    bool HasMedia();

private:
    std::string m_vendorName = "Unknown";
    std::string m_productName = "Unknown";
    std::string m_driveName;
    std::string m_mediaPath;
};

class MSDrive : public MSIOObject {
public:
    // A drive whose implementation cannot be made is invalid; an unreadable path raises
    // HXB::IOServiceException.
    explicit MSDrive(const platform::DeviceEntry& entry);
    ~MSDrive() override;

    bool IsValid() const override;

    static bool IsDriveEntry(const platform::DeviceEntry& entry);
    static bool IsDriveEntry(const char* registryPath);

    const char* GetVendorName() const;
    const char* GetProductName() const;
    const char* GetDriveName() const;
    const char* GetMediaPath();
    bool HasMedia();

private:
    std::unique_ptr<MSDriveImpl> m_impl;
};

}  // namespace HXB

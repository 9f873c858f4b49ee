#pragma once
// Makes the drive layer's registry objects: for one entry, for a registry path, for every
// present entry of a kind, or by walking from one object to its drive, medium or volumes.
// Every object returned is new and owned by the caller; null (or an empty list) when none can
// be made.
#include "drive/MSDrive.h"
#include "drive/MSHxbMedia.h"
#include "drive/MSIOObject.h"
#include "drive/MSMedia.h"
#include "drive/MSVolume.h"

#include <memory>
#include <vector>

namespace HXB {

class MSIOObjectFactory {
public:
    MSIOObjectFactory() = delete;

    // A drive, else a medium, else a volume, by the kind's entry test; null for any other entry.
    static std::unique_ptr<MSIOObject> CreateIOObjectInstance(const platform::DeviceEntry& entry);
    static std::unique_ptr<MSIOObject> CreateIOObjectInstance(const char* registryPath);

    // The entry and path forms raise HXB::IOServiceException when the drive entry's path cannot
    // be read; any other failure gives null.
    static std::unique_ptr<MSDrive> CreateDriveInstance(const platform::DeviceEntry& entry);
    static std::unique_ptr<MSDrive> CreateDriveInstance(const char* registryPath);
    static std::unique_ptr<MSDrive> CreateDriveInstance(MSMedia& media);
    // Every drive there is; empty when the registry cannot be searched.
    static std::vector<std::unique_ptr<MSDrive>> CreateDriveInstance();

    // The single-entry forms make a medium of any entry the medium accepts.
    static std::unique_ptr<MSMedia> CreateMediaInstance(const platform::DeviceEntry& entry);
    static std::unique_ptr<MSMedia> CreateMediaInstance(const char* registryPath);
    static std::unique_ptr<MSMedia> CreateMediaInstance(MSDrive& drive);
    static std::unique_ptr<MSMedia> CreateMediaInstance(MSVolume& volume);
    static std::vector<std::unique_ptr<MSMedia>> CreateMediaInstance();

    // HXB media. Every form probes the medium it makes (MSHxbMediaImpl.h), which unmounts it.
    // The volume form gives null unless the volume's medium passes IsHxbMediaEntry first (one
    // probe more); the drive form tests nothing first. The list holds every removable medium
    // that passes IsHxbMediaEntry.
    static std::unique_ptr<MSHxbMedia> CreateHxbMediaInstance(const platform::DeviceEntry& entry);
    static std::unique_ptr<MSHxbMedia> CreateHxbMediaInstance(const char* registryPath);
    static std::unique_ptr<MSHxbMedia> CreateHxbMediaInstance(MSDrive& drive);
    static std::unique_ptr<MSHxbMedia> CreateHxbMediaInstance(MSVolume& volume);
    static std::vector<std::unique_ptr<MSHxbMedia>> CreateHxbMediaInstance();

    // The single-entry forms test no kind: any entry with a partition's description makes a
    // volume. The list forms take only the entries that pass IsVolumeEntry.
    static std::unique_ptr<MSVolume> CreateVolumeInstance(const platform::DeviceEntry& entry);
    static std::unique_ptr<MSVolume> CreateVolumeInstance(const char* registryPath);
    static std::vector<std::unique_ptr<MSVolume>> CreateVolumeInstance();
    // The volumes below a medium.
    static std::vector<std::unique_ptr<MSVolume>> CreateVolumeInstance(MSMedia& media);
};

}  // namespace HXB

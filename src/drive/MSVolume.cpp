/*
 * Describes one partition through disk arbitration and mounts, unmounts, renames and locks it.
 * MSVolumeImpl reads sizes and device paths once during construction, while label, mount state and
 * file-system figures are asked for again on each call. It keeps one session with its disk for
 * descriptions, renaming and locking; mounts and unmounts go by registry entry through short-lived
 * sessions. MSVolume is the outer object, which forwards to an implementation that may be absent.
 */
#include "drive/MSVolume.h"

#include "drive/IncorrectDeviceException.h"
#include "drive/MSMedia.h"
#include "drive/MSRegistry.h"
#include "platform/DiskArbitration.h"

#include <sys/statvfs.h>

namespace HXB {

MSVolumeImpl::MSVolumeImpl(const platform::DeviceEntry& entry) : MSIOObject(entry) {
    // The session and the disk go with the members when a step below raises.
    m_session = std::make_unique<MSDiskArbitration>();
    m_disk = m_session->CreateDiskRef(entry);
    if (!m_disk) {
        throw IncorrectDeviceException("Could not create DADiskRef", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    if (!Initialize()) throw IncorrectDeviceException("", __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

// Members are destroyed in reverse order of declaration, so m_disk goes before the m_session that
// created it. Keep that order when adding members.
MSVolumeImpl::~MSVolumeImpl() = default;

bool MSVolumeImpl::IsVolumeEntry(const platform::DeviceEntry& entry) { return IsRemovableMediaEntry(entry, false); }

bool MSVolumeImpl::IsVolumeEntry(const char* registryPath) { return IsVolumeEntry(RegistryEntryFromPath(registryPath)); }

// Fills the fields that stay fixed for the object's life. False makes the constructor raise, so no
// volume exists with only some of them set.
bool MSVolumeImpl::Initialize() {
    std::optional<platform::DiskDescription> d = m_session->GetDiskDescription(*m_disk);
    // A description that does not say whether the medium is whole is refused just like one that
    // says it is.
    if (!d || !d->mediaWhole || *d->mediaWhole) return false;
    if (!d->mediaSize || !d->mediaBlockSize) return false;
    m_partitionSize = *d->mediaSize;
    m_blockSize = *d->mediaBlockSize;
    std::optional<std::string> bsdName = d->bsdName ? ConvertedText(*d->bsdName) : std::nullopt;
    if (!bsdName) return false;
    m_deviceFilePath = DeviceFilePath(*bsdName);
    m_rawDeviceFilePath = RawDeviceFilePath(*bsdName);
    return true;
}

// Works from a fresh description, not from the fields Initialize stored. The output is filled step
// by step, so after false it can hold a mixture: without a BSD name, for instance, sizes and label
// are already new while the device paths are still the caller's. Use info only after true.
bool MSVolumeImpl::GetVolumeInfo(VolumeInfo& info) {
    std::optional<platform::DiskDescription> d = m_session->GetDiskDescription(*m_disk);
    if (!d || !d->mediaWhole || *d->mediaWhole) return false;
    info.mountedPath.clear();
    info.totalBytes = 0;
    info.freeBytes = 0;
    if (!d->mediaSize || !d->mediaBlockSize) return false;
    info.partitionSize = *d->mediaSize;
    info.blockSize = *d->mediaBlockSize;
    info.volumeLabel.clear();
    if (d->volumeName) info.volumeLabel = ConvertedText(*d->volumeName).value_or("");
    std::optional<std::string> bsdName = d->bsdName ? ConvertedText(*d->bsdName) : std::nullopt;
    if (!bsdName) return false;
    info.deviceFilePath = DeviceFilePath(*bsdName);
    info.rawDeviceFilePath = RawDeviceFilePath(*bsdName);
    // The kind itself is not handed out; its presence is merely a condition for success.
    if (!d->volumeKind) return false;
    if (d->volumePath) {
        std::optional<std::string> mounted = ConvertedText(*d->volumePath);
        if (!mounted) return false;
        info.mountedPath = *mounted;
        FSVolumeInfo fs;
        // A failed query does not fail the call: the path is reported and both byte counts keep
        // the zeros set above.
        if (GetFSVolumeInfo(info.mountedPath.c_str(), fs)) {
            info.totalBytes = fs.totalBytes;
            info.freeBytes = fs.freeBytes;
        }
    }
    return true;
}

// The text lives in m_volumeLabel, so the pointer holds only until the next call on this object or
// its destruction. A label that cannot be converted reads as empty, the same as no label.
const char* MSVolumeImpl::GetVolumeLabel() {
    m_volumeLabel.clear();
    std::optional<platform::DiskDescription> d = m_session->GetDiskDescription(*m_disk);
    if (d && d->volumeName) m_volumeLabel = ConvertedText(*d->volumeName).value_or("");
    return m_volumeLabel.c_str();
}

// A missing description counts as not mounted and gives an empty text; null is kept for a path
// that exists but cannot be converted. The result points into m_mountedPath, which each call
// clears first.
const char* MSVolumeImpl::GetMountedPath() {
    m_mountedPath.clear();
    std::optional<platform::DiskDescription> d = m_session->GetDiskDescription(*m_disk);
    if (!d || !d->volumePath) return m_mountedPath.c_str();
    std::optional<std::string> mounted = ConvertedText(*d->volumePath);
    if (!mounted) return nullptr;
    m_mountedPath = *mounted;
    return m_mountedPath.c_str();
}

// Asks through GetMountedPath and so rewrites m_mountedPath: a pointer obtained earlier from that
// method must not be used after this call. The size getters below do the same.
bool MSVolumeImpl::IsMounted() {
    const char* path = GetMountedPath();
    return path && *path;
}

int MSVolumeImpl::GetFilesystemType() {
    std::optional<platform::DiskDescription> d = m_session->GetDiskDescription(*m_disk);
    if (!d || !d->mediaContent || !d->volumeKind) return kMSFilesystemUnknown;
    return FilesystemTypeOf(*d->mediaContent, *d->volumeKind);
}

// Refuses null and empty paths, so callers can pass GetMountedPath's result straight in. On
// failure out is left untouched.
bool MSVolumeImpl::GetFSVolumeInfo(const char* mountedPath, FSVolumeInfo& out) {
    if (!mountedPath || !*mountedPath) return false;
    struct statvfs st {};
    if (::statvfs(mountedPath, &st) != 0) return false;
    // Block counts are in units of f_frsize. The cast makes the product 64 bits wide whatever the
    // count's type: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, more than 32 bits can
    // hold.
    out.totalBytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    // What an unprivileged user may still write, not the blocks reserved for the superuser.
    out.freeBytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

// Zero stands for a volume that is not mounted as well as for a failed query; the caller cannot
// tell them apart here.
std::uint64_t MSVolumeImpl::GetTotalBytes() {
    FSVolumeInfo fs;
    return GetFSVolumeInfo(GetMountedPath(), fs) ? fs.totalBytes : 0;
}

std::uint64_t MSVolumeImpl::GetFreeBytes() {
    FSVolumeInfo fs;
    return GetFSVolumeInfo(GetMountedPath(), fs) ? fs.freeBytes : 0;
}

bool MSVolumeImpl::Mount(const char* /*mountPath*/) {
    MSDiskArbitration session;
    return session.Mount(GetRegistryEntry(), nullptr, platform::kDiskMountOptionDefault);
}

bool MSVolumeImpl::Mount(const MSURL& url) {
    MSDiskArbitration session;
    return session.Mount(GetRegistryEntry(), url, platform::kDiskMountOptionDefault);
}

bool MSVolumeImpl::Unmount(bool force) {
    MSDiskArbitration session;
    return session.Unmount(GetRegistryEntry(),
                           force ? platform::kDiskUnmountOptionForce : platform::kDiskUnmountOptionDefault);
}

// The time-out applies to each attempt, not to the whole call. With 8 seconds, an attempt may wait
// 8 and the pause after a failed one is 1, so the call can last several times the value given.
bool MSVolumeImpl::Unmount(double timeoutSeconds, bool force) {
    const std::uint32_t options = force ? platform::kDiskUnmountOptionForce : platform::kDiskUnmountOptionDefault;
    return RepeatUnmount(
        timeoutSeconds,
        [&] {
            // Every attempt gets its own session, so the time-out set on it does not carry over to
            // m_session.
            MSDiskArbitration session;
            session.SetTimeout(timeoutSeconds);
            return session.Unmount(GetRegistryEntry(), options);
        },
        [&] { return !m_session->IsValid(*m_disk); });
}

bool MSVolumeImpl::RenameLabel(const char* label) { return m_session->RenameLabel(*m_disk, label, 0); }

// Locking and unlocking both use this object's m_session and m_disk, so release the lock through
// the same volume object that took it.
bool MSVolumeImpl::LockExclusive() { return m_session->LockExclusive(*m_disk, 0); }

bool MSVolumeImpl::UnlockExclusive() { return m_session->UnlockExclusive(*m_disk); }

// Both path strings are written only during construction, so these pointers stay good for as long
// as the object lives.
const char* MSVolumeImpl::GetDeviceFilePath() const { return m_deviceFilePath.c_str(); }
const char* MSVolumeImpl::GetRawDeviceFilePath() const { return m_rawDeviceFilePath.c_str(); }
std::int64_t MSVolumeImpl::GetPartitionSize() const { return m_partitionSize; }
std::int64_t MSVolumeImpl::GetBlockSize() const { return m_blockSize; }

// Searches upwards from this entry for one that IsMediaEntry accepts; m_mediaPath is the storage
// handed to the search for the path.
const char* MSVolumeImpl::GetMediaPath() {
    return FindRelatedPath(GetRegistryEntry(), Related::Up, &MSMediaImpl::IsMediaEntry, m_mediaPath);
}

// The base is built outside MakeImplementation, so an unreadable path still raises to the caller.
// Only the making of the implementation is wrapped, and its failure leaves m_impl empty.
MSVolume::MSVolume(const platform::DeviceEntry& entry)
    : MSIOObject(entry), m_impl(MakeImplementation([&] { return std::make_unique<MSVolumeImpl>(entry); })) {}

MSVolume::~MSVolume() = default;

// The m_impl test must come before the call through it, since a volume without an implementation
// is a permitted state.
bool MSVolume::IsValid() const { return MSIOObject::IsValid() && m_impl && m_impl->IsValid(); }

bool MSVolume::IsVolumeEntry(const platform::DeviceEntry& entry) { return MSVolumeImpl::IsVolumeEntry(entry); }
bool MSVolume::IsVolumeEntry(const char* registryPath) { return MSVolumeImpl::IsVolumeEntry(registryPath); }

// An object whose implementation could not be made (the factory never hands one out, but one
// can be made directly) answers as an empty one instead of reaching the missing implementation.
const char* MSVolume::GetMountedPath() { return m_impl ? m_impl->GetMountedPath() : ""; }
// The 0 is kMSFilesystemUnknown.
int MSVolume::GetFilesystemType() { return m_impl ? m_impl->GetFilesystemType() : 0; }
std::uint64_t MSVolume::GetTotalBytes() { return m_impl ? m_impl->GetTotalBytes() : 0; }
std::uint64_t MSVolume::GetFreeBytes() { return m_impl ? m_impl->GetFreeBytes() : 0; }
bool MSVolume::Mount(const char* mountPath) { return m_impl ? m_impl->Mount(mountPath) : false; }
bool MSVolume::Mount(const MSURL& url) { return m_impl ? m_impl->Mount(url) : false; }
bool MSVolume::Unmount(bool force) { return m_impl ? m_impl->Unmount(force) : false; }
bool MSVolume::Unmount(double timeoutSeconds, bool force) { return m_impl ? m_impl->Unmount(timeoutSeconds, force) : false; }
bool MSVolume::RenameLabel(const char* label) { return m_impl ? m_impl->RenameLabel(label) : false; }
bool MSVolume::LockExclusive() { return m_impl ? m_impl->LockExclusive() : false; }
bool MSVolume::UnlockExclusive() { return m_impl ? m_impl->UnlockExclusive() : false; }

bool MSVolume::GetVolumeInfo(VolumeInfo& info) { return m_impl ? m_impl->GetVolumeInfo(info) : false; }
const char* MSVolume::GetDeviceFilePath() const { return m_impl ? m_impl->GetDeviceFilePath() : ""; }
const char* MSVolume::GetRawDeviceFilePath() const { return m_impl ? m_impl->GetRawDeviceFilePath() : ""; }
const char* MSVolume::GetVolumeLabel() { return m_impl ? m_impl->GetVolumeLabel() : ""; }
std::int64_t MSVolume::GetPartitionSize() const { return m_impl ? m_impl->GetPartitionSize() : 0; }
std::int64_t MSVolume::GetBlockSize() const { return m_impl ? m_impl->GetBlockSize() : 0; }
// Null, not an empty text, because null already means that no medium was found.
const char* MSVolume::GetMediaPath() { return m_impl ? m_impl->GetMediaPath() : nullptr; }
bool MSVolume::IsMounted() { return m_impl ? m_impl->IsMounted() : false; }

}  // namespace HXB

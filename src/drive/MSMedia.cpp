/*
 * Describes and controls one whole removable medium, split into a worker (MSMediaImpl) and the
 * object callers hold (MSMedia). The worker checks the registry entry, opens its own
 * disk-arbitration session, makes a disk reference and copies the disk's description into members
 * once, so the plain getters never go back to the session. Mounting, unmounting, ejecting and
 * locking pass that disk to that session. Drive and volume paths are instead looked up in the
 * registry on every call. MSMedia forwards to the worker and gives neutral answers when it has
 * none.
 */
#include "drive/MSMedia.h"

#include "drive/MSDrive.h"
#include "drive/IOServiceException.h"
#include "drive/IncorrectDeviceException.h"
#include "drive/MSRegistry.h"
#include "drive/MSVolume.h"
#include "platform/DiskArbitration.h"

namespace HXB {

MSMediaImpl::MSMediaImpl(const platform::DeviceEntry& entry) : MSIOObject(entry) {
    if (!IsMediaEntry(entry)) {
        throw IncorrectDeviceException("The entry is not Media", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    // The session and the disk go with the members when a step below raises.
    m_session = std::make_unique<MSDiskArbitration>();
    // The session must exist before the disk, and both before Initialize(), which dereferences
    // them unchecked.
    m_disk = m_session->CreateDiskRef(entry);
    if (!m_disk) {
        throw IncorrectDeviceException("Could not create DADiskRef", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    if (!Initialize()) {
        throw IncorrectDeviceException("Initialize() returned false", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
}

MSMediaImpl::~MSMediaImpl() = default;

bool MSMediaImpl::IsMediaEntry(const platform::DeviceEntry& entry) { return IsRemovableMediaEntry(entry, true); }

bool MSMediaImpl::IsMediaEntry(const char* registryPath) { return IsMediaEntry(RegistryEntryFromPath(registryPath)); }

// Texts that are missing fall back to "Unknown", but a missing device name, size or block size
// fails the whole object, since the paths and sizes have no usable default.
bool MSMediaImpl::Initialize() {
    std::optional<platform::DiskDescription> d = m_session->GetDiskDescription(*m_disk);
    // Refuses three cases: no description, a description without the whole-disk flag, and a flag
    // that is false, as for a partition.
    if (!d || !d->mediaWhole || !*d->mediaWhole) return false;
    auto textOr = [](const std::optional<std::string>& v) {
        return v ? ConvertedText(*v).value_or("Unknown") : std::string("Unknown");
    };
    m_vendorName = textOr(d->deviceVendor);
    m_productName = textOr(d->deviceModel);
    m_mediaName = textOr(d->mediaName);
    std::optional<std::string> bsdName = d->bsdName ? ConvertedText(*d->bsdName) : std::nullopt;
    if (!bsdName) return false;
    // A device name of "sdb" gives "/dev/sdb" for both paths.
    m_deviceFilePath = DeviceFilePath(*bsdName);
    m_rawDeviceFilePath = RawDeviceFilePath(*bsdName);
    if (!d->mediaSize) return false;
    m_wholeSize = *d->mediaSize;
    if (!d->mediaBlockSize) return false;
    m_blockSize = *d->mediaBlockSize;
    return true;
}

MediaInfo MSMediaImpl::GetMediaInfo() const {
    return MediaInfo{m_wholeSize,   m_blockSize,      m_vendorName,       m_productName,
                     m_mediaName,   m_deviceFilePath, m_rawDeviceFilePath};
}

bool MSMediaImpl::Mount() { return m_session->Mount(*m_disk, nullptr, platform::kDiskMountOptionWhole); }

bool MSMediaImpl::Unmount(bool force) {
    std::uint32_t options = platform::kDiskUnmountOptionWhole;
    if (force) options |= platform::kDiskUnmountOptionForce;
    return m_session->Unmount(*m_disk, options, true);
}

// The session's time-out bounds each single attempt, so it is changed for the loop and then put
// back. With 8 seconds, a disk that stays present and attempts that all run out, the call takes
// about 4 x 8 + 4 x 1 = 36 seconds. The attempt goes through the virtual one-argument Unmount, so
// a subclass's override is used here too.
bool MSMediaImpl::Unmount(double timeoutSeconds, bool force) {
    const double saved = m_session->GetTimeout();
    m_session->SetTimeout(timeoutSeconds);
    bool done = RepeatUnmount(
        timeoutSeconds, [&] { return Unmount(force); }, [&] { return !m_session->IsValid(*m_disk); });
    m_session->SetTimeout(saved);
    return done;
}

bool MSMediaImpl::Eject() {
    if (!m_session->Eject(*m_disk, 0)) return false;
    // Only a successful eject invalidates; after a failed one the object can still be used.
    // MSMedia::IsValid() asks this object as well, so the wrapper turns invalid without being
    // told.
    Invalidate();
    return true;
}

bool MSMediaImpl::LockExclusive() { return m_session->LockExclusive(*m_disk, 0); }

bool MSMediaImpl::UnlockExclusive() { return m_session->UnlockExclusive(*m_disk); }

// These pointers refer to the object's own strings: they must not outlive it, and a caller that
// needs the text longer has to copy it.
const char* MSMediaImpl::GetVendorName() const { return m_vendorName.c_str(); }
const char* MSMediaImpl::GetProductName() const { return m_productName.c_str(); }
const char* MSMediaImpl::GetMediaName() const { return m_mediaName.c_str(); }
const char* MSMediaImpl::GetDeviceFilePath() const { return m_deviceFilePath.c_str(); }
const char* MSMediaImpl::GetRawDeviceFilePath() const { return m_rawDeviceFilePath.c_str(); }
std::int64_t MSMediaImpl::GetWholeSize() const { return m_wholeSize; }
std::int64_t MSMediaImpl::GetBlockSize() const { return m_blockSize; }

const char* MSMediaImpl::GetDrivePath() {
    // The answer points into m_drivePath, which the next call clears and refills, so an earlier
    // result must not be kept across calls.
    return FindRelatedPath(GetRegistryEntry(), Related::Up, &MSDriveImpl::IsDriveEntry, m_drivePath);
}

std::vector<std::string> MSMediaImpl::GetVolumePaths() {
    std::vector<std::string> paths;
    try {
        for (const platform::DeviceEntry& e : RegistryDescendants(GetRegistryEntry())) {
            if (MSVolumeImpl::IsVolumeEntry(e)) paths.push_back(RegistryEntryPath(e));
        }
    } catch (const IOServiceException&) {
        // One unreadable path discards those already collected, so a caller gets the complete list
        // or an empty one, never a part.
        paths.clear();
    }
    return paths;
}

// Walks the whole subtree on each call, and answers false also when the walk fails.
bool MSMediaImpl::HasVolume() { return !GetVolumePaths().empty(); }

MSMedia::MSMedia(const platform::DeviceEntry& entry)
    : MSMedia(entry, [](const platform::DeviceEntry& e) { return std::make_unique<MSMediaImpl>(e); }) {}

// The base is built outside MakeImplementation, so an exception from it reaches the caller,
// whereas one raised by makeImpl leaves m_impl empty.
MSMedia::MSMedia(const platform::DeviceEntry& entry, const ImplMaker& makeImpl)
    : MSIOObject(entry), m_impl(MakeImplementation([&] { return makeImpl(entry); })) {}

MSMedia::~MSMedia() = default;

// Both halves count: the wrapper's own entry and the worker, which becomes invalid on its own
// after an eject.
bool MSMedia::IsValid() const { return MSIOObject::IsValid() && m_impl && m_impl->IsValid(); }

bool MSMedia::IsMediaEntry(const platform::DeviceEntry& entry) { return MSMediaImpl::IsMediaEntry(entry); }
bool MSMedia::IsMediaEntry(const char* registryPath) { return MSMediaImpl::IsMediaEntry(registryPath); }

// An object whose implementation could not be made (the factory never hands one out, but one
// can be made directly) answers as an empty one instead of reaching the missing implementation.
MediaInfo MSMedia::GetMediaInfo() const { return m_impl ? m_impl->GetMediaInfo() : MediaInfo{}; }
bool MSMedia::Mount() { return m_impl ? m_impl->Mount() : false; }
bool MSMedia::Unmount(bool force) { return m_impl ? m_impl->Unmount(force) : false; }
bool MSMedia::Unmount(double timeoutSeconds, bool force) { return m_impl ? m_impl->Unmount(timeoutSeconds, force) : false; }
bool MSMedia::Eject() { return m_impl ? m_impl->Eject() : false; }
bool MSMedia::LockExclusive() { return m_impl ? m_impl->LockExclusive() : false; }
bool MSMedia::UnlockExclusive() { return m_impl ? m_impl->UnlockExclusive() : false; }

const char* MSMedia::GetVendorName() const { return m_impl ? m_impl->GetVendorName() : ""; }
const char* MSMedia::GetProductName() const { return m_impl ? m_impl->GetProductName() : ""; }
const char* MSMedia::GetMediaName() const { return m_impl ? m_impl->GetMediaName() : ""; }
const char* MSMedia::GetDeviceFilePath() const { return m_impl ? m_impl->GetDeviceFilePath() : ""; }
const char* MSMedia::GetRawDeviceFilePath() const { return m_impl ? m_impl->GetRawDeviceFilePath() : ""; }
std::int64_t MSMedia::GetWholeSize() const { return m_impl ? m_impl->GetWholeSize() : 0; }
std::int64_t MSMedia::GetBlockSize() const { return m_impl ? m_impl->GetBlockSize() : 0; }
// Null rather than "", the same answer the worker gives when no drive is found above the medium.
const char* MSMedia::GetDrivePath() { return m_impl ? m_impl->GetDrivePath() : nullptr; }
std::vector<std::string> MSMedia::GetVolumePaths() { return m_impl ? m_impl->GetVolumePaths() : std::vector<std::string>{}; }
bool MSMedia::HasVolume() { return m_impl ? m_impl->HasVolume() : false; }

}  // namespace HXB

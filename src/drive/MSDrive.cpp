/*
 * Reads a drive's vendor and product names from its device-tree entry once, at construction, and
 * searches for its medium anew on each request. MSDriveImpl does this work and throws when the
 * entry does not fit. MSDrive wraps it and forwards each query, with a fallback for when there is
 * no implementation.
 */
#include "drive/MSDrive.h"

#include "drive/IOServiceException.h"
#include "drive/IncorrectDeviceException.h"
#include "drive/MSMedia.h"
#include "drive/MSRegistry.h"

namespace HXB {

namespace {

constexpr char kDriveEntryName[] = "IOBlockStorageServices";

// A text of the characteristics dictionary, "Unknown" when absent or not a convertible text.
std::string CharacteristicsText(const platform::PropertyDict& dict, const char* key) {
    auto it = dict.find(key);
    // The null test must come before the dereference below, since a value of another type has no
    // string.
    if (it == dict.end() || !it->second.asString()) return "Unknown";
    return ConvertedText(*it->second.asString()).value_or("Unknown");
}

}  // namespace

MSDriveImpl::MSDriveImpl(const platform::DeviceEntry& entry) : MSIOObject(entry) {
    platform::DeviceTree& tree = Registry();
    std::string name;
    int rc = tree.name(entry, name);
    if (rc != platform::kReturnSuccess) {
        throw IOServiceException("IORegistryEntryGetName() failed", rc, __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    // Checked before the characteristics are read, so that an entry of another kind raises
    // IncorrectDeviceException and not the IOServiceException for a missing dictionary.
    if (name != kDriveEntryName) {
        throw IncorrectDeviceException("The entry is not Drive", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    std::optional<platform::PropertyValue> characteristics = tree.property(entry, "Device Characteristics");
    // The pointer is obtained from characteristics, which must stay alive until both names are
    // copied.
    const platform::PropertyDict* dict = characteristics ? characteristics->asDictionary() : nullptr;
    if (!dict) {
        throw IOServiceException("IORegistryEntryCreateCFProperty() returned null", __FILE__, __PRETTY_FUNCTION__,
                                 __LINE__);
    }
    m_vendorName = CharacteristicsText(*dict, "Vendor Name");
    m_productName = CharacteristicsText(*dict, "Product Name");
    // A missing vendor with product "Disk" gives "Unknown Disk".
    m_driveName = m_vendorName + " " + m_productName;
}

MSDriveImpl::~MSDriveImpl() = default;

bool MSDriveImpl::IsDriveEntry(const platform::DeviceEntry& entry) {
    std::string name;
    // Unlike the constructor, an unreadable name answers false here and does not throw.
    return entry && Registry().name(entry, name) == platform::kReturnSuccess && name == kDriveEntryName;
}

bool MSDriveImpl::IsDriveEntry(const char* registryPath) { return IsDriveEntry(RegistryEntryFromPath(registryPath)); }

// The names are set only in the constructor, so these pointers hold for the object's lifetime.
const char* MSDriveImpl::GetVendorName() const { return m_vendorName.c_str(); }
const char* MSDriveImpl::GetProductName() const { return m_productName.c_str(); }
const char* MSDriveImpl::GetDriveName() const { return m_driveName.c_str(); }

const char* MSDriveImpl::GetMediaPath() {
    // The search shares m_mediaPath between calls, HasMedia's included, so callers should copy the
    // path before asking again.
    return FindRelatedPath(GetRegistryEntry(), Related::Down, &MSMediaImpl::IsMediaEntry, m_mediaPath);
}

bool MSDriveImpl::HasMedia() { return GetMediaPath() != nullptr; }

MSDrive::MSDrive(const platform::DeviceEntry& entry)
    : MSIOObject(entry), m_impl(MakeImplementation([&] { return std::make_unique<MSDriveImpl>(entry); })) {}

MSDrive::~MSDrive() = default;

bool MSDrive::IsValid() const { return MSIOObject::IsValid() && m_impl && m_impl->IsValid(); }

bool MSDrive::IsDriveEntry(const platform::DeviceEntry& entry) { return MSDriveImpl::IsDriveEntry(entry); }
bool MSDrive::IsDriveEntry(const char* registryPath) { return MSDriveImpl::IsDriveEntry(registryPath); }

// An object whose implementation could not be made (the factory never hands one out, but one
// can be made directly) answers as an empty one instead of reaching the missing implementation.
const char* MSDrive::GetVendorName() const { return m_impl ? m_impl->GetVendorName() : ""; }
const char* MSDrive::GetProductName() const { return m_impl ? m_impl->GetProductName() : ""; }
const char* MSDrive::GetDriveName() const { return m_impl ? m_impl->GetDriveName() : ""; }
const char* MSDrive::GetMediaPath() { return m_impl ? m_impl->GetMediaPath() : nullptr; }
bool MSDrive::HasMedia() { return m_impl ? m_impl->HasMedia() : false; }

}  // namespace HXB

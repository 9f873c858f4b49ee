/*
 * Turns registry entries into drive, media and volume objects that the caller owns, giving null or
 * an empty list for what cannot be used. Each kind has a basic form taking one entry, which goes
 * through MakeValid. The path forms look up the entry and call that form; others start from a
 * related object's path or descendants. List forms collect entries, filter them with a test and
 * call the same basic form.
 */
#include "drive/MSIOObjectFactory.h"

#include "drive/IOServiceException.h"
#include "drive/IncorrectDeviceException.h"
#include "drive/MSRegistry.h"

namespace HXB {

namespace {

// The object when it could be made and is valid, else null. Construction failures of the
// classes in Catch are swallowed; any other exception reaches the caller.
template <typename Object, typename Catch>
std::unique_ptr<Object> MakeValid(const platform::DeviceEntry& entry) {
    std::unique_ptr<Object> object;
    try {
        object = std::make_unique<Object>(entry);
    } catch (const Catch&) {
        return nullptr;
    }
    // Making the object may succeed although its implementation did not: MakeImplementation
    // swallows that failure and only clears the validity flag. Without this check callers would
    // get an unusable object.
    if (!object->IsValid()) return nullptr;
    return object;
}

// Builds the objects of a list from entries, taking those that pass test. An HXB::MSException
// ends the list empty; any other exception passes on. Objects already made go either way.
template <typename Object>
std::vector<std::unique_ptr<Object>> CollectInstances(const std::vector<platform::DeviceEntry>& entries,
                                                      bool (*test)(const platform::DeviceEntry&),
                                                      std::unique_ptr<Object> (*make)(const platform::DeviceEntry&)) {
    std::vector<std::unique_ptr<Object>> out;
    try {
        for (const platform::DeviceEntry& e : entries) {
            // An entry that fails the test or yields null is left out and the rest go on.
            if (!test(e)) continue;
            if (std::unique_ptr<Object> object = make(e)) out.push_back(std::move(object));
        }
    } catch (const MSException&) {
        // Partial results are dropped: when the third entry raises an MSException, the two objects
        // already made are destroyed.
        out.clear();
    }
    return out;
}

std::vector<platform::DeviceEntry> MatchingEntries(const platform::EntryMatch& match) {
    std::vector<platform::DeviceEntry> entries;
    int rc = Registry().matching(match, entries);
    if (rc != platform::kReturnSuccess) {
        // ListOf turns this exception into an empty list, so its callers cannot tell a failed
        // query from one without matches.
        throw IOServiceException("IOServiceGetMatchingServices() failed", rc, __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    return entries;
}

platform::EntryMatch RemovableMediaMatch(bool whole) {
    platform::EntryMatch m = platform::EntryMatch::byClass("IOMedia");
    // Whole true finds whole disks, false the partitions on them; the other three conditions are
    // the same for both.
    m.properties = {{"Whole", whole}, {"Ejectable", true}, {"Removable", true}, {"Writable", true}};
    return m;
}

// The entries of a list query, or nothing (an empty list) when the registry cannot be asked.
template <typename Object>
std::vector<std::unique_ptr<Object>> ListOf(const platform::EntryMatch& match,
                                            bool (*test)(const platform::DeviceEntry&),
                                            std::unique_ptr<Object> (*make)(const platform::DeviceEntry&)) {
    std::vector<platform::DeviceEntry> entries;
    try {
        entries = MatchingEntries(match);
    } catch (const MSException&) {
        return {};
    }
    return CollectInstances<Object>(entries, test, make);
}

// The single-entry form for the entry at a registry path; null when no entry is there.
template <typename Object>
std::unique_ptr<Object> ForPath(const char* registryPath, std::unique_ptr<Object> (*single)(const platform::DeviceEntry&)) {
    // The parameter type of single also picks the overload: the function names passed in have
    // several, and only the one taking a DeviceEntry fits.
    platform::DeviceEntry entry = RegistryEntryFromPath(registryPath);
    if (!entry) return nullptr;
    return single(entry);
}

}  // namespace

std::unique_ptr<MSIOObject> MSIOObjectFactory::CreateIOObjectInstance(const platform::DeviceEntry& entry) {
    // The kinds are tried in this order and the first that fits decides; when making that object
    // gives null, no other kind is tried. HXB media come back as plain MSMedia.
    if (MSDrive::IsDriveEntry(entry)) return CreateDriveInstance(entry);
    if (MSMedia::IsMediaEntry(entry)) return CreateMediaInstance(entry);
    if (MSVolume::IsVolumeEntry(entry)) return CreateVolumeInstance(entry);
    return nullptr;
}

std::unique_ptr<MSIOObject> MSIOObjectFactory::CreateIOObjectInstance(const char* registryPath) {
    return ForPath<MSIOObject>(registryPath, &MSIOObjectFactory::CreateIOObjectInstance);
}

std::unique_ptr<MSDrive> MSIOObjectFactory::CreateDriveInstance(const platform::DeviceEntry& entry) {
    // Narrower than for media and volumes: IncorrectDeviceException becomes null, and another
    // exception reaches the caller. In the list form, such an exception empties the whole list if
    // it is an MSException.
    return MakeValid<MSDrive, IncorrectDeviceException>(entry);
}

std::unique_ptr<MSDrive> MSIOObjectFactory::CreateDriveInstance(const char* registryPath) {
    return ForPath<MSDrive>(registryPath, &MSIOObjectFactory::CreateDriveInstance);
}

std::unique_ptr<MSDrive> MSIOObjectFactory::CreateDriveInstance(MSMedia& media) {
    return CreateDriveInstance(media.GetDrivePath());
}

std::vector<std::unique_ptr<MSDrive>> MSIOObjectFactory::CreateDriveInstance() {
    return ListOf<MSDrive>(platform::EntryMatch::byName("IOBlockStorageServices"), &MSDrive::IsDriveEntry,
                           &MSIOObjectFactory::CreateDriveInstance);
}

std::unique_ptr<MSMedia> MSIOObjectFactory::CreateMediaInstance(const platform::DeviceEntry& entry) {
    return MakeValid<MSMedia, MSException>(entry);
}

std::unique_ptr<MSMedia> MSIOObjectFactory::CreateMediaInstance(const char* registryPath) {
    return ForPath<MSMedia>(registryPath, &MSIOObjectFactory::CreateMediaInstance);
}

std::unique_ptr<MSMedia> MSIOObjectFactory::CreateMediaInstance(MSDrive& drive) {
    return CreateMediaInstance(drive.GetMediaPath());
}

std::unique_ptr<MSMedia> MSIOObjectFactory::CreateMediaInstance(MSVolume& volume) {
    return CreateMediaInstance(volume.GetMediaPath());
}

std::vector<std::unique_ptr<MSMedia>> MSIOObjectFactory::CreateMediaInstance() {
    return ListOf<MSMedia>(RemovableMediaMatch(true), &MSMedia::IsMediaEntry, &MSIOObjectFactory::CreateMediaInstance);
}

std::unique_ptr<MSHxbMedia> MSIOObjectFactory::CreateHxbMediaInstance(const platform::DeviceEntry& entry) {
    // A failed HXB probe does not surface as an exception here: the facade absorbs it, and
    // MakeValid rejects the object through IsValid.
    return MakeValid<MSHxbMedia, MSException>(entry);
}

std::unique_ptr<MSHxbMedia> MSIOObjectFactory::CreateHxbMediaInstance(const char* registryPath) {
    return ForPath<MSHxbMedia>(registryPath, &MSIOObjectFactory::CreateHxbMediaInstance);
}

std::unique_ptr<MSHxbMedia> MSIOObjectFactory::CreateHxbMediaInstance(MSDrive& drive) {
    return CreateHxbMediaInstance(drive.GetMediaPath());
}

std::unique_ptr<MSHxbMedia> MSIOObjectFactory::CreateHxbMediaInstance(MSVolume& volume) {
    const char* mediaPath = volume.GetMediaPath();
    // The test is itself a full probe and the construction below probes again, so a volume on HXB
    // media is unmounted by this call and stays so. Without a media path nothing is probed.
    if (!mediaPath || !MSHxbMedia::IsHxbMediaEntry(mediaPath)) return nullptr;
    return CreateHxbMediaInstance(mediaPath);
}

std::vector<std::unique_ptr<MSHxbMedia>> MSIOObjectFactory::CreateHxbMediaInstance() {
    // Listing has side effects: the candidates are probed, which unmounts them, and the HXB media
    // found stay unmounted.
    return ListOf<MSHxbMedia>(RemovableMediaMatch(true), &MSHxbMedia::IsHxbMediaEntry,
                              &MSIOObjectFactory::CreateHxbMediaInstance);
}

std::unique_ptr<MSVolume> MSIOObjectFactory::CreateVolumeInstance(const platform::DeviceEntry& entry) {
    return MakeValid<MSVolume, MSException>(entry);
}

std::unique_ptr<MSVolume> MSIOObjectFactory::CreateVolumeInstance(const char* registryPath) {
    return ForPath<MSVolume>(registryPath, &MSIOObjectFactory::CreateVolumeInstance);
}

std::vector<std::unique_ptr<MSVolume>> MSIOObjectFactory::CreateVolumeInstance() {
    return ListOf<MSVolume>(RemovableMediaMatch(false), &MSVolume::IsVolumeEntry,
                            &MSIOObjectFactory::CreateVolumeInstance);
}

std::vector<std::unique_ptr<MSVolume>> MSIOObjectFactory::CreateVolumeInstance(MSMedia& media) {
    std::vector<platform::DeviceEntry> entries;
    try {
        entries = RegistryDescendants(media.GetRegistryEntry());
    } catch (const MSException&) {
        return {};
    }
    // Descendants can be of several kinds, so the volume test filters them. The result is also
    // empty when the registry walk fails, just as for a medium without volumes.
    return CollectInstances<MSVolume>(entries, &MSVolume::IsVolumeEntry, &MSIOObjectFactory::CreateVolumeInstance);
}

}  // namespace HXB

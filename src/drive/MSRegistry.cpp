/*
 * Reads the machine's device tree for the drive, medium and volume objects and holds the small
 * rules they share. The basic readers turn a failing return code into IOServiceException, while
 * FindRelatedPath catches it and answers null, so searches do not raise it. The rest decides which
 * entries count as removable media, paces repeated unmounts and converts names and file-system
 * types.
 */
#include "drive/MSRegistry.h"

#include "drive/IOServiceException.h"
#include "drive/MSVolume.h"
#include "platform/Clock.h"
#include "platform/Machine.h"

#include <chrono>
#include <cstdint>

namespace HXB {

namespace {
constexpr std::size_t kTextBufferBytes = 1024;
}  // namespace

platform::DeviceTree& Registry() { return platform::deviceTree(); }

std::string RegistryEntryPath(const platform::DeviceEntry& entry) {
    std::string path;
    int rc = Registry().path(entry, path);
    if (rc != platform::kReturnSuccess) {
        throw IOServiceException("IORegistryEntryGetPath() failed", rc, __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    return path;
}

platform::DeviceEntry RegistryEntryFromPath(const char* path) {
    if (!path) return {};
    return Registry().fromPath(path);
}

std::vector<platform::DeviceEntry> RegistryDescendants(const platform::DeviceEntry& entry) {
    std::vector<platform::DeviceEntry> out;
    int rc = Registry().descendants(entry, out);
    if (rc != platform::kReturnSuccess) {
        throw IOServiceException("IORegistryEntryGetChildIterator() failed", rc, __FILE__, __PRETTY_FUNCTION__,
                                 __LINE__);
    }
    return out;
}

const char* FindRelatedPath(const platform::DeviceEntry& entry, Related where,
                            bool (*test)(const platform::DeviceEntry&), std::string& out) {
    // Cleared first so that no path from an earlier search survives a failed one. The pointer
    // returned is into out, and holds only while out lives unchanged.
    out.clear();
    try {
        if (where == Related::Up) {
            // Starts at the parent, so entry itself is never tested.
            for (platform::DeviceEntry p = Registry().parent(entry); p; p = Registry().parent(p)) {
                if (test(p)) {
                    out = RegistryEntryPath(p);
                    return out.c_str();
                }
            }
        } else {
            for (const platform::DeviceEntry& e : RegistryDescendants(entry)) {
                if (test(e)) {
                    out = RegistryEntryPath(e);
                    return out.c_str();
                }
            }
        }
    } catch (const IOServiceException&) {
        out.clear();
    }
    return nullptr;
}

bool IsRemovableMediaEntry(const platform::DeviceEntry& entry, bool whole) {
    // A null or unknown path ends up here as an empty entry and so fails the test.
    if (!entry) return false;
    platform::DeviceTree& tree = Registry();
    // Optical classes derive from IOMedia, so the IOMedia test below would let them through.
    for (const char* optical : {"IOCDMedia", "IODVDMedia", "IOBDMedia"}) {
        if (tree.conformsTo(entry, optical)) return false;
    }
    if (!tree.conformsTo(entry, "IOMedia")) return false;
    struct Expected {
        const char* key;
        bool value;
    };
    for (const Expected& e : {Expected{"Whole", whole}, Expected{"Removable", true}, Expected{"Ejectable", true},
                              Expected{"Writable", true}}) {
        std::optional<platform::PropertyValue> v = tree.property(entry, e.key);
        if (!v) return false;
        // A property that is present but not a boolean fails just like a missing one.
        std::optional<bool> b = v->asBool();
        if (!b || *b != e.value) return false;
    }
    return true;
}

bool RepeatUnmount(double timeoutSeconds, const std::function<bool()>& attempt, const std::function<bool()>& diskGone) {
    constexpr int kAttempts = 4;
    // A negative or non-finite time-out pauses not at all.
    double pauseMicroseconds = timeoutSeconds > 0 ? timeoutSeconds * 1'000'000.0 / 8 : 0;
    // A time-out of 10 seconds gives 1,250,000 microseconds, or 1.25 seconds. The negated
    // comparison also catches infinity, which could not be converted to an integer below;
    // time-outs from 8e9 seconds up likewise get no pause.
    if (!(pauseMicroseconds < 1e15)) pauseMicroseconds = 0;
    const std::chrono::microseconds pause(static_cast<std::int64_t>(pauseMicroseconds));
    for (int i = 0; i < kAttempts; ++i) {
        if (attempt()) return true;
        // A vanished disk ends the loop but still counts as failure, since no attempt succeeded.
        if (diskGone()) break;
        platform::clock().sleepFor(pause);
    }
    return false;
}

int FilesystemTypeOf(const std::string& mediaContent, const std::string& volumeKind) {
    struct Known {
        const char* content;
        const char* kind;
        int type;
    };
    static constexpr Known kKnown[] = {
        {"DOS_FAT_32", "msdos", kMSFilesystemFAT32},
        {"Windows_FAT_32", "msdos", kMSFilesystemFAT32},
        {"Windows_NTFS", "exfat", kMSFilesystemExFAT},
        {"Apple_HFS", "hfs", kMSFilesystemHFS},
    };
    for (const Known& k : kKnown) {
        // Both halves must match: "Windows_NTFS" with "msdos" is unknown.
        if (mediaContent == k.content && volumeKind == k.kind) return k.type;
    }
    return kMSFilesystemUnknown;
}

std::string DeviceFilePath(const std::string& bsdName) { return "/dev/" + bsdName; }

std::string RawDeviceFilePath(const std::string& bsdName) { return DeviceFilePath(bsdName); }

std::optional<std::string> ConvertedText(const std::string& text) {
    // 1023 bytes is the longest text accepted, as the terminator takes the last place. An embedded
    // zero byte is refused because a C string would end there.
    if (text.size() >= kTextBufferBytes || text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

}  // namespace HXB

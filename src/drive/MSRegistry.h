#pragma once
// Registry access shared by the drive layer's objects: the machine's device tree
// (platform/DeviceTree.h) read the way the objects need it.
//
// The tree has one plane, the service plane: every path reads "IOService:/...". Where the
// objects would take an entry's device-tree plane path when it is in that plane, no entry ever
// is, and the service-plane path is the one they store and compare.
#include "platform/DeviceTree.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HXB {

// The process machine's device tree.
platform::DeviceTree& Registry();

// The entry's registry path; raises HXB::IOServiceException "IORegistryEntryGetPath() failed"
// with the tree's return code when it cannot be read (a detached entry, a path fault).
std::string RegistryEntryPath(const platform::DeviceEntry& entry);

// The attached entry with this path; null when none (or for a null path).
platform::DeviceEntry RegistryEntryFromPath(const char* path);

// Every entry below entry in iteration order (depth first, parents before children); raises
// HXB::IOServiceException "IORegistryEntryGetChildIterator() failed" with the tree's return code
// when the iterator cannot be made.
std::vector<platform::DeviceEntry> RegistryDescendants(const platform::DeviceEntry& entry);

// Stores in out the path of the first entry above entry (Up: parent by parent towards the root)
// or below it (Down: in iteration order) that passes test, and answers out; empties out and
// answers null when there is none or the tree cannot be walked or the path read.
enum class Related { Up, Down };
const char* FindRelatedPath(const platform::DeviceEntry& entry, Related where,
                            bool (*test)(const platform::DeviceEntry&), std::string& out);

// The test shared by the media and volume entries: not optical, an "IOMedia", and "Whole",
// "Removable", "Ejectable", "Writable" (read in that order) present as booleans, "Whole" equal
// to whole and the other three true.
bool IsRemovableMediaEntry(const platform::DeviceEntry& entry, bool whole);

// The timed unmount of media and volumes: up to four attempts; after a failed one, stop when
// diskGone() says the disk no longer exists, else sleep an eighth of the time-out on the process
// clock (also after the fourth). True on the first success.
bool RepeatUnmount(double timeoutSeconds, const std::function<bool()>& attempt, const std::function<bool()>& diskGone);

// The block node of a disk ("/dev/" + name). Linux has no raw (uncached) nodes: the raw path of
// a disk is the same node, opened for direct I/O by whoever needs the cache bypassed.
std::string DeviceFilePath(const std::string& bsdName);
std::string RawDeviceFilePath(const std::string& bsdName);

// The file-system type code of GetFilesystemType (MSVolume.h) for a partition's media content
// and volume kind, both compared exactly: FAT32 for "DOS_FAT_32" or "Windows_FAT_32" with
// "msdos", exFAT for "Windows_NTFS" with "exfat", HFS for "Apple_HFS" with "hfs", else unknown.
int FilesystemTypeOf(const std::string& mediaContent, const std::string& volumeKind);

// A text as the platform hands it over: it must fit a 1024-byte buffer with its terminator.
std::optional<std::string> ConvertedText(const std::string& text);

}  // namespace HXB

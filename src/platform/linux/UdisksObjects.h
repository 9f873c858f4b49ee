#pragma once
// udisks2's objects as the disk-arbitration backend keeps them (a copy of what the service's
// ObjectManager publishes), and how a block object becomes a disk description.
#include "platform/DiskArbitration.h"
#include "platform/linux/LinuxMachine.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::linuxhost {

inline constexpr char kUdisksService[] = "org.freedesktop.UDisks2";
inline constexpr char kUdisksRoot[] = "/org/freedesktop/UDisks2";
inline constexpr char kUdisksBlock[] = "org.freedesktop.UDisks2.Block";
inline constexpr char kUdisksPartition[] = "org.freedesktop.UDisks2.Partition";
inline constexpr char kUdisksPartitionTable[] = "org.freedesktop.UDisks2.PartitionTable";
inline constexpr char kUdisksFilesystem[] = "org.freedesktop.UDisks2.Filesystem";
inline constexpr char kUdisksDrive[] = "org.freedesktop.UDisks2.Drive";

// A property value: booleans, integers (unsigned and signed kept apart), doubles, texts
// (strings, object paths, and byte strings such as Block.Device without their NUL) and lists
// of texts (string arrays, arrays of byte strings such as Filesystem.MountPoints).
using UdisksValue = std::variant<bool, std::uint64_t, std::int64_t, double, std::string, std::vector<std::string>>;
using UdisksProperties = std::map<std::string, UdisksValue>;     // by property name
using UdisksInterfaces = std::map<std::string, UdisksProperties>; // by interface name
using UdisksObjects = std::map<std::string, UdisksInterfaces>;    // by object path

std::optional<std::string> udisksText(const UdisksInterfaces& object, const char* iface, const char* property);
std::optional<bool> udisksBool(const UdisksInterfaces& object, const char* iface, const char* property);
std::optional<std::uint64_t> udisksUnsigned(const UdisksInterfaces& object, const char* iface, const char* property);
std::vector<std::string> udisksTexts(const UdisksInterfaces& object, const char* iface, const char* property);

// Kernel name of a block object (the last component of Block.Device); empty for an object
// that is no block device.
std::string udisksBsdName(const UdisksInterfaces& object);

// The description of the block object at path, from its interfaces, its drive's and its
// partition table's objects, and sysfs (paths.sysfs): see DiskDescription for the keys.
// Where sysfs has the node, removable, writable, size, block size, vendor and model come from
// it, a disk attached from outside is ejectable (attachedFromOutside in LinuxDeviceTree.h),
// and the media path is the path of the node's IOMedia entry in the machine's device tree
// (mediaTreePath in LinuxDeviceTree.h; none while it has no medium); otherwise from the udisks2
// properties (Drive.MediaRemovable/Removable, Block.ReadOnly, Block.Size, Drive.Vendor/Model),
// and the media path is the object path. A UDF volume is probed for our engine's identifier
// through its node (Block.Device, with "/dev/" taken to mean paths.devRoot) and reports
// "kivudf" when it carries it. nullopt for an object that is no block device.
std::optional<DiskDescription> describeUdisksBlock(const UdisksObjects& objects, const std::string& path,
                                                   const LinuxPaths& paths);

} // namespace platform::linuxhost

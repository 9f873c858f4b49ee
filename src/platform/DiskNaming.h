#pragma once
// The names the disk-arbitration service gives to what is on a medium, shared by the backends:
// partition schemes and partition types (the description's media content) and file-system
// types (its volume kind).
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Partition-table type as libblkid and udisks2 name it ("dos", "gpt") -> the whole disk's
// media content; nullopt for any other.
std::optional<std::string> partitionSchemeContent(std::string_view tableType);
// MBR partition type byte -> a partition's media content: 0x0B "DOS_FAT_32",
// 0x0C "Windows_FAT_32", 0x07 "Windows_NTFS", 0xAF "Apple_HFS"; nullopt for other types.
std::optional<std::string> mbrPartitionContent(unsigned type);
// GPT partition type GUID -> a partition's media content: the GUID in upper case; nullopt
// when the text is no GUID.
std::optional<std::string> gptPartitionContent(std::string_view guid);
// File-system type as libblkid and udisks2 name it -> the volume kind: vfat "msdos",
// exfat "exfat", hfsplus "hfs", ntfs "ntfs", udf "udf"; any other type as it stands; nullopt
// for none (empty). A UDF volume written by our engine is "kivudf" (VolumeKind.h): pass
// engineUdf when the medium was probed as one.
std::optional<std::string> volumeKindOfType(std::string_view fsType, bool engineUdf = false);

} // namespace platform

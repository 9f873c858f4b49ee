#pragma once
// The names the disk-arbitration service gives to what is on a medium, shared by the backends:
// partition schemes and partition types (the description's media content), file-system
// types (its volume kind), and the kernel names of a whole disk's partitions.
#include <cstddef>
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

// The kernel name of partition `number` (1-based) of the whole disk named wholeDisk: the number
// is appended, after a "p" when the disk's name ends in a digit ("sdb" 1 -> "sdb1", "mmcblk0"
// 1 -> "mmcblk0p1", "nvme0n1" 1 -> "nvme0n1p1"). wholeDisk is a bare name, no "/dev/".
std::string partitionName(std::string_view wholeDisk, std::size_t number);

} // namespace platform

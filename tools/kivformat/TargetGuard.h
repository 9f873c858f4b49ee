#pragma once
// What kivformat refuses to write: a target the user may not have meant. The engine's flows
// write whatever node they are given; these checks are the tool's, made before anything is
// opened for writing, and each refusal (ArgumentError) names what the target is or holds.
//
// An image file (the sim backend, or a regular file with --backend=linux):
//   - a symbolic link is never followed (the file itself must be named);
//   - anything but a regular file (a FIFO, a character device, a directory) is refused
//     without being opened; a block device needs --backend=linux;
//   - the backing file of an attached loop device is refused (the same device and inode as
//     the whole of /sys/block/loop*/loop/backing_file, whose file name may hold newlines);
//   - an existing file must hold what this tool writes: nothing (empty or all zero), or a
//     FAT32, exFAT or UDF volume, alone or in the partitions of a partition table, as libblkid
//     reads it; anything else (ext4, NTFS, swap, any other signature or data) only with
//     --force;
//   - a file that may not be written is refused as read-only.
// A block device (--backend=linux):
//   - a symbolic link to it is refused, naming the device it leads to (the node is named);
//   - one that is not the maker's card or drive (its SCSI vendor, MakerDevicePolicy) only
//     with --force, and then never while it or one of its partitions is mounted (the user
//     unmounts it); the maker's devices keep the flows' own unmount;
//   - any device while another device stacks on it or on one of its partitions: a holder in
//     sysfs (device mapper, md) or a loop device whose backing file it is, named with its
//     mount points;
//   - a read-only device is refused;
//   - sectorSize, when not 0, must be the device's logical block size.
#include <cstdint>
#include <string>

namespace kivformat {

// backend: "sim" or "linux". force: --force was given.
void guardTarget(const std::string& backend, const std::string& path, bool force, std::uint32_t sectorSize);

} // namespace kivformat

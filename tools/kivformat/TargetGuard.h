#pragma once
// What kivformat refuses to write: a target the user may not have meant. The engine's flows
// write whatever node they are given; these checks are the tool's, made before anything is
// opened for writing, and each refusal (ArgumentError) names what the target is or holds.
//
// An image file (the sim backend, or a regular file with --backend=linux):
//   - a symbolic link is never followed (the file itself must be named);
//   - anything but a regular file (a FIFO, a character device, a directory) is refused
//     without being opened; a block device needs --backend=linux;
//   - the backing file of an attached loop device is refused: the same device and inode as
//     the loop device itself reports (LOOP_GET_STATUS64), which holds when the file's name
//     has gone ("... (deleted)": a deleted and relinked image); where a loop device may not be
//     opened, the file the whole of its sysfs backing_file names (a name may hold newlines);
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
//     sysfs (device mapper, md) or a loop device whose backing file it is (asked of each loop
//     device, so a loop stacked through a device node since removed is seen), named with its
//     mount points; for a partition, also whatever stacks on or is mounted from its whole
//     disk or a partition of that disk that overlaps it;
//   - a read-only device is refused;
//   - sectorSize, when not 0, must be the device's logical block size.
//
// What the checks examined is pinned for the rest of the run (guardedTarget): every descriptor
// the run opens on the target is compared with it, so that a name swapped after the checks (a
// symbolic link or another file renamed over the image, a node replaced) is refused instead of
// written through.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/types.h>

namespace kivformat {

// backend: "sim" or "linux". force: --force was given.
void guardTarget(const std::string& backend, const std::string& path, bool force, std::uint32_t sectorSize);

// The target the checks examined, as this run's descriptors must find it.
struct GuardedTarget {
    enum class Kind {
        None,      // no target was examined (a lab's card): nothing is pinned
        NewImage,  // no file was there: the run makes the image (pinImage)
        Image,     // a regular file: that inode
        Device,    // a block device: that device number
    };
    Kind kind = Kind::None;
    std::string path;  // as the user named it
    dev_t dev = 0;     // Image: the file's st_dev and st_ino
    ino_t ino = 0;
    dev_t rdev = 0;  // Device: its st_rdev
};
const GuardedTarget& guardedTarget();
// The image the run made at the guarded path (a NewImage), from its descriptor: pinned from now.
void pinImage(int fd);
// Whether descriptor fd, which the run opened for path, is the guarded target: with an image,
// every regular file the run opens must be that very inode (the simulated machine opens the
// image for its node), and the image's own name nothing else; with a device, its node must
// be that block device. False (errno ESTALE, the reason printed once on stderr) otherwise;
// always true when nothing is pinned. fd is not closed.
bool isGuardedTarget(int fd, const char* path);
// Flags the run adds to its opens while a target is pinned: a final symbolic link is not
// followed, and a FIFO put in the target's place does not block the open.
constexpr int kGuardedOpenFlags = O_NOFOLLOW | O_NONBLOCK;

} // namespace kivformat

#pragma once
// The system tools of the real machine.
//
// eraseVolumeAsFat32 changes only the type of the volume's entry in its disk's partition table,
// with sfdisk (util-linux; started from /usr/sbin or /sbin, never looked up in PATH, without a
// shell): "sfdisk --no-tell-kernel --part-type <disk> <number> <type>", type "c" (FAT32 LBA)
// in an MBR table, the basic-data type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 in a GPT. The
// disk and the partition number come from sysfs; the table type from libblkid. The kernel is
// not told: an entry's type is nothing the kernel's view of the partition depends on, and a
// re-read would drop and re-create every partition node of the disk. The volume's own bytes are
// not touched. It refuses (-1, errno set, nothing run) a node that is no partition (EINVAL), a
// partition that is mounted or held exclusively (EBUSY), and a disk without an MBR or GPT
// (EINVAL); the label is not used (the engine writes the file system and its label itself).
// sfdisk's exit status is the answer; one that ends by a signal answers 128 + the signal; one
// that does not end within a minute is killed and answers -1 with ETIMEDOUT.
//
// rereadPartitionTable asks the kernel to read a whole disk's table again (BLKRRPART, retried
// for about a second while a partition is briefly held, as by udev's probing after a write).
// A kernel built without the table's parser accepts the request and creates no partition: when
// the kernel's partitions (sysfs) then differ from the table (libblkid), they are brought in
// line one by one with "partx -u <disk>" (util-linux, /usr/bin, /usr/sbin, /bin or /sbin).
//
// repairFat32Volume runs "fsck.fat -a <node>" and formatFat32Volume "mkfs.fat -n <label>
// <node>" (dosfstools, /usr/sbin or /sbin), each within ten minutes, answering the exit
// status as above (fsck.fat answers 1 when it found and repaired errors). Both refuse (-1,
// errno set, nothing run) a node that is no block device (ENOTBLK) and one that is mounted or
// held exclusively (EBUSY): neither tool may work under a mounted file system.
//
// writePartitionTable runs "sfdisk --no-reread --no-tell-kernel --wipe always -q <disk>" with
// the script on its standard input, within a minute, on a whole disk that is neither mounted
// nor held (a partition held or mounted holds the disk: EBUSY), then rereadPartitionTable.
#include "platform/BlockTopology.h"
#include "platform/SystemTools.h"
#include "platform/linux/LinuxMachine.h"

#include "platform/DiskArbitration.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::linuxhost {

class LinuxSystemTools final : public SystemTools {
public:
    // arbitration: the volume is unmounted through it before its type is changed, as the
    // system erase step this stands in for does.
    LinuxSystemTools(LinuxPaths paths, BlockTopology& topology, DiskArbitration& arbitration);

    int eraseVolumeAsFat32(const std::string& partitionNode, const std::string& label) override;
    int rereadPartitionTable(const std::string& diskNode) override;
    int repairFat32Volume(const std::string& partitionNode) override;
    int formatFat32Volume(const std::string& node, const std::string& label) override;
    int writePartitionTable(const std::string& diskNode, const std::string& sfdiskScript) override;

    // Runs program (an absolute path) with argv, stdin and stdout on /dev/null, stderr
    // inherited, no descriptor above 2, the environment LC_ALL=C only and a process group of
    // its own, and waits for it at most limit. Answers its exit status (128 + the signal when
    // one ended it), or -1 with errno set when it could not be started or did not end in time
    // (its process group is killed then: ETIMEDOUT).
    static int runTool(const std::string& program, const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit);

private:
    // errno EBUSY when node is mounted or held exclusively; the errno of stat or open when it
    // cannot be opened; 0 when it is free.
    int busyError(const std::string& node, dev_t rdev);
    // Runs program (nullopt: not installed, ENOENT) with argv on node, a block node that is
    // neither mounted nor held (see repairFat32Volume).
    int runOnFreeNode(const std::string& node, const std::optional<std::string>& program,
                      const std::vector<std::string>& argv);

    LinuxPaths m_paths;
    BlockTopology& m_topology;
    DiskArbitration& m_arbitration;
};

} // namespace platform::linuxhost

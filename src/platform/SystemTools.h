#pragma once
// System tools the formats run as separate steps, outside the engine's own writers.
#include <cerrno>
#include <string>

namespace platform {

class SystemTools {
public:
    virtual ~SystemTools() = default;

    // The system's volume erase step before a volume is rewritten as FAT32: marks the
    // partition at partitionNode as a FAT32 volume in its disk's partition table (MBR type
    // 0x0C, or the GPT basic-data type), leaving the volume's contents alone; the engine
    // writes the file system itself afterwards. label is the new volume's label (UTF-8).
    // Answers the tool's exit status (0 success); -1 with errno set when it could not be run.
    virtual int eraseVolumeAsFat32(const std::string& partitionNode, const std::string& label) = 0;

    // Makes the system read the partition table of a whole disk again after it was written,
    // so that partition nodes reflect the new table. Answers 0, or an errno value.
    virtual int rereadPartitionTable(const std::string& diskNode) = 0;

    // The system's FAT32 check of the volume at partitionNode, repairing what it finds without
    // asking. Answers the tool's exit status (0: the volume was sound or repaired, nothing
    // left to do); -1 with errno set when it could not be run.
    virtual int repairFat32Volume(const std::string& partitionNode) = 0;

    // The system's FAT32 formatter on node (a partition or a whole disk), the new volume
    // labelled label (UTF-8). Answers the tool's exit status (0 success); -1 with errno set
    // when it could not be run.
    virtual int formatFat32Volume(const std::string& node, const std::string& label) = 0;

    // Writes a new partition table on the whole disk at diskNode with sfdisk (util-linux),
    // sfdiskScript being sfdisk's input ("label: dos\n" alone makes an empty MBR), then makes
    // the system read the disk's table again (rereadPartitionTable). The disk's volumes must be
    // unmounted first. Answers sfdisk's exit status (0 success), 1 when the new table was
    // written but could not be read again, or -1 with errno set when sfdisk could not be run
    // or the disk is busy (EBUSY) or no whole disk (EINVAL). Machines without the tool answer
    // -1 with ENOSYS.
    virtual int writePartitionTable(const std::string& diskNode, const std::string& sfdiskScript) {
        (void)diskNode;
        (void)sfdiskScript;
        errno = ENOSYS;
        return -1;
    }
};

} // namespace platform

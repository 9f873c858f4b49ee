#pragma once
// Sizes of storage disks and the bounds of their partitions, read from the disk's own MBR
// (with its chain of extended boot records) or GPT. Class operations only.
//
// Partition numbers are the system's: MBR primaries by slot (1-4, an empty slot skipped),
// logical partitions from 5 in chain order (every sized entry of a record that is no link,
// whatever its type; the third and fourth slots only when they lie inside their record's
// region and the extended partition, as the system tells leftovers from partitions), GPT
// entries by their index in the entry array.
// A disk whose MBR holds a GPT protective entry (type 0xEE) is read through its GPT alone.
// Every LBA is in the disk's logical block size (512 or 4096 bytes), MBR and EBR fields
// included, as the system reads them. Numbers that name no partition (an empty slot, an
// extended container, an unused GPT entry) answer 0, as do unreadable or malformed tables;
// the reason is logged through ModelLog.
#include <QString>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

class StorageUtility {
public:
    StorageUtility() = delete;

    // Reads len bytes at byte offset into buffer; answers the bytes read or -1.
    using ByteReader = std::function<ssize_t(void* buffer, std::size_t len, std::uint64_t offset)>;

    struct Bounds {
        std::uint64_t firstLBA = 0;
        std::uint64_t lastLBA = 0;
        friend bool operator==(const Bounds&, const Bounds&) = default;
    };

    // The logical block size of the device at devicePath (512 for an image file) and its size in
    // bytes (block size x block count); both 0 on failure.
    struct DiskGeometry {
        std::uint32_t blockSize = 0;
        std::uint64_t bytes = 0;
    };
    static DiskGeometry diskGeometryOfDevicePath(const QString& devicePath);
    // Its bytes alone.
    static std::uint64_t diskSizeOfDevicePath(const QString& devicePath);
    // First / last LBA of partition partitionNumber of the whole disk at devicePath; 0 when
    // not found.
    static std::uint64_t startLBAOfDevicePath(const QString& devicePath, std::uint32_t partitionNumber);
    static std::uint64_t lastLBAOfDevicePath(const QString& devicePath, std::uint32_t partitionNumber);

    // The same on an open descriptor of platform::nodes() whose blocks are blockSize bytes.
    static std::uint64_t startLBAOfFileDescriptor(int fd, std::uint32_t partitionNumber, std::uint32_t blockSize);
    static std::uint64_t lastLBAOfFileDescriptor(int fd, std::uint32_t partitionNumber, std::uint32_t blockSize);

    // The lookup's parts on a descriptor, used by the two operations above:
    // Positions fd at byte offsetLBA x blockSize; true when it is there. A lookup logs "seek
    // error" when it is not and reads anyway (its reads are positional).
    static bool SeekFD(int fd, std::uint64_t offsetLBA, std::uint32_t blockSize);
    // First / last LBA of logical partition partitionNumber in the chain of extended boot
    // records of the extended partition at extendBaseLBA, extendSectorCount blocks long;
    // checkedPartitionID: the number the chain's next logical partition takes (5 for the first
    // extended partition), advanced past the partitions met. 0 when not in this chain.
    static std::uint64_t StartLBAWithFileDescriptor(int fd, std::uint32_t blockSize, std::uint64_t extendBaseLBA,
                                                    std::uint64_t extendSectorCount, std::uint32_t partitionNumber,
                                                    std::uint32_t& checkedPartitionID);
    static std::uint64_t LastLBAWithFileDescriptor(int fd, std::uint32_t blockSize, std::uint64_t extendBaseLBA,
                                                   std::uint64_t extendSectorCount, std::uint32_t partitionNumber,
                                                   std::uint32_t& checkedPartitionID);
    // First / last LBA of entry partitionID (from 1) of the GPT; 0 when unused or unreadable.
    static std::uint64_t startLBAFromGPTPartitionOfFileDescriptor(int fd, std::uint32_t blockSize,
                                                                  std::uint32_t partitionID);
    static std::uint64_t lastLBAFromGPTPartitionOfFileDescriptor(int fd, std::uint32_t blockSize,
                                                                 std::uint32_t partitionID);

    // The lookup itself over any byte source (the descriptor operations and the fuzz target
    // use it). nullopt when partitionNumber names no partition.
    static std::optional<Bounds> partitionBounds(const ByteReader& read, std::uint32_t blockSize,
                                                 std::uint32_t partitionNumber);

    // What a volume format of one partition writes within: the bounds of partition
    // partitionID on the disk at diskDevicePath, and the disk's block size, answered only when
    // they are exactly the extent of the partition node volumeDevicePath as the system uses
    // it. nullopt (logged) when the partition is not found or the table and the node disagree:
    // the format then refuses (-9991) rather than write a file system that does not fit.
    struct VolumeBounds {
        Bounds bounds;
        std::uint32_t blockSize = 0;
    };
    static std::optional<VolumeBounds> volumeFormatBounds(const QString& volumeDevicePath,
                                                          const QString& diskDevicePath, std::uint32_t partitionID);
};

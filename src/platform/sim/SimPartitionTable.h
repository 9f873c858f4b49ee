#pragma once
// The partitions of a disk image as libblkid's partition probing reads its table, numbered as
// Linux numbers them: MBR primaries by slot (an empty slot skipped, the extended container
// included), logical partitions from 5 in chain order, GPT entries by their index. A whole-disk
// file system or no table gives none. What the simulated machine publishes as a disk's
// partition nodes, at a lab drive's connection and on a partition-table reread.
#include "platform/sim/SimMachine.h"

#include <blkid/blkid.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::sim {

// Each partition's number and byte window on the disk, by number; only windows inside the
// disk (diskBytes) are kept. blockSize is the disk's logical sector size.
// Calls each with every partition libblkid's partition probing lists in the image's table (in
// its order, nested tables included) until each answers false. Start and size of a partition
// are in 512-byte units whatever the sector size.
// Whether the bytes [start, start + length) of the open image fd are all zeros because the file
// holds no data there (a hole, or past its end), as lseek(SEEK_DATA) tells; false when it cannot
// tell. libblkid finds nothing in such a window (every signature it knows has bytes that are
// not zero), so a probe of it need not read the megabyte libblkid reads.
bool simWindowIsHole(int fd, std::uint64_t start, std::uint64_t length);

// Whether the bytes [start, start + length) of fd are all zeros: its holes are skipped
// (SEEK_DATA, SEEK_HOLE), its data read through a small buffer of the stack (no memory of the
// process's own is touched for the first time, as a large read buffer would be).
bool simWindowIsZero(int fd, std::uint64_t start, std::uint64_t length);

// Whether no 512-byte sector of the first 256 KiB of a window of fd (from start, length bytes)
// begins with the record-header magic of an XFS log (0xFEEDBABE, big-endian): libblkid takes a
// window for an external XFS log only by such a header there, and reads the 256 KiB to look.
bool simXfsLogHeadersAbsent(int fd, std::uint64_t start, std::uint64_t length);

// Whether a window of fd (from start, length bytes) shows no ZFS member as libblkid looks for
// one: ZFS keeps four labels of 256 KiB, two at the window's start and two at its end (the end
// aligned down to 256 KiB), each with its ring of uberblocks in the second half, and libblkid
// takes a window for a member when it finds uberblocks in them (reading the four labels, 1 MiB,
// to look). When every ring holds zeros that prober can find nothing and may be left out.
// False for windows below 64 MiB, which libblkid does not look at for ZFS anyway.
bool simZfsRingsAreZero(int fd, std::uint64_t start, std::uint64_t length);

void simEachTablePartition(const std::string& image, std::uint32_t blockSize, std::uint64_t diskBytes,
                           const std::function<bool(blkid_partition)>& each);

std::vector<PartitionSpec> simProbePartitions(const std::string& image, std::uint32_t blockSize,
                                              std::uint64_t diskBytes);

} // namespace platform::sim

#pragma once
// The partitions of a disk image as libblkid's partition probing reads its table, numbered as
// Linux numbers them: MBR primaries by slot (an empty slot skipped, the extended container
// included), logical partitions from 5 in chain order, GPT entries by their index. A whole-disk
// file system or no table gives none. What the simulated machine publishes as a disk's
// partition nodes, at a lab drive's connection and on a partition-table reread.
#include "platform/sim/SimMachine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sim {

// Each partition's number and byte window on the disk, by number; only windows inside the
// disk (diskBytes) are kept. blockSize is the disk's logical sector size.
std::vector<PartitionSpec> simProbePartitions(const std::string& image, std::uint32_t blockSize,
                                              std::uint64_t diskBytes);

} // namespace platform::sim

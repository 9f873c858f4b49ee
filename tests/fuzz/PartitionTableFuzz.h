#pragma once
// Fuzzing entry for the partition lookup of storage disks: MBR, the chain of extended boot
// records, GPT header and entries. A libFuzzer target calls it from LLVMFuzzerTestOneInput; the
// model tests call it on mutated tables under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

// Always 0 (the libFuzzer convention). Input: one byte choosing the block size (even 512, odd
// 4096), one byte the partition number asked (0-255), then the disk's first bytes; the disk is
// those bytes repeated without end, so that any LBA a table names can be read. A fault shows as a
// sanitizer report, a crash, an exception, or an answer that breaks the lookup's contract (an
// abort): bounds out of order or at LBA 0, a number 0 answered, a different answer on the same
// disk, or more reads than a bounded walk needs.
int fuzzPartitionTable(const std::uint8_t* data, std::size_t size);

// An MBR with a primary partition and an extended one holding two chained logical partitions.
std::vector<std::uint8_t> partitionTableSeed();

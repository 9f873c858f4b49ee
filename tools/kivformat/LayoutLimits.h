#pragma once
// The smallest medium the engine's FAT32 and exFAT layouts take. The engine refuses a smaller
// one with a bare "Parameter Error" (the limit only in its log); kivformat says the limit
// before anything is made or opened, asking the engine's own layout classes for it.
#include <cstdint>

namespace kivformat {

enum class Layout { Fat32Disk, Fat32Volume, ExFatDisk };

// Throws ArgumentError naming the smallest size (in MiB) when the bytes from firstLBA (in
// sectors of sectorSize bytes; 0 for a disk) are below it. A size the layout refuses for
// another reason is left to the engine's own error.
void refuseBelowMinimum(Layout layout, std::uint32_t sectorSize, std::uint64_t firstLBA, std::uint64_t bytes);

} // namespace kivformat

#pragma once
// The volume a lab card or drive disk starts with: a new image of a card or disk whose lab entry
// names a "volume" is written as a formatted medium (an MBR holding one partition from 1 MiB to
// the end, a blank FAT32 volume with the label in it), so that a lab starts as a machine in use.
#include <cstdint>
#include <string>

namespace platform::sim {

// The largest label a FAT32 volume keeps (11 characters, printable ASCII without lower case).
bool labVolumeLabelValid(const std::string& label);

// Writes the partition table (in sectorBytes units, as the medium's sectors are) and a blank
// FAT32 volume labelled label (valid, see above) onto the existing image of a medium of
// sizeBytes, which must be all zeros (a new sparse image). Throws std::invalid_argument when the
// medium is too small for FAT32 or its sectors are not 512 to 4096 bytes, std::system_error
// when the image cannot be written.
void writeBlankFat32Disk(const std::string& image, std::uint64_t sizeBytes, std::uint32_t sectorBytes,
                         const std::string& label);

} // namespace platform::sim

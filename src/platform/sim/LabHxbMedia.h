#pragma once
// What the lab needs for its HXB media besides the medium itself (SimHxbMedium.h): the blank
// disk a new image starts as, and the state file that several programs on one lab share.
#include "platform/sim/SimHxbMedium.h"

#include <cstdint>
#include <string>

namespace platform::sim {

// The partition a lab HXB medium of sizeBytes carries: from 1 MiB to the end of the medium, at
// most about 1.9 GiB (a FAT16 volume). Throws std::invalid_argument when the medium is too small
// for a FAT16 volume (under 5 MiB).
PartitionSpec hxbLabPartition(std::uint64_t sizeBytes);

// Writes an MBR partition table holding part and a blank FAT16 volume labelled label (at most
// 11 characters) in it onto an existing image. Throws std::system_error when the image cannot
// be written.
void writeBlankFatDisk(const std::string& image, const PartitionSpec& part, const std::string& label);

// The medium's state kept in a JSON file: load answers the file's state (nullopt when it is
// missing or unreadable: the medium keeps its own), save writes it whole (a temporary file
// renamed over the old one, so another program never reads half a file). The folder is made
// when missing. Fields: the six state words by name, "password" (hex, 32 digits) and
// "wrongPasswordTries".
HxbStateStore hxbStateFile(const std::string& path);
std::optional<HxbMediumState> readHxbStateFile(const std::string& path);

} // namespace platform::sim

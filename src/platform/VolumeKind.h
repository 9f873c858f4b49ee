#pragma once
// What kind of volume a mounted file system is, as the product sees it: the mount table's
// type, except that a UDF volume written by our engine is "kivudf".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Reads len bytes at a byte offset of the volume; false when they cannot all be read.
using VolumeReader = std::function<bool(std::uint64_t offset, void* buf, std::size_t len)>;

// True when the volume of sizeBytes bytes is a UDF volume (ECMA-167) whose Primary Volume
// Descriptor or Logical Volume Descriptor carries the engine's implementation identifier
// (kEngineUdfImplementationId). Tries logical block sizes 2048 and 512: the Anchor Volume
// Descriptor Pointer at block 256, then its main and reserve Volume Descriptor Sequences.
// Everything read is checked (tag checksums, tag locations, extents inside the volume);
// anything malformed answers false.
bool isEngineUdfVolume(const VolumeReader& read, std::uint64_t sizeBytes);

// A reader of the byte window [start, start + length) of the open descriptor fd: a read that
// leaves the window fails, and so does one that cannot get all its bytes (preadFully). The
// descriptor stays the caller's and must outlive the reader.
VolumeReader windowReader(int fd, std::uint64_t start, std::uint64_t length);

// The volume kind: "kivudf" for fsType "udf" when engineUdf, else fsType.
std::string volumeKindFor(const std::string& fsType, bool engineUdf);

} // namespace platform

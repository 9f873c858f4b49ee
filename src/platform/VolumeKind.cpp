#include "platform/VolumeKind.h"

#include "platform/ByteOrder.h"
#include "platform/ReadFully.h"
#include "platform/Records.h"

#include <cstring>
#include <vector>

namespace platform {

namespace {

// ECMA-167 3/7.2 descriptor tag identifiers.
constexpr std::uint16_t kTagPrimaryVolume = 1;
constexpr std::uint16_t kTagAnchor = 2;
constexpr std::uint16_t kTagLogicalVolume = 6;
constexpr std::uint16_t kTagTerminating = 8;

constexpr std::uint64_t kAnchorBlock = 256;
// A Volume Descriptor Sequence is short (a handful of descriptors); bound the walk so that a
// hostile extent length cannot make us read the whole medium.
constexpr std::uint32_t kMaxDescriptors = 64;

// Offsets of the implementation identifier (regid, ECMA-167 1/7.4) in the two descriptors.
constexpr std::size_t kPvdImplementationId = 388;
constexpr std::size_t kLvdImplementationId = 272;
constexpr std::size_t kRegidIdentifierBytes = 23;

// Tag checksum (ECMA-167 3/7.2.3): sum modulo 256 of the 16 tag bytes except byte 4.
bool tagValid(const std::uint8_t* tag, std::uint64_t expectedLocation) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 16; ++i)
        if (i != 4) sum += tag[i];
    if ((sum & 0xFFU) != tag[4]) return false;
    return le32(tag + 12) == expectedLocation;
}

// The regid's identifier field: the engine's text followed by NUL padding.
bool carriesEngineId(const std::uint8_t* regid) {
    const std::uint8_t* ident = regid + 1;
    const std::size_t idLen = sizeof(kEngineUdfImplementationId) - 1;
    static_assert(sizeof(kEngineUdfImplementationId) - 1 <= kRegidIdentifierBytes);
    if (std::memcmp(ident, kEngineUdfImplementationId, idLen) != 0) return false;
    for (std::size_t i = idLen; i < kRegidIdentifierBytes; ++i)
        if (ident[i] != 0) return false;
    return true;
}

bool readBlock(const VolumeReader& read, std::uint64_t sizeBytes, std::uint32_t blockSize, std::uint64_t block,
               std::vector<std::uint8_t>& buf) {
    if (block > sizeBytes / blockSize) return false;
    const std::uint64_t offset = block * blockSize;
    if (offset + blockSize > sizeBytes) return false;
    buf.assign(blockSize, 0);
    return read(offset, buf.data(), buf.size());
}

// Walks one Volume Descriptor Sequence extent (length in bytes, location in blocks).
bool scanSequence(const VolumeReader& read, std::uint64_t sizeBytes, std::uint32_t blockSize, std::uint32_t length,
                  std::uint32_t location) {
    if (length < blockSize) return false;
    const std::uint64_t blocks = length / blockSize;
    const std::uint64_t totalBlocks = sizeBytes / blockSize;
    if (location >= totalBlocks || blocks > totalBlocks - location) return false;
    const std::uint64_t count = blocks < kMaxDescriptors ? blocks : kMaxDescriptors;
    std::vector<std::uint8_t> buf;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t block = location + i;
        if (!readBlock(read, sizeBytes, blockSize, block, buf)) return false;
        if (!tagValid(buf.data(), block)) return false;  // an unrecorded block ends the sequence
        const std::uint16_t id = le16(buf.data());
        if (id == kTagTerminating) return false;
        if (id == kTagPrimaryVolume && carriesEngineId(buf.data() + kPvdImplementationId)) return true;
        if (id == kTagLogicalVolume && carriesEngineId(buf.data() + kLvdImplementationId)) return true;
    }
    return false;
}

bool probe(const VolumeReader& read, std::uint64_t sizeBytes, std::uint32_t blockSize) {
    std::vector<std::uint8_t> anchor;
    if (!readBlock(read, sizeBytes, blockSize, kAnchorBlock, anchor)) return false;
    if (le16(anchor.data()) != kTagAnchor || !tagValid(anchor.data(), kAnchorBlock)) return false;
    // Main (16) then reserve (24) Volume Descriptor Sequence extents: extent_ad {length, location}.
    for (std::size_t at : {std::size_t{16}, std::size_t{24}}) {
        if (scanSequence(read, sizeBytes, blockSize, le32(anchor.data() + at), le32(anchor.data() + at + 4)))
            return true;
    }
    return false;
}

} // namespace

bool isEngineUdfVolume(const VolumeReader& read, std::uint64_t sizeBytes) {
    if (!read) return false;
    for (std::uint32_t blockSize : {2048U, 512U}) {
        if (probe(read, sizeBytes, blockSize)) return true;
    }
    return false;
}

VolumeReader windowReader(int fd, std::uint64_t start, std::uint64_t length) {
    return [fd, start, length](std::uint64_t offset, void* buf, std::size_t len) {
        if (offset > length || len > length - offset) return false;
        return preadFully(fd, start + offset, buf, len);
    };
}

std::string volumeKindFor(const std::string& fsType, bool engineUdf) {
    if (fsType == "udf" && engineUdf) return kKivUdfVolumeKind;
    return fsType;
}

} // namespace platform

#pragma once
// Damage for the volumes of UdfTreeFixture.h, one small function a kind, so that a test can hold
// a table of rows {name, damage, expected outcome}.
//
// Damage inside the metadata partition works on the partition's bytes as a MetadataImage lays
// them out (the in-memory form, for tests without a device), and reaches an image through
// damageMetadata, which reads the chosen copy (main or mirror metadata file), lets the damage
// edit it and writes back the blocks that changed. Damage to the volume structures works on the
// image directly. Every function seals what it edits again unless the damage is the tag itself,
// so exactly the named fault is present. Paths are those of EntryPlace ("/a/b", "/a/b:stream").
// A path or kind that the volume does not have throws std::invalid_argument.
#include "engine/support/UdfTreeFixture.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace udftree {

using Partition = std::vector<std::uint8_t>;

enum class Copy { Main, Mirror, Both };

// Reads copy of the metadata partition from image (Both: the main one), calls edit on it and
// writes the changed blocks back into copy (Both: into each).
void damageMetadata(const std::string& image, const MetadataImage& mi, Copy copy,
                    const std::function<void(Partition&)>& edit);
// The metadata partition as copy holds it on image.
Partition readMetadata(const std::string& image, const MetadataImage& mi, Copy copy = Copy::Main);

// ---- tags ------------------------------------------------------------------------------------

enum class TagDamage {
    Identifier,  // another tag identifier (checksum kept right)
    Checksum,    // the tag checksum off by one
    Crc,         // the stored CRC wrong (checksum kept right)
    CrcLength,   // a CRC length beyond the block (checksum kept right)
};
// Damages the tag of the descriptor at descriptor (at least 16 bytes).
void damageTag(std::uint8_t* descriptor, TagDamage damage);
// The descriptor at absolute sector of image.
void damageTagAt(const std::string& image, std::uint64_t sector, TagDamage damage);
// The descriptor at block of the metadata partition (an entry, an AED, the FSD at 0, ...).
void damageBlockTag(Partition& p, std::uint32_t block, TagDamage damage);
// The whole block of the metadata partition overwritten with noise (a pseudo-random stream
// seeded with the block number): nothing in it decodes.
void scrambleBlock(Partition& p, std::uint32_t block);

// ---- entries and identifiers ---------------------------------------------------------------------

// The block of path's entry (throws when absent).
std::uint32_t entryBlock(const MetadataImage& mi, const std::string& path);
// Records other lengths in path's entry (information length at 56, object size at 64).
void setEntryLengths(Partition& p, const MetadataImage& mi, const std::string& path,
                     std::optional<std::uint64_t> informationLength, std::optional<std::uint64_t> objectSize);

enum class FidDamage {
    Tag,               // checksum of the identifier's tag
    Length,            // L_IU so large that the identifier runs past its stream
    PartitionRef,      // the named entry's ICB in partition 0
    DuplicateParent,   // the named identifier also carries the parent characteristic
    MissingParent,     // (path a directory) its own parent identifier loses the parent characteristic
};
// Damages the identifier that names path in its directory (MissingParent: the parent
// identifier inside directory path).
void damageFid(Partition& p, const MetadataImage& mi, const std::string& path, FidDamage damage);
// The identifier of directory path names the entry of ancestor instead: a cycle.
void pointFidAt(Partition& p, const MetadataImage& mi, const std::string& path, const std::string& ancestor);
// File path's first data extent starts where file other's data starts: the data overlap.
void overlapFileData(Partition& p, const MetadataImage& mi, const std::string& path, const std::string& other);

// ---- volume structures ----------------------------------------------------------------------------

// Anchor index 0, 1, 2 (sectors 256, N - 256, N).
void damageAnchor(const std::string& image, int index, TagDamage damage);

enum class LvidDamage {
    Missing,   // the integrity sector zeroed
    Open,      // integrity type 0 (open)
    Foreign,   // another implementation's identifier
};
void damageLvid(const std::string& image, LvidDamage damage);
// Sets the integrity descriptor's format version (byte 122), repair version (123) and product
// identifier (125).
void setLvidVersions(const std::string& image, std::uint8_t formatVersion, std::uint8_t repairVersion,
                     std::uint8_t productId);

// The metadata file and mirror file locations of the metadata partition map in the logical
// volume descriptor of the main sequence (and of the reserve one with reserveToo).
void setMetadataLocations(const std::string& image, std::uint32_t metadataFile, std::uint32_t mirrorFile,
                          bool reserveToo = true);
// Exchanges the two locations (the files stay where they are).
void swapMetadataLocations(const std::string& image, bool reserveToo = true);

enum class MetadataAdDamage {
    None,             // no allocation descriptors at all
    MisplacedFirst,   // the first extent one erase block after its default body
    OversizedFirst,   // the first extent one block longer than an erase block
    OutsideFileArea,  // a further extent before the file extent area
};
void damageMetadataEntry(const std::string& image, bool mirror, MetadataAdDamage damage);

// Zeroes the descriptor of tagId (1 the primary, 6 the logical volume descriptor) in the main
// volume descriptor sequence.
void removeFromMainVds(const std::string& image, std::uint16_t tagId);

} // namespace udftree

/*
 * Plants single, chosen faults in a UDF volume, either in a byte copy of the metadata partition or
 * straight in the image's sectors. Image functions work out the sectors from the geometry, read a
 * descriptor, change a few bytes and write it back; partition functions find their bytes through
 * the offsets and block numbers in MetadataImage and leave the writing to damageMetadata. After an
 * edit the descriptor's tag is sealed again, innermost descriptor first, so that a reader gets
 * past the tag and meets the intended fault. Faults in the tag itself skip that step for the
 * damaged descriptor.
 */
#include "engine/support/UdfDamage.h"
#include "platform/ByteOrder.h"

#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <random>
#include <stdexcept>

namespace udftree {

namespace k = kivutill;
using platform::le16;
using platform::le32;
using platform::putLe16;
using platform::putLe32;
using platform::putLe64;

namespace {


// Byte 4 of the 16-byte tag holds the sum of the other fifteen modulo 256, so it must be left out
// of the sum and be written after any other change to the tag.
void fixChecksum(std::uint8_t* tag) {
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum += tag[i];
    tag[4] = static_cast<std::uint8_t>(sum);
}

// Throws instead of going on, since a descriptor left with a stale tag would make a test fail or
// pass for the wrong fault.
void reseal(std::uint8_t* descriptor, std::size_t size) {
    if (!resealTag(descriptor, size)) throw std::logic_error("cannot seal the damaged descriptor again");
}

// The volume sector of block n of the metadata partition in the copy of extents.
std::uint64_t sectorOf(const Areas& a, const std::vector<Extent>& extents, std::uint32_t n) {
    std::uint32_t first = 0;
    for (const Extent& e : extents) {
        const std::uint32_t blocks = (e.length + kBlock - 1) / kBlock;
        if (n < first + blocks) return std::uint64_t{a.partitionStart} + e.block + (n - first);
        first += blocks;
    }
    throw std::invalid_argument("block beyond the metadata partition");
}

// Both selects the main extents, so an edit meant for both copies starts from the main one.
const std::vector<Extent>& extentsOf(const MetadataImage& mi, Copy copy) {
    return copy == Copy::Mirror ? mi.mirrorExtents : mi.mainExtents;
}

const EntryPlace& entry(const MetadataImage& mi, const std::string& path) {
    const std::int64_t i = mi.find(path);
    if (i < 0) throw std::invalid_argument("no entry " + path);
    return mi.entries[static_cast<std::size_t>(i)];
}

// Seals a changed identifier again, and the entry that embeds it.
void resealFid(Partition& p, std::uint64_t offset, std::uint32_t length,
               const EntryPlace& directory) {
    reseal(p.data() + offset, length);
    if (directory.embedded) reseal(p.data() + std::size_t{directory.icb} * kBlock, kBlock);
}

const EntryPlace& directoryOf(const MetadataImage& mi, const EntryPlace& e) {
    if (e.parent < 0) throw std::invalid_argument("the root has no identifier");
    return mi.entries[static_cast<std::size_t>(e.parent)];
}

// The sector of the first descriptor of tagId in count sectors from first; throws when none.
std::uint64_t findTag(const std::string& image, std::uint64_t first, std::uint32_t count, std::uint16_t tagId) {
    const std::vector<std::uint8_t> area = readSectors(image, first, count);
    for (std::uint32_t i = 0; i < count; ++i)
        if (le16(area.data() + std::size_t{i} * kBlock) == tagId) return first + i;
    throw std::invalid_argument("no descriptor " + std::to_string(tagId) + " in the sequence");
}

} // namespace

// Joins the extents in logical order, so that block n starts at n * kBlock in the result even
// where the extents are scattered on the image. The sector count is rounded up to whole blocks,
// the same way as in sectorOf.
Partition readMetadata(const std::string& image, const MetadataImage& mi, Copy copy) {
    const Areas a = areasOf(readGeometry(image));
    Partition p;
    p.reserve(mi.bytes.size());
    for (const Extent& e : extentsOf(mi, copy)) {
        const std::vector<std::uint8_t> part = readSectors(image, std::uint64_t{a.partitionStart} + e.block, (e.length + kBlock - 1) / kBlock);
        p.insert(p.end(), part.begin(), part.end());
    }
    return p;
}

void damageMetadata(const std::string& image, const MetadataImage& mi, Copy copy, const std::function<void(Partition&)>& edit) {
    const Areas a = areasOf(readGeometry(image));
    const Partition before = readMetadata(image, mi, copy);
    Partition after = before;
    edit(after);
    // Blocks are matched by position, so an edit may change bytes but not insert or remove any.
    if (after.size() != before.size()) throw std::invalid_argument("the damage resized the metadata partition");
    for (std::uint32_t n = 0; n < before.size() / kBlock; ++n) {
        const std::size_t at = std::size_t{n} * kBlock;
        // Unchanged blocks are not written. With Both, the mirror therefore receives only the
        // blocks that the edit changed, and differences it already had elsewhere stay.
        if (std::memcmp(before.data() + at, after.data() + at, kBlock) == 0) continue;
        const std::vector<std::uint8_t> block(after.begin() + static_cast<std::ptrdiff_t>(at),
                                              after.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
        if (copy != Copy::Mirror) writeSectors(image, sectorOf(a, mi.mainExtents, n), block);
        if (copy != Copy::Main) writeSectors(image, sectorOf(a, mi.mirrorExtents, n), block);
    }
}

// ---- tags ------------------------------------------------------------------------------------

void damageTag(std::uint8_t* d, TagDamage damage) {
    switch (damage) {
    case TagDamage::Identifier:
        putLe16(d, 0x0BAD);
        fixChecksum(d);
        break;
    case TagDamage::Checksum:
        // Adding one always gives another value, since 255 wraps to 0.
        d[4] = static_cast<std::uint8_t>(d[4] + 1);
        break;
    case TagDamage::Crc:
        // Flipping all bits cannot give the old CRC back: 0x1234 becomes 0xEDCB. Damaging the same
        // tag twice would undo it.
        putLe16(d + 8, static_cast<std::uint16_t>(le16(d + 8) ^ 0xFFFF));
        fixChecksum(d);
        break;
    case TagDamage::CrcLength:
        putLe16(d + 10, 0xFFF0);
        fixChecksum(d);
        break;
    }
}

void damageTagAt(const std::string& image, std::uint64_t sector, TagDamage damage) {
    std::vector<std::uint8_t> s = readSectors(image, sector, 1);
    damageTag(s.data(), damage);
    writeSectors(image, sector, s);
}

void damageBlockTag(Partition& p, std::uint32_t block, TagDamage damage) {
    // Widened before the addition so that the largest block number cannot wrap to 0 and pass. In a
    // partition of 10 blocks, block 9 is accepted and block 10 throws.
    if ((std::size_t{block} + 1) * kBlock > p.size()) throw std::invalid_argument("block beyond the metadata partition");
    damageTag(p.data() + std::size_t{block} * kBlock, damage);
}

void scrambleBlock(Partition& p, std::uint32_t block) {
    if ((std::size_t{block} + 1) * kBlock > p.size()) throw std::invalid_argument("block beyond the metadata partition");
    // Seeding with the block number makes the noise the same on every run, so a failing test can
    // be repeated.
    std::mt19937 random(block);
    for (std::size_t i = 0; i < kBlock; ++i) p[std::size_t{block} * kBlock + i] = static_cast<std::uint8_t>(random());
}

// ---- entries and identifiers ---------------------------------------------------------------------

std::uint32_t entryBlock(const MetadataImage& mi, const std::string& path) { return entry(mi, path).icb; }

// An absent value leaves that field as it is, so one length can be made to disagree with the
// other.
void setEntryLengths(Partition& p, const MetadataImage& mi, const std::string& path,
                     std::optional<std::uint64_t> informationLength, std::optional<std::uint64_t> objectSize) {
    std::uint8_t* e = p.data() + std::size_t{entryBlock(mi, path)} * kBlock;
    if (informationLength) putLe64(e + 56, *informationLength);
    if (objectSize) putLe64(e + 64, *objectSize);
    reseal(e, kBlock);
}

void damageFid(Partition& p, const MetadataImage& mi, const std::string& path, FidDamage damage) {
    const EntryPlace& e = entry(mi, path);
    // Handled before directoryOf, which throws for the root: the root has a parent identifier
    // inside it although no directory names it.
    if (damage == FidDamage::MissingParent) {
        if (e.kind == EntryPlace::Kind::File) throw std::invalid_argument(path + " is not a directory");
        std::uint8_t* f = p.data() + e.parentFidOffset;
        f[18] = static_cast<std::uint8_t>(f[18] & ~0x08);
        // The parent identifier has an empty name, hence the length for 0. It lies in the
        // directory e itself, so e is the entry to seal, not its parent.
        resealFid(p, e.parentFidOffset, k::udfFidLength(0), e);
        return;
    }
    const EntryPlace& directory = directoryOf(mi, e);
    std::uint8_t* f = p.data() + e.fidOffset;
    switch (damage) {
    case FidDamage::Tag:
        damageTag(f, TagDamage::Checksum);
        // Only the enclosing entry is sealed; sealing the identifier too would repair the checksum
        // just broken.
        if (directory.embedded) reseal(p.data() + std::size_t{directory.icb} * kBlock, kBlock);
        return;
    case FidDamage::Length: {
        // A sound tag over a body whose implementation-use length runs past the stream.
        const std::uint16_t crcLength = le16(f + 10);
        putLe16(f + 36, 0xFFF0);
        // Identifier 257 is the file identifier descriptor. The serial number, location and CRC
        // length are carried over from the old tag, so the length at byte 36 is the only fault and
        // the CRC still covers bytes that exist.
        if (!k::writeUdfTag(std::span<std::uint8_t>(f, e.fidLength), 257, le16(f + 6), le32(f + 12), crcLength))
            throw std::logic_error("cannot seal the identifier");
        if (directory.embedded) reseal(p.data() + std::size_t{directory.icb} * kBlock, kBlock);
        return;
    }
    case FidDamage::PartitionRef: putLe16(f + 28, 0); break;
    case FidDamage::DuplicateParent: f[18] = static_cast<std::uint8_t>(f[18] | 0x08); break;
    case FidDamage::MissingParent: break;
    }
    resealFid(p, e.fidOffset, e.fidLength, directory);
}

void pointFidAt(Partition& p, const MetadataImage& mi, const std::string& path, const std::string& ancestor) {
    const EntryPlace& e = entry(mi, path);
    const EntryPlace& target = entry(mi, ancestor);
    std::uint8_t* f = p.data() + e.fidOffset;
    // The block and the unique id are changed together, so the identifier agrees with its new
    // target and the cycle is the only fault. The target's own entry is not touched.
    putLe32(f + 24, target.icb);
    putLe32(f + 32, static_cast<std::uint32_t>(target.uniqueId));
    resealFid(p, e.fidOffset, e.fidLength, directoryOf(mi, e));
}

void overlapFileData(Partition& p, const MetadataImage& mi, const std::string& path, const std::string& other) {
    const EntryPlace& e = entry(mi, path);
    const EntryPlace& o = entry(mi, other);
    if (e.data.empty() || o.data.empty()) throw std::invalid_argument("both files need data");
    std::uint8_t* d = p.data() + std::size_t{e.icb} * kBlock;
    // The allocation descriptors start after the 216-byte header and the extended attributes,
    // whose length is at 208; the position follows the 4-byte extent length. With no attributes
    // that is byte 220. The extent length stays, and the other file's entry is unchanged.
    putLe32(d + 216 + le32(d + 208) + 4, o.data[0].block);
    reseal(d, kBlock);
}

// ---- volume structures ----------------------------------------------------------------------------

void damageAnchor(const std::string& image, int index, TagDamage damage) {
    if (index < 0 || index > 2) throw std::invalid_argument("anchor index");
    damageTagAt(image, areasOf(readGeometry(image)).anchors[index], damage);
}

void damageLvid(const std::string& image, LvidDamage damage) {
    const Areas a = areasOf(readGeometry(image));
    std::vector<std::uint8_t> s = readSectors(image, a.lvid, 1);
    switch (damage) {
    case LvidDamage::Missing:
        // Clears the whole integrity area, not just its first sector, and returns early because
        // the code after the switch would write the old descriptor back.
        writeSectors(image, a.lvid, std::vector<std::uint8_t>(std::size_t{a.lvidSectors} * kBlock, 0));
        return;
    case LvidDamage::Open:
        // As a format leaves it when it stops between opening and closing the integrity.
        putLe32(s.data() + 28, 0);
        s[122] = static_cast<std::uint8_t>(s[122] | 0x80);
        break;
    case LvidDamage::Foreign: {
        static const char kOther[] = "*Other UDF Writer";
        // The identifier field is 23 bytes and padded with zeros, so it is cleared first; the 17
        // characters are then copied without their terminator, leaving 6 zeros and no rest of the
        // old name.
        std::memset(s.data() + 97, 0, 23);
        std::memcpy(s.data() + 97, kOther, sizeof kOther - 1);
        break;
    }
    }
    reseal(s.data(), kBlock);
    writeSectors(image, a.lvid, s);
}

void setLvidVersions(const std::string& image, std::uint8_t formatVersion, std::uint8_t repairVersion, std::uint8_t productId) {
    const Areas a = areasOf(readGeometry(image));
    std::vector<std::uint8_t> s = readSectors(image, a.lvid, 1);
    s[122] = formatVersion;
    s[123] = repairVersion;
    s[125] = productId;
    reseal(s.data(), kBlock);
    writeSectors(image, a.lvid, s);
}

void setMetadataLocations(const std::string& image, std::uint32_t metadataFile, std::uint32_t mirrorFile, bool reserveToo) {
    const Areas a = areasOf(readGeometry(image));
    std::vector<std::uint32_t> sequences{a.mvds};
    if (reserveToo) sequences.push_back(a.rvds);
    for (std::uint32_t first : sequences) {
        // The descriptor is looked up separately in each sequence, so its place in one need not
        // match the other. If the reserve has none, this throws after the main one has already
        // been written.
        const std::uint64_t sector = findTag(image, first, a.vdsSectors, 6);
        std::vector<std::uint8_t> s = readSectors(image, sector, 1);
        putLe32(s.data() + 486, metadataFile);
        putLe32(s.data() + 490, mirrorFile);
        reseal(s.data(), kBlock);
        writeSectors(image, sector, s);
    }
}

void swapMetadataLocations(const std::string& image, bool reserveToo) {
    const Areas a = areasOf(readGeometry(image));
    // The descriptor stores blocks relative to the partition while the areas hold absolute
    // sectors, hence the subtraction. The mirror's location goes in first, which is the exchange.
    setMetadataLocations(image, a.mirrorFE - a.partitionStart, a.mffe - a.partitionStart, reserveToo);
}

void damageMetadataEntry(const std::string& image, bool mirror, MetadataAdDamage damage) {
    const Areas a = areasOf(readGeometry(image));
    const std::uint32_t sector = mirror ? a.mirrorFE : a.mffe;
    std::vector<std::uint8_t> s = readSectors(image, sector, 1);
    // Start of the allocation descriptors, each 8 bytes here: length, then position. Both come
    // after extended attributes of variable length, so the offset must be read from the entry.
    std::uint8_t* ads = s.data() + 216 + le32(s.data() + 208);
    const std::uint32_t lad = le32(s.data() + 212);
    switch (damage) {
    case MetadataAdDamage::None:
        // Uses the old length, so the bytes are cleared before the length field is set to 0.
        std::memset(ads, 0, lad);
        putLe32(s.data() + 212, 0);
        break;
    case MetadataAdDamage::MisplacedFirst: putLe32(ads + 4, le32(ads + 4) + a.eraseBlock); break;
    case MetadataAdDamage::OversizedFirst: putLe32(ads, a.eraseBlock * kBlock + kBlock); break;
    case MetadataAdDamage::OutsideFileArea:
        // One more erase block, where the mirror body lies.
        k::writeShortAd(std::span<std::uint8_t>(ads + lad, 8), a.eraseBlock * kBlock, a.mirrorBody - a.partitionStart);
        putLe32(s.data() + 212, lad + 8);
        break;
    }
    reseal(s.data(), kBlock);
    writeSectors(image, sector, s);
}

void removeFromMainVds(const std::string& image, std::uint16_t tagId) {
    const Areas a = areasOf(readGeometry(image));
    // A zeroed sector has no tag, so nothing is sealed. The reserve sequence keeps its copy, which
    // lets a test check the fallback to it.
    writeSectors(image, findTag(image, a.mvds, a.vdsSectors, tagId), std::vector<std::uint8_t>(kBlock, 0));
}

} // namespace udftree

// Descriptor tags: the CRC length rules, writing a tag, and the tag tests of a read descriptor.
#include "engine/udf/ondisk/UdfCrc.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <cstring>

namespace kivutill {

namespace {

// Computes, writes and tests the 16-byte tag at the start of a descriptor. The tag id decides how
// many bytes after the tag the CRC covers: a fixed count for some descriptors, for others one read
// from length fields through readLe, which leaves bounds to its caller. writeUdfTag needs the
// descriptor's body finished first, because it seals the bytes as they stand. inspectUdfTag
// recomputes both sums and returns the first difference with the recorded and the expected value.
std::uint64_t readLe(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = value << 8 | bytes[offset + i];
    return value;
}

UDF_DESC_TAG readTag(std::span<const std::uint8_t> descriptor) {
    UDF_DESC_TAG tag;
    std::memcpy(&tag, descriptor.data(), sizeof tag);
    return tag;
}

} // namespace

std::optional<std::uint16_t> udfCrcLengthRule(std::uint16_t tagId, std::span<const std::uint8_t> descriptor) {
    // Stays larger than the span when the descriptor is too short for its length fields; the
    // single test after the switch then refuses it, so the cases need no error path of their own.
    std::size_t needed = 0;  // bytes the rule reads
    std::uint64_t length = 0;
    switch (tagId) {
    case kUdfTagPVD:
    case kUdfTagAVDP:
    case kUdfTagIUVD:
    case kUdfTagPD:
    case kUdfTagTD:
    case kUdfTagFSD:
        needed = 16;
        length = 496;
        break;
    case kUdfTagLVD:
        needed = 268;
        if (descriptor.size() >= needed)
            length = 424 + readLe(descriptor, 264, 4);
        break;
    case kUdfTagUSD:
        needed = 24;
        if (descriptor.size() >= needed)
            length = 8 + 8 * readLe(descriptor, 20, 4);
        break;
    case kUdfTagLVID:
        needed = 80;
        if (descriptor.size() >= needed)
            length = 64 + 8 * readLe(descriptor, 72, 4) + readLe(descriptor, 76, 4);
        break;
    // The sum rounds the whole descriptor up to 4 bytes and takes off the tag: a 9-byte name and
    // no implementation use give (9 + 0 + 25) & ~3 = 32, and 16 + 32 = 48 is 38 + 9 rounded up.
    case kUdfTagFID:
        needed = 38;
        if (descriptor.size() >= needed)
            length = (readLe(descriptor, 19, 1) + readLe(descriptor, 36, 2) + 25) & ~std::uint64_t{3};
        break;
    case kUdfTagAED:
        needed = 24;
        if (descriptor.size() >= needed)
            length = 8 + readLe(descriptor, 20, 4);
        break;
    case kUdfTagSBD:
        needed = 24;
        length = 8;
        break;
    case kUdfTagEXFE:
        needed = 216;
        if (descriptor.size() >= needed)
            length = 200 + readLe(descriptor, 208, 4) + readLe(descriptor, 212, 4);
        break;
    default:
        return std::nullopt;
    }
    // The sums are 64-bit, so large recorded lengths reach this test without wrapping.
    if (descriptor.size() < needed || length > 0xFFFF || 16 + length > descriptor.size())
        return std::nullopt;
    return static_cast<std::uint16_t>(length);
}

bool writeUdfTag(std::span<std::uint8_t> descriptor, std::uint16_t tagId, std::uint16_t serial,
                 std::uint32_t location, std::uint16_t crcLength) {
    if (descriptor.size() < sizeof(UDF_DESC_TAG) + crcLength)
        return false;
    UDF_DESC_TAG tag;
    tag.tagIdentifier = tagId;
    tag.descriptorVersion = kUdfDescriptorVersion;
    tag.reserved = 0;
    tag.tagSerialNumber = serial;
    tag.descriptorCRCLength = crcLength;
    tag.tagLocation = location;
    tag.descriptorCRC = udfCrc(descriptor.subspan(sizeof(UDF_DESC_TAG), crcLength));
    // Last, so that it covers the CRC, the CRC length and the location.
    tag.tagChecksum = udfTagChecksum(tag);
    std::memcpy(descriptor.data(), &tag, sizeof tag);
    return true;
}

UdfTagStatus inspectUdfTag(std::span<const std::uint8_t> descriptor, std::uint16_t expectedTagId,
                           std::uint32_t descriptorSize) {
    if (descriptor.size() < sizeof(UDF_DESC_TAG))
        return {UdfTagError::Truncated, static_cast<std::uint32_t>(descriptor.size()), sizeof(UDF_DESC_TAG)};
    const UDF_DESC_TAG tag = readTag(descriptor);
    if (tag.tagIdentifier != expectedTagId)
        return {UdfTagError::TagId, tag.tagIdentifier, expectedTagId};
    const std::uint8_t checksum = udfTagChecksum(tag);
    if (tag.tagChecksum != checksum)
        return {UdfTagError::Checksum, tag.tagChecksum, checksum};
    // The CRC length is used only now, after the checksum that covers it has matched.
    const std::uint32_t extent = sizeof(UDF_DESC_TAG) + std::uint32_t{tag.descriptorCRCLength};
    if (extent > descriptorSize)
        return {UdfTagError::CrcLength, extent, descriptorSize};
    // descriptorSize is the caller's limit, the span is what can be read; the CRC below must stay
    // within both.
    if (extent > descriptor.size())
        return {UdfTagError::CrcLength, extent, static_cast<std::uint32_t>(descriptor.size())};
    const std::uint16_t crc = udfCrc(descriptor.subspan(sizeof(UDF_DESC_TAG), tag.descriptorCRCLength));
    if (tag.descriptorCRC != crc)
        return {UdfTagError::Crc, tag.descriptorCRC, crc};
    return {};
}

} // namespace kivutill

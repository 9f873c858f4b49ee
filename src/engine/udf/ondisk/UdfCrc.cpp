/*
 * Computes the two check values of a descriptor tag: a table-driven CRC and a byte sum that skips
 * its own field.
 */
#include "engine/udf/ondisk/UdfCrc.h"

#include <cstring>

namespace kivutill {

std::uint16_t udfCrc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    // The top CRC byte XORed with the input picks the entry: a lone 0x01 gives 0x1021.
    for (const std::uint8_t b : bytes)
        crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFFu]);
    return crc;
}

std::uint8_t udfTagChecksum(const UDF_DESC_TAG& tag) {
    std::uint8_t bytes[sizeof(UDF_DESC_TAG)];
    std::memcpy(bytes, &tag, sizeof bytes);
    unsigned sum = 0;
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        if (i != offsetof(UDF_DESC_TAG, tagChecksum))
            sum += bytes[i];
    return static_cast<std::uint8_t>(sum & 0xFFu);
}

} // namespace kivutill

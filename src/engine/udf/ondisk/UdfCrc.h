#pragma once
// Descriptor CRC and tag checksum of ECMA-167 3/7.2.
#include "engine/udf/ondisk/UdfTypes.h"

#include <array>
#include <cstdint>
#include <span>

namespace kivutill {

namespace detail {
constexpr std::array<std::uint16_t, 256> makeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
        table[i] = static_cast<std::uint16_t>(crc & 0xFFFFu);
    }
    return table;
}
} // namespace detail

// CRC-CCITT table of ECMA-167 3/7.2.6: x^16 + x^12 + x^5 + 1, most significant bit first.
inline constexpr std::array<std::uint16_t, 256> CRC_TABLE = detail::makeCrcTable();
static_assert(CRC_TABLE[1] == 0x1021 && CRC_TABLE[255] == 0x1EF0);

// CRC of ECMA-167 3/7.2.6 over bytes: initial value 0, no final inversion. Empty input gives 0.
std::uint16_t udfCrc(std::span<const std::uint8_t> bytes);

// Tag checksum: the sum modulo 256 of tag bytes 0-3 and 5-15 (the checksum byte excluded).
std::uint8_t udfTagChecksum(const UDF_DESC_TAG& tag);

} // namespace kivutill

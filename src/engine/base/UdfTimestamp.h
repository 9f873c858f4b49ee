#pragma once
// The 12-byte timestamp of ECMA-167 1/7.3, laid out as it is recorded on the medium
// (little-endian fields).
#include <bit>
#include <cstdint>
#include <type_traits>

namespace kivutill {

struct UdfTimestamp {
    // Bits 12-15: type (1 = local time); bits 0-11: offset from UTC in minutes east, as a
    // 12-bit two's-complement value.
    std::uint16_t typeAndTimezone = 0;
    std::uint16_t year = 0;  // full year
    std::uint8_t month = 0;  // 1-12
    std::uint8_t day = 0;    // 1-31
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t centiseconds = 0;
    std::uint8_t hundredsOfMicroseconds = 0;
    std::uint8_t microseconds = 0;
};

static_assert(sizeof(UdfTimestamp) == 12, "ECMA-167 timestamp is 12 bytes");
static_assert(std::is_trivially_copyable_v<UdfTimestamp>);
static_assert(std::endian::native == std::endian::little, "recorded fields are little-endian");

} // namespace kivutill

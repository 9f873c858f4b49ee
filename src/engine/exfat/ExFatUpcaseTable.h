#pragma once
// The exFAT up-case table every exFAT volume the product writes records (the compressed
// recommended table of the exFAT specification), and the exFAT table checksum. Shared by the
// disk writer and the card object's own exFAT writer.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kivutill {

inline constexpr std::size_t kExFatUpcaseTableBytes = 5836;
// exFatTableChecksum of kExFatUpcaseTable; recorded in the up-case table directory entry.
inline constexpr std::uint32_t kExFatUpcaseTableChecksum = 0xE619D30Du;

extern const std::array<std::uint8_t, kExFatUpcaseTableBytes> kExFatUpcaseTable;

// The exFAT table checksum: for each byte, checksum = (checksum rotated right by 1) + byte,
// 32-bit.
std::uint32_t exFatTableChecksum(const std::uint8_t* data, std::size_t length);

} // namespace kivutill

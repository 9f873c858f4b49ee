#pragma once
// The cards' media-information mode page (MODE SENSE(10) page 0x20) as the engine reads it.
// Offsets are from the start of the mode data (8-byte mode parameter header first);
// multi-byte values are little-endian.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kivutill::cardpage {

inline constexpr std::uint8_t kPageCode = 0x20;
inline constexpr std::size_t kMediumType = 2;
inline constexpr std::size_t kDeviceSpecific = 3;      // bit 7: write protected
inline constexpr std::uint8_t kWriteProtectBit = 0x80;
inline constexpr std::size_t kSerial = 18;             // 8 bytes
inline constexpr std::size_t kVendorWord = 38;         // u16
inline constexpr std::size_t kPageSize = 42;           // u16, bytes
inline constexpr std::size_t kPageGroupSize = 44;      // u16, sectors
inline constexpr std::size_t kEraseBlockSize = 46;     // u32, sectors
inline constexpr std::size_t kModelName = 74;          // up to 64 ASCII bytes
inline constexpr std::size_t kModelNameWidth = 64;
inline constexpr std::uint8_t kKivMediumType = 0x80;

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

// Whether the model name names the Kiv card family.
inline bool isKivModel(const std::uint8_t* page) {
    return page[kModelName] == 'K' && page[kModelName + 1] == 'i' && page[kModelName + 2] == 'v';
}

// The model name: from kModelName up to the first NUL, and never at or past `end` (the
// offset of a field that follows it on the page); trailing spaces removed.
inline std::string modelName(const std::uint8_t* page, std::size_t end) {
    const std::size_t limit = end > kModelName ? end - kModelName : 0;
    const std::size_t width = limit < kModelNameWidth ? limit : kModelNameWidth;
    std::size_t n = 0;
    while (n < width && page[kModelName + n] != 0) ++n;
    std::string name(reinterpret_cast<const char*>(page + kModelName), n);
    const auto last = name.find_last_not_of(' ');
    name.erase(last == std::string::npos ? 0 : last + 1);
    return name;
}

} // namespace kivutill::cardpage

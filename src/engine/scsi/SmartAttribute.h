#pragma once
// One entry of an ATA SMART attribute table (12 bytes).
#include <cstdint>

namespace kivutill {

#pragma pack(push, 1)
struct SmartAttribute {
    std::uint8_t id;
    std::uint16_t flags;
    std::uint8_t current;
    std::uint8_t worst;
    std::uint8_t raw[6];  // little-endian
    std::uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(SmartAttribute) == 12);

} // namespace kivutill

#pragma once
// What every area builder and every descriptor owner answers: where its first descriptor is
// recorded.
#include <cstdint>

namespace kivutill {

class IfCommon {
public:
    virtual ~IfCommon() = default;
    // Tag location of the first descriptor: the absolute sector outside any partition, else the
    // block relative to the start of the partition that holds it.
    virtual std::uint32_t getLocation() const = 0;
};

} // namespace kivutill

#pragma once
// What an area of a Kiv UDF volume needs of the layout it lies in: the logical block size and
// where each address space starts. FormatData answers it; the layout's areas
// (DescriptorDataBase) see their layout only through it, so that the layout may own its areas
// without the areas depending on the layout.
#include <cstdint>

namespace kivutill {

class VolumeSpaces {
public:
    // Bytes of a logical block (the card's page size P).
    virtual std::uint32_t getPageSize() const = 0;
    // First volume sector of the address space of reference (0 the physical partition, 1 the
    // metadata partition, 65535 the volume itself, which starts at 0).
    virtual std::uint32_t getSpaceStart(std::uint16_t reference) const = 0;

protected:
    VolumeSpaces() = default;
    VolumeSpaces(const VolumeSpaces&) = default;
    VolumeSpaces& operator=(const VolumeSpaces&) = default;
    // Not deleted through this interface.
    ~VolumeSpaces() = default;
};

} // namespace kivutill

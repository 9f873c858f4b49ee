#pragma once
// A volume descriptor sequence (area 5, main, or area 6, reserve): six consecutive sectors from
// the area's first one, with sequence numbers 0-4: primary, implementation use, partition,
// logical volume and unallocated space descriptor, then the terminating descriptor. The rest of
// the area stays as the zeroed buffer was.
#include "engine/udf/build/DescriptorBuilder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kivutill {

class VDSDescriptorData : public DescriptorBuilder {
public:
    static constexpr int kMain = 0;
    static constexpr int kReserve = 1;
    static constexpr std::size_t kDescriptorCount = 6;

    // marker: kMain or kReserve. The area must hold six sectors.
    VDSDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                      int marker);
    ~VDSDescriptorData() override;

    // The six descriptors at buffer + i * sector size, in order; false at the first failure.
    bool makeData(std::uint8_t* buffer) override;

    int getMarker() const { return m_nMarker; }
    // The builder of the i-th sector of the sequence (i < 6).
    DescriptorDataBase& getDescriptor(std::size_t i) const;

private:
    std::array<std::unique_ptr<DescriptorDataBase>, kDescriptorCount> m_descriptors;
    int m_nMarker;
    std::uint32_t m_ulCounter = 0;  // sequence numbers given so far
};

} // namespace kivutill

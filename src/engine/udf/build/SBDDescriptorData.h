#pragma once
// A space bitmap descriptor (ECMA-167 4/14.12): header, then one bit a block, 1 = free. The
// layout clears the bits of the blocks it records as used and learns the free count.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

#include <cstdint>

namespace kivutill {

class SBDDescriptorData : public DescriptorData<SBDDescriptor> {
public:
    // selector: the partition whose blocks the bitmap maps (0 physical, 1 metadata).
    SBDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                      std::uint16_t selector);

    // Writes Number of Bits and Number of Bytes, sets every bitmap byte to 0xFF, then clears the
    // used blocks (MakeBitMap). Programming errors: fewer bytes than the bits need, a bitmap
    // longer than the area.
    bool make(std::uint8_t* buffer) override;

    std::uint32_t getNumberOfBits() const { return m_ulBits; }
    std::uint32_t getNumberOfBytes() const { return m_ulBytes; }
    std::uint16_t getSelector() const { return m_usSelector; }

protected:
    // Clears the used blocks of the selected partition in the bitmap and records bits - used as
    // that partition's free space in the layout.
    void MakeBitMap(std::uint8_t* bitmap);

    std::uint32_t m_ulBits = 0;
    std::uint32_t m_ulBytes = 0;
    std::uint16_t m_usSelector;
};

} // namespace kivutill

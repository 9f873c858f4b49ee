#pragma once
// A space bitmap descriptor (ECMA-167 4/14.12): header, then one bit a block, 1 = free. The
// layout clears the bits of the blocks it records as used and learns the free count.
//
// The area is made whole (makeData) or a piece at a time (makeSectors): the bitmap of a 2 TiB card
// is 128 MiB, and its writer holds no more than one page group of it. The header's tag covers the
// header only (CRC length 8), so the first piece can be sealed before the rest is made.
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

    bool isStreamed() const override { return true; }
    // The same bytes a piece at a time, the first piece with the sealed tag.
    bool makeSectors(std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) override;

    std::uint32_t getNumberOfBits() const { return m_ulBits; }
    std::uint32_t getNumberOfBytes() const { return m_ulBytes; }
    std::uint16_t getSelector() const { return m_usSelector; }

protected:
    // Sets m_ulBits and m_ulBytes for the area's partition.
    virtual void sizeBitmap() = 0;
    // Clears the used blocks of the selected partition in bytes [firstByte, firstByte + byteCount)
    // of the bitmap, which start at window; answers how many bits it cleared.
    std::uint32_t MakeBitMap(std::uint8_t* window, std::uint64_t firstByte, std::uint64_t byteCount);

    std::uint32_t m_ulBits = 0;
    std::uint32_t m_ulBytes = 0;
    std::uint16_t m_usSelector;

private:
    // Bytes [from, from + length) of the area into piece (zeroed by the caller); seal: also the
    // tag, when the piece holds the header. The piece that ends the bitmap records bits - used
    // as the partition's free space in the layout.
    bool makePiece(std::uint8_t* piece, std::uint64_t from, std::uint64_t length, bool seal);

    std::uint32_t m_ulCleared = 0;  // bits cleared so far by the pieces of this making
};

} // namespace kivutill

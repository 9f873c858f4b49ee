#pragma once
// The integrity sequence (area 7): the logical volume integrity descriptor in its first sector
// and a terminating descriptor in the next one.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

#include <cstdint>

namespace kivutill {

class LVIDDescriptorData : public DescriptorData<LVIDDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // The only way to build the sequence: records the layout's time, counts, free space table
    // and partition lengths, uniqueId, the integrity type (open: 0, else 1) and the open bit of
    // the implementation identifier, in suffix byte 2 when format (a format writes it) or in
    // byte 3 (a repair writes it). The area must hold two sectors.
    bool makeData(std::uint8_t* buffer, std::uint64_t uniqueId, bool open, bool format);
    // Programming error: the sequence needs the values above.
    bool makeData(std::uint8_t* buffer) override;

    bool make(std::uint8_t* buffer) override;

    bool isOpen() const { return m_ucOpen != 0; }
    bool isFormat() const { return m_ucFormat != 0; }
    std::uint64_t getUniqueID() const { return m_ullUniqueID; }

private:
    std::uint8_t m_ucOpen = 0;
    std::uint8_t m_ucFormat = 0;
    std::uint64_t m_ullUniqueID = 0;
};

} // namespace kivutill

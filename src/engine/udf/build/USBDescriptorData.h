#pragma once
// The unallocated space bitmap of the physical partition (area 14).
#include "engine/udf/build/SBDDescriptorData.h"

namespace kivutill {

class USBDescriptorData : public SBDDescriptorData {
public:
    USBDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference);

protected:
    // Bits: the partition's length in blocks; bytes: the area's length less the 24-byte header.
    void sizeBitmap() override;
};

} // namespace kivutill

#pragma once
// The metadata bitmap body (area 11): the space bitmap of the metadata partition.
#include "engine/udf/build/SBDDescriptorData.h"

namespace kivutill {

class MBBDescriptorData : public SBDDescriptorData {
public:
    MBBDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference);

protected:
    // Bits: the layout's metadata bitmap bit count; bytes: as many as they need.
    void sizeBitmap() override;
};

} // namespace kivutill

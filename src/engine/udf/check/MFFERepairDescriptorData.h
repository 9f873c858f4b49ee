#pragma once
// An extended file entry read from the medium, tested at a given place and length and
// re-stamped by the repair: makeData records the layout's implementation identifier in the
// entry already in the buffer and rebuilds its tag.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class MFFERepairDescriptorData : public DescriptorData<EXFEDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // Writes the implementation identifier (offset 168) only; false when the area is too short
    // to hold it.
    bool make(std::uint8_t* buffer) override;
};

} // namespace kivutill

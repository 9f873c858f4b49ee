#pragma once
// Terminating descriptor of the integrity sequence, in the sector after the integrity descriptor.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class LVID_TDDescriptorData : public DescriptorData<TDDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // No body: the tag of a zeroed sector.
    bool make(std::uint8_t*) override { return true; }
};

} // namespace kivutill

#pragma once
// Terminating descriptor of a volume descriptor sequence (tag location: its absolute sector).
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class VDS_TDDescriptorData : public DescriptorData<TDDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // No body: the tag of a zeroed sector.
    bool make(std::uint8_t*) override { return true; }
};

} // namespace kivutill

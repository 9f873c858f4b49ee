#pragma once
// Terminating descriptor after the file set descriptor (block 1 of the metadata partition).
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class MFB_TDDescriptorData : public DescriptorData<TDDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // No body: the tag of a zeroed sector.
    bool make(std::uint8_t*) override { return true; }
};

} // namespace kivutill

#pragma once
// File set descriptor at a given place: tests one read from the medium and re-seals one whose
// body was changed in place.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class FSDCheckDescriptorData : public DescriptorData<FSDDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // No body: makeData seals the body already in the buffer.
    bool make(std::uint8_t*) override { return true; }
};

} // namespace kivutill

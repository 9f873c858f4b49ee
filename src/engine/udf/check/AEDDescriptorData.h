#pragma once
// Allocation extent descriptor at a given place and length: tests one read from the medium and
// re-seals one whose body was changed in place (the tag follows the lengths the body records).
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class AEDDescriptorData : public DescriptorData<AEDDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // No body: makeData seals the body already in the buffer.
    bool make(std::uint8_t*) override { return true; }
};

} // namespace kivutill

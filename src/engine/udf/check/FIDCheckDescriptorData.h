#pragma once
// File identifier descriptor at a given place and length: tests one read from the medium and
// re-seals one that was moved or changed in place.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class FIDCheckDescriptorData : public DescriptorData<FIDDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // No body: makeData seals the body already in the buffer.
    bool make(std::uint8_t*) override { return true; }
};

} // namespace kivutill

#pragma once
// The volume recognition sequence (area 1, ECMA-167 2/8.3): "BEA01", "NSR03" and "TEA01" in the
// first three sectors of the area; the rest stays as the zeroed buffer was.
#include "engine/udf/build/DescriptorBuilder.h"

namespace kivutill {

class VRSDescriptorData : public DescriptorBuilder {
public:
    using DescriptorBuilder::DescriptorBuilder;

    bool makeData(std::uint8_t* buffer) override;
};

} // namespace kivutill

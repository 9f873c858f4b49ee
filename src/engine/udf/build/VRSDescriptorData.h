#pragma once
// The volume recognition sequence (area 1, ECMA-167 2/8.3): "BEA01", "NSR03" and "TEA01" in the
// first three sectors of the area; the rest stays as the zeroed buffer was.
#include "engine/udf/layout/DescriptorDataBase.h"

namespace kivutill {

class VRSDescriptorData : public DescriptorDataBase {
public:
    using DescriptorDataBase::DescriptorDataBase;

    bool makeData(std::uint8_t* buffer) override;
};

} // namespace kivutill

#pragma once
// An area written as zeros over its whole length: the system area (area 0) and the sector kept
// free for a foreign integrity descriptor (area 15).
#include "engine/udf/layout/DescriptorDataBase.h"

namespace kivutill {

class LSN0Data : public DescriptorDataBase {
public:
    using DescriptorDataBase::DescriptorDataBase;

    bool makeData(std::uint8_t* buffer) override;
};

} // namespace kivutill

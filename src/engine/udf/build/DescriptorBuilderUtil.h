#pragma once
// Small helpers shared by the area builders.
#include "engine/udf/layout/DescriptorDataBase.h"
#include "engine/udf/layout/DescriptorEnum.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/base/KivAssert.h"

#include <cstdint>
#include <span>

namespace kivutill {

// The builder of kind in layout. A layout of this engine always has the builders that other
// builders take values from; a missing one is a programming error.
inline DescriptorDataBase& requireDescriptorData(const FormatData& layout, DescriptorEnum kind) {
    DescriptorDataBase* builder = layout.getDescriptorData(kind);
    KIV_ASSERT(builder != nullptr);
    return *builder;
}

// The bytes of an area of length bytes at buffer.
inline std::span<std::uint8_t> areaBytes(std::uint8_t* buffer, std::uint32_t length) {
    KIV_ASSERT(buffer != nullptr);
    return std::span<std::uint8_t>(buffer, length);
}

} // namespace kivutill

#pragma once
// How a layout makes the builder of each area: one maker per area kind. A layout made with no
// maker for a kind still places and registers that area; it only has no builder for it.
#include "engine/udf/layout/DescriptorDataBase.h"
#include "engine/udf/layout/DescriptorEnum.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace kivutill {

class FormatData;

// One area as the layout places it.
struct DescriptorArea {
    DescriptorEnum kind = DescriptorEnum::LSN0;
    std::uint32_t location = 0;   // absolute first sector
    std::uint32_t length = 0;     // bytes
    std::uint16_t reference = 0;  // 0 physical partition, 1 metadata partition, 65535 volume
};

using DescriptorMaker = std::function<std::unique_ptr<DescriptorDataBase>(FormatData& layout, const DescriptorArea& area)>;

class DescriptorFactory {
public:
    DescriptorFactory& set(DescriptorEnum kind, DescriptorMaker maker) {
        m_makers[toIndex(kind)] = std::move(maker);
        return *this;
    }
    bool has(DescriptorEnum kind) const { return static_cast<bool>(m_makers[toIndex(kind)]); }
    // The builder of area, or null when no maker is set for its kind.
    std::unique_ptr<DescriptorDataBase> make(FormatData& layout, const DescriptorArea& area) const {
        const DescriptorMaker& maker = m_makers[toIndex(area.kind)];
        return maker ? maker(layout, area) : nullptr;
    }

private:
    std::array<DescriptorMaker, kDescriptorEnumCount> m_makers;
};

} // namespace kivutill

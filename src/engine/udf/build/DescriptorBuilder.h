#pragma once
// The base of this engine's area builders: an area (DescriptorDataBase) of a FormatData layout,
// from which the builder takes what it writes (geometry, identifiers, label, places of the other
// areas, used space and counters).
#include "engine/udf/layout/DescriptorDataBase.h"

#include <cstdint>

namespace kivutill {

class FormatData;

class DescriptorBuilder : public DescriptorDataBase {
public:
    // layout: not owned, outlives the builder; the area as DescriptorDataBase takes it.
    DescriptorBuilder(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference);
    ~DescriptorBuilder() override;
    DescriptorBuilder(const DescriptorBuilder&) = default;
    DescriptorBuilder& operator=(const DescriptorBuilder&) = default;

    FormatData* getFormatData() const { return m_pFormatData; }

protected:
    FormatData* m_pFormatData;
};

} // namespace kivutill

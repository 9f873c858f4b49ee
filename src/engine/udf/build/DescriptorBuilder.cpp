/*
 * Passes the area to DescriptorDataBase and keeps its own layout pointer, which derived builders
 * read when writing their bytes.
 */
#include "engine/udf/build/DescriptorBuilder.h"

#include "engine/udf/layout/FormatData.h"

namespace kivutill {

DescriptorBuilder::DescriptorBuilder(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                     std::uint16_t reference)
    : DescriptorDataBase(layout, location, length, reference), m_pFormatData(layout) {}

DescriptorBuilder::~DescriptorBuilder() = default;

} // namespace kivutill

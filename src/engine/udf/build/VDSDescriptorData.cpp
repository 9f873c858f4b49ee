/*
 * Lays out a volume descriptor sequence as six one-sector builders and runs them in order over one
 * buffer. The constructor fixes each builder's sector and, but for the terminating one, its
 * sequence number, so makeData only has to hand each builder its own slice. The main and the
 * reserve sequence are separate objects, each counting from 0.
 */
#include "engine/udf/build/VDSDescriptorData.h"

#include "engine/udf/layout/FormatData.h"
#include "engine/base/KivAssert.h"
#include "engine/udf/build/VDS_IUVDDescriptorData.h"
#include "engine/udf/build/VDS_LVDDescriptorData.h"
#include "engine/udf/build/VDS_PDDescriptorData.h"
#include "engine/udf/build/VDS_PVDDescriptorData.h"
#include "engine/udf/build/VDS_TDDescriptorData.h"
#include "engine/udf/build/VDS_USDDescriptorData.h"

namespace kivutill {

VDSDescriptorData::VDSDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                     std::uint16_t reference, int marker)
    : DescriptorBuilder(layout, location, length, reference), m_nMarker(marker) {
    KIV_ASSERT(marker == kMain || marker == kReserve);
    KIV_ASSERT(getSectorLength() >= kDescriptorCount);
    const std::uint32_t sector = layout->getPageSize();
    std::uint32_t at = location;
    // Position and number advance together: for location 100 the primary descriptor gets sector
    // 100 and number 0, the unallocated space descriptor sector 104 and number 4. The terminating
    // one takes sector 105 and no number.
    m_descriptors[0] = std::make_unique<VDS_PVDDescriptorData>(layout, at++, sector, reference, m_ulCounter++);
    m_descriptors[1] = std::make_unique<VDS_IUVDDescriptorData>(layout, at++, sector, reference, m_ulCounter++);
    m_descriptors[2] = std::make_unique<VDS_PDDescriptorData>(layout, at++, sector, reference, m_ulCounter++);
    m_descriptors[3] = std::make_unique<VDS_LVDDescriptorData>(layout, at++, sector, reference, m_ulCounter++);
    m_descriptors[4] = std::make_unique<VDS_USDDescriptorData>(layout, at++, sector, reference, m_ulCounter++);
    m_descriptors[5] = std::make_unique<VDS_TDDescriptorData>(layout, at, sector, reference);
}

VDSDescriptorData::~VDSDescriptorData() = default;

bool VDSDescriptorData::makeData(std::uint8_t* buffer) {
    KIV_ASSERT(buffer != nullptr);
    const std::uint32_t sector = m_pFormatData->getPageSize();
    // With 2048-byte sectors the terminating descriptor goes to byte 10240. After a failure the
    // sectors made before it stay in the buffer.
    for (std::size_t i = 0; i < kDescriptorCount; ++i)
        if (!m_descriptors[i]->makeData(buffer + i * sector))
            return false;
    return true;
}

DescriptorDataBase& VDSDescriptorData::getDescriptor(std::size_t i) const {
    KIV_ASSERT(i < kDescriptorCount);
    return *m_descriptors[i];
}

} // namespace kivutill

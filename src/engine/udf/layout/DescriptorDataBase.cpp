/*
 * Keeps one area's absolute place and byte length, and derives its partition-relative address and
 * sector count from the layout each time they are asked for.
 */
#include "engine/udf/layout/DescriptorDataBase.h"

#include "engine/base/KivAssert.h"
#include "engine/udf/ondisk/UdfTypes.h"

namespace kivutill {

DescriptorDataBase::DescriptorDataBase(const VolumeSpaces* layout, std::uint32_t location, std::uint32_t length,
                                       std::uint16_t reference)
    : m_pSpaces(layout), m_ulLocation(location), m_ulLength(length), m_usPartitionRef(reference) {
    KIV_ASSERT(layout != nullptr);
    KIV_ASSERT(length >= sizeof(UDF_DESC_TAG));
    KIV_ASSERT(reference == kPhysicalPartition || reference == kMetadataPartition || reference == kVolume);
}

DescriptorDataBase::~DescriptorDataBase() = default;

std::uint32_t DescriptorDataBase::getLocation() const {
    // Volume areas already count from sector 0. For the others the layout must know the
    // partition's start by now: absolute sector 2050 with a start of 1024 gives 1026.
    if (m_usPartitionRef == kVolume)
        return m_ulLocation;
    return m_ulLocation - m_pSpaces->getSpaceStart(m_usPartitionRef);
}

bool DescriptorDataBase::checkData(const std::uint8_t*) { return true; }

std::uint32_t DescriptorDataBase::getDataSectorLength() const { return getSectorLength(); }

bool DescriptorDataBase::isStreamed() const { return false; }

bool DescriptorDataBase::makeSectors(std::uint8_t*, std::uint32_t, std::uint32_t) {
    assertionFailed("an area that is not streamed is made whole (makeData)", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

std::uint32_t DescriptorDataBase::getSectorLength() const {
    // Dividing first avoids the wrap that adding sector - 1 could cause: 12184 bytes in 2048-byte
    // sectors give 5, plus 1 for the remainder.
    const std::uint32_t sector = m_pSpaces->getPageSize();
    return m_ulLength / sector + (m_ulLength % sector != 0 ? 1u : 0u);
}

} // namespace kivutill

/*
 * Sizes the physical partition's bitmap so that it fills the rest of its area, even where the
 * partition needs fewer bytes.
 */
#include "engine/udf/build/USBDescriptorData.h"

#include "engine/base/KivAssert.h"
#include "engine/udf/ondisk/UdfRecords.h"

namespace kivutill {

USBDescriptorData::USBDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                     std::uint16_t reference)
    : SBDDescriptorData(layout, location, length, reference, kPhysicalPartition) {}

void USBDescriptorData::sizeBitmap() {
    // Checked first because the unsigned subtraction below would wrap for an area shorter than the
    // header.
    KIV_ASSERT(m_ulLength >= sizeof(UdfSBDHeader));
    m_ulBits = m_pFormatData->getPartitionPos().ulSectors;
    m_ulBytes = m_ulLength - static_cast<std::uint32_t>(sizeof(UdfSBDHeader));
}

} // namespace kivutill

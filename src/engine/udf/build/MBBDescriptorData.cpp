/*
 * Sizes the metadata partition's space bitmap from the layout's bit count.
 */
#include "engine/udf/build/MBBDescriptorData.h"

namespace kivutill {

MBBDescriptorData::MBBDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                     std::uint16_t reference)
    : SBDDescriptorData(layout, location, length, reference, kMetadataPartition) {}

void MBBDescriptorData::sizeBitmap() {
    m_ulBits = m_pFormatData->getMetadataBitmapBits();
    // Rounds up to whole bytes: 17 bits need 2 + 1 = 3, 16 need 2.
    m_ulBytes = m_ulBits / 8 + (m_ulBits % 8 != 0 ? 1u : 0u);
}

} // namespace kivutill

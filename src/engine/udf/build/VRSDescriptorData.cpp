/*
 * Writes the volume recognition sequence by copying three ready-made 2048-byte records to the
 * starts of consecutive sectors.
 */
#include "engine/udf/build/VRSDescriptorData.h"

#include "engine/udf/layout/FormatData.h"
#include "engine/base/KivAssert.h"

#include <array>
#include <cstring>

namespace kivutill {

bool VRSDescriptorData::makeData(std::uint8_t* buffer) {
    KIV_ASSERT(buffer != nullptr);
    const std::uint32_t sector = m_pFormatData->getPageSize();
    // Each volume structure descriptor is one 2048-byte record at the start of its sector.
    KIV_ASSERT(sector >= FormatData::FI_BEA01.size() && getSectorLength() >= 3);
    // The order matters: KivVolumeStatus accepts the NSR record only after BEA01 and before TEA01.
    const std::array<const std::array<std::uint8_t, 2048>*, 3> sequence = {&FormatData::FI_BEA01, &FormatData::FI_NSR03,
                                                                           &FormatData::FI_TEA01};
    // The step is the sector size, not the record size: 4096-byte sectors put the records at bytes
    // 0, 4096 and 8192.
    for (std::size_t i = 0; i < sequence.size(); ++i)
        std::memcpy(buffer + i * sector, sequence[i]->data(), sequence[i]->size());
    return true;
}

} // namespace kivutill

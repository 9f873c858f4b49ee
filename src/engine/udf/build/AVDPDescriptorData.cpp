/*
 * Writes an anchor's body by copying the extents of the main and reserve sequences from their
 * builders in the layout. Tagging is left to makeData, which calls make first.
 */
#include "engine/udf/build/AVDPDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

AVDPDescriptorData::AVDPDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                       std::uint16_t reference, int index)
    : DescriptorData(layout, location, length, reference), m_nIndex(index) {}

bool AVDPDescriptorData::make(std::uint8_t* buffer) {
    // Lengths and locations are read at build time, so both sequences must be in the layout with
    // their final places before an anchor is made.
    const DescriptorDataBase& main = requireDescriptorData(*m_pFormatData, DescriptorEnum::MVDS);
    const DescriptorDataBase& reserve = requireDescriptorData(*m_pFormatData, DescriptorEnum::RVDS);
    UdfAVDPFields fields;
    fields.mainSequence.length = main.getLength();
    fields.mainSequence.location = main.getLocation();
    fields.reserveSequence.length = reserve.getLength();
    fields.reserveSequence.location = reserve.getLocation();
    const bool encoded = encodeAVDP(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    return true;
}

} // namespace kivutill

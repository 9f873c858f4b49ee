#include "engine/udf/check/MFFERepairDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecords.h"

#include <cstddef>
#include <cstring>

namespace kivutill {

bool MFFERepairDescriptorData::make(std::uint8_t* buffer) {
    constexpr std::size_t at = offsetof(UdfEXFEHeader, implementationIdentifier);
    // The length comes from the entry's ICB on the medium.
    if (m_ulLength < at + sizeof(UdfEntityId))
        return false;
    std::memcpy(areaBytes(buffer, m_ulLength).data() + at, &FormatData::FI_IMPLEMENTATION_ID, sizeof(UdfEntityId));
    return true;
}

} // namespace kivutill

/*
 * Turns an area kind into its name through a table indexed by the enumerator's value, so the table
 * must keep the enumeration's order.
 */
#include "engine/udf/layout/DescriptorEnum.h"

namespace kivutill {

const char* descriptorEnumName(DescriptorEnum kind) {
    static constexpr const char* kNames[kDescriptorEnumCount] = {
        "LSN0", "VRS",  "AVDP_256", "AVDP_N_256", "AVDP_N", "MVDS",       "RVDS", "LVID",
        "MBFE", "MFFE", "MFFE_MIRROR", "MBB",    "MFB",    "MFB_MIRROR", "USB",  "NO_LVID",
    };
    const std::size_t index = toIndex(kind);
    return index < kDescriptorEnumCount ? kNames[index] : "?";
}

} // namespace kivutill

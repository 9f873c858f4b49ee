/*
 * Clears all m_ulLength bytes of its area, so buffer must hold that many.
 */
#include "engine/udf/build/LSN0Data.h"

#include "engine/base/KivAssert.h"

#include <cstring>

namespace kivutill {

bool LSN0Data::makeData(std::uint8_t* buffer) {
    KIV_ASSERT(buffer != nullptr);
    std::memset(buffer, 0, m_ulLength);
    return true;
}

} // namespace kivutill

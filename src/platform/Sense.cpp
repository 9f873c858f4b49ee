#include "platform/Sense.h"

#include <algorithm>

namespace platform {

namespace {

std::uint8_t byteAt(const std::uint8_t* p, std::size_t len, std::size_t i) { return i < len ? p[i] : 0; }

constexpr std::uint8_t kCommandSpecificDescriptor = 0x01;
constexpr std::size_t kDescriptorHeader = 8;  // descriptors start after the 8-byte header

} // namespace

SenseSummary summarizeSense(const std::uint8_t* sense, std::size_t len) {
    SenseSummary s;
    if (!sense || len == 0)
        return s;
    const std::uint8_t code = sense[0] & 0x7F;
    if (code == 0x70 || code == 0x71) {
        s.key = byteAt(sense, len, 2) & 0x0F;
        s.asc = byteAt(sense, len, 12);
        s.ascq = byteAt(sense, len, 13);
        s.info8 = byteAt(sense, len, 8);
        s.info9 = byteAt(sense, len, 9);
        s.info10 = byteAt(sense, len, 10);
        return s;
    }
    if (code != 0x72 && code != 0x73)
        return s;

    s.key = byteAt(sense, len, 1) & 0x0F;
    s.asc = byteAt(sense, len, 2);
    s.ascq = byteAt(sense, len, 3);
    // Walk the descriptors inside both the buffer and the declared additional length.
    const std::size_t end = std::min(len, kDescriptorHeader + byteAt(sense, len, 7));
    std::size_t pos = kDescriptorHeader;
    while (pos + 2 <= end) {
        const std::uint8_t type = sense[pos];
        const std::size_t descLen = 2 + static_cast<std::size_t>(sense[pos + 1]);
        if (type == kCommandSpecificDescriptor) {
            // 0x01, 0x0A, reserved x2, then 8 bytes of information; the fixed-format 4-byte
            // field is its low-order half, at descriptor bytes 8..11.
            if (pos + 11 <= end && descLen >= 11) {
                s.info8 = sense[pos + 8];
                s.info9 = sense[pos + 9];
                s.info10 = sense[pos + 10];
            }
            break;
        }
        pos += descLen;
    }
    return s;
}

} // namespace platform

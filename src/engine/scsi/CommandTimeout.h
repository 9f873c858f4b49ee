#pragma once
// Time-out of a SCSI pass-through request, in seconds (scsireq_t::timeout), by opcode: the
// commands that may run long on the device (FORMAT UNIT, REASSIGN BLOCKS, START STOP UNIT,
// SYNCHRONIZE CACHE, ...) get 30, every other command 10. The card vendor opcode 0xFB is not
// among them: its long-running work (BLANK) is polled instead.
#include <cstdint>

namespace kivutill {

inline constexpr std::uint32_t kLongCommandTimeout = 30;
inline constexpr std::uint32_t kCommandTimeout = 10;

inline constexpr std::uint8_t kLongCommandOpcodes[] = {
    0x04, 0x07, 0x1B, 0x1E, 0x2B, 0x2E, 0x2F, 0x35, 0xAE, 0xBD,
    0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xD0, 0xD1,
};

inline constexpr std::uint32_t commandTimeout(std::uint8_t opcode) {
    for (std::uint8_t op : kLongCommandOpcodes)
        if (op == opcode) return kLongCommandTimeout;
    return kCommandTimeout;
}

} // namespace kivutill

#pragma once
// Summary of SCSI sense data (T10 SPC): the sense key, the additional sense code and
// qualifier, and the first three bytes of the command-specific information, whichever of
// the two sense-data formats the device answered in.
#include <cstddef>
#include <cstdint>

namespace platform {

struct SenseSummary {
    std::uint8_t key = 0;     // sense key
    std::uint8_t asc = 0;     // additional sense code
    std::uint8_t ascq = 0;    // additional sense code qualifier
    std::uint8_t info8 = 0;   // command-specific information, bytes 8, 9 and 10 of fixed-format sense
    std::uint8_t info9 = 0;
    std::uint8_t info10 = 0;
};

// Parses fixed-format (response code 0x70/0x71) and descriptor-format (0x72/0x73) sense data.
// Only the len bytes at sense are read; a field that lies beyond them, or any field of an
// unknown response code, is 0. In descriptor format the information bytes come from the
// command-specific information descriptor (type 0x01), laid out as fixed format lays out its
// 4-byte field (the low-order 4 bytes of the descriptor's 8-byte field).
SenseSummary summarizeSense(const std::uint8_t* sense, std::size_t len);

} // namespace platform

#pragma once
// The sense summary handed back by the card command layer: sense key, additional sense code
// and qualifier, and the first three bytes of the command-specific information (T10 SPC).
#include "platform/Sense.h"

#include <cstddef>
#include <cstdint>

namespace kivutill {

struct SF_SENSE_DATA {
    std::uint8_t SenseKey;
    std::uint8_t ASC;
    std::uint8_t ASCQ;
    std::uint8_t Information[3];  // fixed-format sense bytes 8, 9 and 10
};
static_assert(sizeof(SF_SENSE_DATA) == 6);

// The summary of len bytes of sense data, fixed or descriptor format.
inline SF_SENSE_DATA makeSenseData(const std::uint8_t* sense, std::size_t len) {
    const platform::SenseSummary s = platform::summarizeSense(sense, len);
    return SF_SENSE_DATA{s.key, s.asc, s.ascq, {s.info8, s.info9, s.info10}};
}

// Whether the summary reports nothing: key, ASC and ASCQ all 0.
inline bool isSenseClear(const SF_SENSE_DATA& s) { return s.SenseKey == 0 && s.ASC == 0 && s.ASCQ == 0; }

} // namespace kivutill

#pragma once
// Fuzzing entry for the HXB sectors a medium answers with: the media information sector of the
// probe (signature, density, unit), the status sector read after every command and data sector,
// and the progress sectors of a format and a super format. A libFuzzer target calls it from
// LLVMFuzzerTestOneInput; the drive tests call it on mutated sectors under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace HXB {

// Always 0 (the libFuzzer convention). Input: one sector as the medium delivers it; bytes past
// the input stay zero, as in a block that a short read did not fill, and bytes past 512 are
// ignored. A fault shows as a sanitizer report, a crash, an exception, or a result that breaks
// its contract (an abort): a density beyond four digits, a unit longer than its field or
// holding a zero byte, a signature verdict that differs from the sector's bytes, a progress
// share that is negative, not a number, or not 0 for a sector that reports no sectors.
int fuzzHxbSectors(const std::uint8_t* data, std::size_t size);

// A media information sector of a 2048 GB medium whose bytes 0-7 also read as a progress
// sector (the signature's text as big-endian counts).
std::vector<std::uint8_t> hxbSectorSeed();

} // namespace HXB

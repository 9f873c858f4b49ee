/*
 * Lays the same input bytes over each kind of sector block and compares what the block's accessors
 * answer with the raw bytes or with fixed bounds. A broken rule calls std::abort, so the fuzzer
 * records it like a crash. The blocks share no state, and each check gets its own fresh copy.
 */
#include "fuzz/HxbSectorFuzz.h"

#include "drive/HxbSectors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace HXB {

namespace {

constexpr std::size_t kDensityAt = 16;
constexpr std::size_t kUnitAt = 20;

// Fills block with the input's first 512 bytes; the rest of the block keeps its zeros.
template <typename Block>
Block sectorOf(const std::uint8_t* data, std::size_t size) {
    Block block;
    if (size != 0) std::memcpy(block.GetInternalBuffer(), data, std::min(size, kLogicalBlockSize));
    return block;
}

// Whether the sector's first 16 bytes, as text up to the first zero byte, are text.
bool signatureIs(const LogicalBlock& block, const char* text) {
    const std::size_t length = std::strlen(text);
    if (std::memcmp(block.GetData(), text, length) != 0) return false;
    // A text shorter than the field must be followed by a zero byte: "ABC" matches "ABC" plus a
    // zero, but not "ABCD".
    return length == kSectorSignatureSize || block.GetData()[length] == 0;
}

void checkMediaInfo(const LogicalBlockMediaInfo& info) {
    if (info.IsValidSignature() != signatureIs(info, kMediaSignature)) std::abort();
    const std::int64_t density = info.GetDensity();
    if (density < 0 || density > 9999) std::abort();
    // A field starting with 1 to 9 has a value above zero, so this catches a reader that answers 0
    // for a readable number. Other first bytes are not judged.
    if (density == 0 && info.GetData()[kDensityAt] >= '1' && info.GetData()[kDensityAt] <= '9') std::abort();
    const std::string unit = info.GetUnit();
    // The unit must be an unchanged prefix of its field and end before the first zero byte.
    if (unit.size() > 2 || unit.find('\0') != std::string::npos ||
        std::memcmp(unit.data(), info.GetData() + kUnitAt, unit.size()) != 0)
        std::abort();
    if (info.Description().empty()) std::abort();
}

void checkStatus(const LogicalBlockCommandStatus& status) {
    if (status.IsValidSignature() != signatureIs(status, kStatusSignature)) std::abort();
    if (status.GetStatus() != status.GetData()[16]) std::abort();
    if (status.Description().empty()) std::abort();
}

template <typename Progress>
void checkProgress(const Progress& progress) {
    const double percent = ProgressPercent(progress);
    if (std::isnan(percent) || percent < 0) std::abort();
    if (progress.GetAllSectors() == 0 && percent != 0) std::abort();
    // 100 percent must mean done and nothing less: 3 of 4 sectors has to stay below 100, while 5
    // of 4 has to give 100 or more.
    if (progress.GetAllSectors() != 0 &&
        (percent >= 100) != (progress.GetProcessedSectors() >= progress.GetAllSectors()))
        std::abort();
    if (progress.Description().empty()) std::abort();
}

} // namespace

int fuzzHxbSectors(const std::uint8_t* data, std::size_t size) {
    if (!data && size != 0) return 0;
    checkMediaInfo(sectorOf<LogicalBlockMediaInfo>(data, size));
    checkStatus(sectorOf<LogicalBlockCommandStatus>(data, size));
    checkProgress(sectorOf<LogicalBlockFormatData>(data, size));
    checkProgress(sectorOf<LogicalBlockSuperFormatData>(data, size));
    const LogicalBlockWithSignature plain = sectorOf<LogicalBlockWithSignature>(data, size);
    // The plain block has no particular signature to compare with, so it must accept whatever
    // bytes it holds.
    if (plain.Description().empty() || !plain.IsValidSignature()) std::abort();
    return 0;
}

std::vector<std::uint8_t> hxbSectorSeed() {
    std::vector<std::uint8_t> sector(kLogicalBlockSize, 0);
    std::memcpy(sector.data(), kMediaSignature, kSectorSignatureSize);
    // The four digits fill bytes 16-19 with no zero behind them; the unit starts right at byte 20,
    // so a density read must stop by width.
    std::memcpy(sector.data() + kDensityAt, "2048", 4);
    std::memcpy(sector.data() + kUnitAt, "GB", 2);
    return sector;
}

} // namespace HXB

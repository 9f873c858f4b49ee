// Func_Class: the remaining recording time of a card for the main window's recording modes.
//
// The estimators follow the card's allocation rules: the file system's fixed overhead, the
// allocation unit derived from the erase-block size, and per mode a byte rate and a per-unit
// cost. Sizes are bytes, rates bytes per second, results whole minutes. Products of the card's
// geometry wrap as the card's own 32- or 64-bit fields would; a double that does not fit the
// integer it is converted to saturates.
#include "model/utility/Func_Class.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Converting a double outside the integer's range is undefined in C++, so the limits are tested
// before the cast. The 64-bit maximum rounds up to 2^63 as a double, and the >= catches exactly
// that first value that no longer fits.
template <typename Int> Int saturate(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// Signed overflow is undefined, so the product is formed unsigned, where it wraps: 65536 times
// 65536 gives 0.
std::int32_t wrappingProduct32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

constexpr double kMiB8 = 8388608.0;
constexpr std::int64_t kMiB16 = 16777216;

} // namespace

// Rounds away from zero: 2.1 gives 3 and -2.1 gives -3. NaN must be caught first, as it fails the
// comparison with 0 and would recurse without end.
std::int64_t Func_Class::ROUND_UP(double value) {
    if (std::isnan(value)) return 0;
    return value >= 0 ? saturate<std::int64_t>(std::ceil(value)) : -ROUND_UP(-value);
}

// The counterpart of ROUND_UP, rounding towards zero: 2.9 gives 2 and -2.9 gives -2.
std::int64_t Func_Class::ROUND_DOWN(double value) {
    if (std::isnan(value)) return 0;
    return value >= 0 ? saturate<std::int64_t>(std::floor(value)) : -ROUND_DOWN(-value);
}

// Takes the fixed areas off the card, divides the rest by the bytes one second costs, and drops
// the seconds of one unit. A recIndex other than 1 or 2 uses the figures of mode 0.
std::int32_t Func_Class::getRemainTimeMinutesSarvok(std::int32_t pageSize, std::int32_t pageGroup,
                                                    std::int32_t eraseBlock, std::int32_t totalCapacity,
                                                    std::uint64_t userAreaBytes, std::int32_t recIndex) {
    (void)totalCapacity;
    const std::int32_t eraseBlockBytes = wrappingProduct32(eraseBlock, pageSize);
    // A product that wrapped to a negative number is not big and so falls back to the 8 MiB size.
    // 1024 pages of 16384 bytes make 16777216, which is big.
    const bool big = eraseBlockBytes > 8388608;
    const double s8 = big ? static_cast<double>(eraseBlockBytes) : kMiB8;
    const double unit = big ? 16777216.0 : kMiB8;
    double pageGroupBytes = (wrappingProduct32(pageGroup, pageSize) == 131072 || big) ? 126976.0 : 65536.0;
    if (recIndex != 2) pageGroupBytes *= 2;

    // These are the figures of mode 0; the next two lines replace them, and mode 1 keeps this
    // capacity.
    double overhead = 72321000, rate = 4821400, capacity = 3984588800;
    if (recIndex == 2) overhead = 56887200, rate = 3792480, capacity = 1992294400;
    if (recIndex == 1) overhead = 53571000, rate = 3571400;
    const double perSecondCapacity = capacity / rate;

    // The seconds of data that fit in a unit beside its page groups. In mode 0 with the small unit
    // this is (8388608 - 131072) / 4821400, about 1.71.
    const double x = (unit - pageGroupBytes) / rate;
    const double pageGroupShare = pageGroupBytes / x;
    const double fat = std::max(6 * s8 + 113400000 + 2 * s8 + 29360128, 201326592.0);
    // Negative when the card is smaller than its fixed areas; n then falls below 1 and the answer
    // is 0.
    const double free = static_cast<double>(userAreaBytes) - 4 * s8 - overhead - 41943040 - 3 * unit - 134217728 - fat;
    // The cost is rounded up and the quotient down, so neither rounding lengthens the estimate.
    const std::int32_t n = saturate<std::int32_t>(
        std::floor(free / std::ceil(4 * unit / perSecondCapacity + rate + pageGroupShare)));
    // With n = 3602 and x = 1.71, two seconds go and 3600 remain, which is 60 minutes.
    const std::int32_t seconds = saturate<std::int32_t>(n - std::ceil(x));
    if (n < 1 || seconds < 2) return 0;
    return seconds / 60;
}

std::int32_t Func_Class::RecTimeUDFByPageSize(std::uint64_t pageSize, std::uint64_t pageGroupPageNum,
                                              std::uint64_t eraseBlockPageNum, std::uint64_t totalCapacityEB,
                                              std::uint64_t userAreaBytes, std::int32_t recModeIndex) {
    (void)totalCapacityEB;
    // The rate of mode 0, which also serves any index other than 1 to 3.
    double rate = 8081357;
    if (recModeIndex == 1) rate = 5469077;
    if (recModeIndex == 2) rate = 8280064;
    if (recModeIndex == 3) rate = 4501504;

    // The erase block counts as at least 8 MiB, which also keeps the divisions by s8 and q1 away
    // from zero.
    const double s8 = std::max(static_cast<double>(eraseBlockPageNum * pageSize), kMiB8);
    const double au = s8 < 170885120 ? s8 : 16777216.0;
    // The number of erase blocks set aside falls as they grow: 8 MiB gives round(6.125) = 6, and
    // 16 MiB gives round(4.5625) = 5.
    const double k = std::round(2621440 / s8 * 10 + 3);
    const double pageGroupBytes = (pageGroupPageNum * pageSize == 131072 || au == 16777216.0) ? 262144.0 : 131072.0;
    const double q1 = (au - pageGroupBytes) / rate;
    const double q2 = 43000000000.0 / rate;
    const double perSecond = std::floor(pageGroupBytes / q1 + rate + 3 * au / q2);
    const double n =
        std::floor((static_cast<double>(userAreaBytes) - 201326592 - 2 * au - k * s8 - 3 * s8) / perSecond);
    double seconds = 0;
    // When a positive n is used up by the subtraction, one second is kept, which still ends as 0
    // minutes.
    if (n > 0) seconds = std::max(n - std::floor(q1), 1.0);
    return saturate<std::int32_t>(std::floor(seconds / 60));
}

std::int32_t Func_Class::RecTimeExFATByPageSize(std::uint64_t pageSize, std::uint64_t pageGroupPageNum,
                                                std::uint64_t eraseBlockPageNum, std::uint64_t totalCapacityEB,
                                                std::uint64_t userAreaBytes, std::int32_t recModeIndex) {
    (void)pageGroupPageNum;
    (void)totalCapacityEB;
    struct Mode {
        // Negative in each row, because it is added to the available bytes below and not
        // subtracted.
        std::int64_t overhead;
        double bytesPerSecond;
        double frames;
    };
    static constexpr Mode kModes[] = {
        {-176160768, 40597496.77419355, 648000},  {-176160768, 19213998.4516129, 518400},
        {-176160768, 7434202.838709678, 518400},  {-167772160, 7989054.9677419355, 648000},
        {-167772160, 5229927.225806451, 648000},
    };
    // An unknown mode answers 0 here, unlike the two estimators above, which fall back to mode 0.
    // The test also guards the table index.
    if (recModeIndex < 0 || recModeIndex > 4) return 0;
    const Mode& mode = kModes[recModeIndex];

    // Integer steps in two's complement, wrapping as 64-bit fields do.
    const auto s = static_cast<std::int64_t>(eraseBlockPageNum * pageSize);
    const std::int64_t s16 = s > kMiB16 - 1 ? s : kMiB16;
    // Whole 16 MiB blocks plus one: an erase block of 32 MiB gives 3, one of exactly 16 MiB gives
    // 2.
    const std::int64_t clusters = s > kMiB16 ? s16 / kMiB16 + 1 : 2;
    // Frames divided by 29.97 per second give whole seconds: 648000 becomes 21621. No row gives 0,
    // so the division below is sound.
    const auto framesPerUnit = static_cast<std::int64_t>(mode.frames / 29.97);
    // The cost of one second: the byte rate plus a share of the clusters. With 2 clusters in mode
    // 3 the share is 50331648 / 21621 = 2327, and the unit becomes 7991382.
    const std::int64_t unit =
        ROUND_UP(mode.bytesPerSecond + static_cast<double>(
            static_cast<std::int64_t>(static_cast<std::uint64_t>(clusters + 1) * kMiB16) / framesPerUnit));
    // The sum is formed unsigned, so the factor -14 takes off 14 blocks by wrapping. Back in
    // signed form, a card that is too small gives a negative value, and the test on count answers
    // 0.
    const auto available = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(-14) * static_cast<std::uint64_t>(s16) + userAreaBytes +
        static_cast<std::uint64_t>(mode.overhead) - static_cast<std::uint64_t>(unit) -
        static_cast<std::uint64_t>(clusters) * kMiB16 - kMiB16);
    const std::int64_t count = ROUND_DOWN(static_cast<double>(available) / static_cast<double>(unit));
    if (count < 2) return 0;
    return saturate<std::int32_t>(static_cast<double>(count / 60));
}

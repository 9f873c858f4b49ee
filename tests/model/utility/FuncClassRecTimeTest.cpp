// The remaining recording time of a card. Expected minutes were worked out by hand from the
// estimators' steps; the comments give the intermediate values.
#include "model/utility/Func_Class.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr std::uint64_t kUser = 32212254720;  // 30 GiB user area
constexpr std::int32_t kPage = 16384;

TEST(RecordingTime, FatCardAtItsBranches) {
    const struct {
        const char* what;
        std::int32_t pageGroup, eraseBlock;
        std::uint64_t user;
        std::int32_t mode;
        std::int32_t minutes;
    } cases[] = {
        // S = 8 MiB (not above): A = 8388608; G x P = 131072: B = 126976, doubled 253952;
        // x = 8134656 / 4821400 = 1.68720; B' = 150517.02; F = 209868992;
        // n = floor(31695183704 / ceil(40601.1 + 4821400 + 150517.02) = 5012519) = 6323; m = 6321
        {"8 MiB, page group 128 KiB, mode 0", 8, 512, kUser, 0, 105},
        // S = 8404992 (above): A = 16777216, B = 126976 doubled; x = 4.62655; den = 3686441;
        // n = floor(31688571272 / 3686441) = 8595; m = 8590
        {"above 8 MiB, mode 1", 4, 513, kUser, 1, 143},
        // S = 8 MiB, G x P = 65536: B = 65536, not doubled in mode 2; x = 2.19463; den = 3886216;
        // n = 8159; m = 8156
        {"8 MiB, small page group, mode 2", 4, 512, kUser, 2, 135},
        // The same with G x P = 131072: B = 126976; den = 3914642; n = 8100; m = 8097
        {"8 MiB, page group 128 KiB, mode 2", 8, 512, kUser, 2, 134},
        // The first whole minute: n = 62, m = 60 at 827847194 bytes; one byte less: n = 61, m = 59
        {"one minute", 8, 512, 827847194, 0, 1},
        {"just below one minute", 8, 512, 827847193, 0, 0},
        {"no room (n < 1)", 8, 512, 0, 0, 0},
        // Any other mode index counts as mode 0.
        {"mode 7 as mode 0", 8, 512, kUser, 7, 105},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Func_Class::getRemainTimeMinutesSarvok(kPage, c.pageGroup, c.eraseBlock, 123, c.user, c.mode),
                  c.minutes)
            << c.what;
    }
}

TEST(RecordingTime, UdfCardAtItsBranches) {
    const struct {
        const char* what;
        std::uint64_t pageGroup, eraseBlock, user;
        std::int32_t mode;
        std::int32_t minutes;
    } cases[] = {
        // S8 = AU = 8388608; k = round(6.125) = 6; PG = 262144; R = 8081357; q1 = 1.00558;
        // d = floor(260689.x + 8081357 + 4729.x) = 8346775; n = floor(31918653440 / d) = 3824; s = 3823
        {"8 MiB, mode 0", 8, 512, kUser, 0, 63},
        {"mode 9 as mode 0", 8, 512, kUser, 9, 63},
        // R = 5469077: d = 5648699, n = 5650, s = 5649
        {"mode 1", 8, 512, kUser, 1, 94},
        // R = 8280064: q1 = 0.98145, d = 8552008, n = 3732, s = 3732 - 0
        {"mode 2", 8, 512, kUser, 2, 62},
        // R = 4501504: d = 4649348, n = 6865, s = 6864
        {"mode 3", 8, 512, kUser, 3, 114},
        // S8 = 170868736 < 170885120: AU = S8; k = 3; PG = 131072; q1 = 21.12735; d = 8183899;
        // n = floor(30643978240 / d) = 3744; s = 3723
        {"just below the allocation-unit switch", 4, 10429, kUser, 0, 62},
        // S8 = 170885120: AU = 16777216, PG = 262144; q1 = 2.04360; d = 8219091;
        // n = floor(30952062976 / d) = 3765; s = 3763
        {"at the allocation-unit switch", 4, 10430, kUser, 0, 62},
        // n = 61, s = 60 at 802754555 bytes; one byte less: n = 60, s = 59
        {"one minute", 8, 512, 802754555, 0, 1},
        {"just below one minute", 8, 512, 802754554, 0, 0},
        {"no room", 8, 512, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Func_Class::RecTimeUDFByPageSize(kPage, c.pageGroup, c.eraseBlock, 999, c.user, c.mode), c.minutes)
            << c.what;
    }
}

TEST(RecordingTime, ExFatCardAtItsBranches) {
    const struct {
        const char* what;
        std::uint64_t eraseBlock, user;
        std::int32_t mode;
        std::int32_t minutes;
    } cases[] = {
        // S16 = 16777216, c = 2, f = trunc(648000 / 29.97) = 21621;
        // unit = ROUND_UP(40597496.774 + 50331648 / 21621 (= 2327)) = 40599824;
        // count = 31710281456 / 40599824 = 781
        {"16 MiB, mode 0", 1024, kUser, 0, 13},
        // S = 4 MiB: S16 = 16777216, c = 2; f = 17297; unit = 19216908; count = 1651
        {"below 16 MiB, mode 1", 256, kUser, 1, 27},
        // S = 32 MiB: c = 3; unit = ROUND_UP(7434202.839 + 67108864 / 17297 (= 3879)) = 7438082;
        // count = 31491784958 / 7438082 = 4233
        {"32 MiB, mode 2", 2048, kUser, 2, 70},
        // S = 16793600: c = 16793600 / 16777216 + 1 = 2; unit = 7991382; count = 3973
        {"just above 16 MiB, mode 3", 1025, kUser, 3, 66},
        // unit = 5232255; count = 6068
        {"16 MiB, mode 4", 1024, kUser, 4, 101},
        // The first whole minute: count = 2435989440 / 40599824 = 60 exactly at 2937962704 bytes
        // (the per-frame share 50331648 / 21621 is a whole division); one byte less: 59
        {"one minute", 1024, 2937962704, 0, 1},
        {"just below one minute", 1024, 2937962703, 0, 0},
        {"mode 5", 1024, kUser, 5, 0},
        {"mode -1", 1024, kUser, -1, 0},
        {"no room (negative count)", 1024, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Func_Class::RecTimeExFATByPageSize(kPage, 8, c.eraseBlock, 999, c.user, c.mode), c.minutes)
            << c.what;
    }
}

TEST(RecordingTime, RoundingIsSymmetricAboutZero) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        double value;
        std::int64_t up, down;
    } cases[] = {
        {1.2, 2, 1}, {-1.2, -2, -1}, {2.0, 2, 2}, {-2.0, -2, -2}, {0.0, 0, 0},
        {-0.5, -1, 0}, {1e300, kMax, kMax}, {-1e300, -kMax, -kMax}, {std::nan(""), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Func_Class::ROUND_UP(c.value), c.up) << c.value;
        EXPECT_EQ(Func_Class::ROUND_DOWN(c.value), c.down) << c.value;
    }
}

} // namespace

// ECMA-167 timestamps and FAT date-times under fixed time zones and a fixed clock.
#include "engine/support/FoundationFakes.h"

#include "engine/base/EngineUtil.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

using namespace std::chrono;
using foundationtest::ScopedTimeZone;
using kivutill::UdfTimestamp;

namespace {

// Converts known instants into recorded timestamps, FAT date-times and C library times, and
// compares the results field by field or byte by byte. A case names its instant in UTC through
// this helper, puts it in a manual clock, selects a zone, and then calls the engine, which reads
// both. Clock and zone are held by scoped objects that must stay alive during the call. The FAT
// cases need neither, since they start from a timestamp built by hand.
system_clock::time_point utc(year_month_day date, hours h, minutes m = minutes(0), seconds s = seconds(0)) {
    return sys_days{date} + h + m + s;
}

struct LocalTime {
    int year, month, day, hour, minute, second;
};

TEST(CalcCurrentTimeStampTest, LocalTimeWithItsOffsetFromUtc) {
    struct Case {
        const char* tz;
        system_clock::time_point wall;
        // The top four bits are the type, 1, and the low twelve the offset from UTC in minutes as
        // a signed number. Tokyo: 0x21C is 540, nine hours east. New York in winter: 0xED4 is
        // 3796, and less 4096 that is -300, five hours west.
        std::uint16_t typeAndTimezone;
        LocalTime local;
    };
    const Case cases[] = {
        {"UTC", utc(2024y / January / 15, 12h), 0x1000, {2024, 1, 15, 12, 0, 0}},
        {"Asia/Tokyo", utc(2024y / January / 15, 12h), 0x121C, {2024, 1, 15, 21, 0, 0}},
        {"America/New_York", utc(2024y / January / 15, 12h), 0x1ED4, {2024, 1, 15, 7, 0, 0}},
        {"America/New_York", utc(2024y / July / 4, 12h), 0x1F10, {2024, 7, 4, 8, 0, 0}},  // daylight time
        {"Asia/Kolkata", utc(2024y / January / 15, 12h), 0x114A, {2024, 1, 15, 17, 30, 0}},
        // POSIX zone texts, independent of the tz database.
        {"JST-9", utc(2024y / January / 15, 12h), 0x121C, {2024, 1, 15, 21, 0, 0}},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2024y / July / 4, 12h), 0x1F10, {2024, 7, 4, 8, 0, 0}},
        {"IST-5:30", utc(2024y / January / 15, 12h), 0x114A, {2024, 1, 15, 17, 30, 0}},
        // The local date, not the UTC one: New Year in Tokyo, still the old year in New York.
        {"Asia/Tokyo", utc(2023y / December / 31, 20h, 34min, 56s), 0x121C, {2024, 1, 1, 5, 34, 56}},
        {"America/New_York", utc(2024y / January / 1, 3h), 0x1ED4, {2023, 12, 31, 22, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedTimeZone zone(c.tz);
        // Sub-seconds are never recorded.
        platform::ManualClock clock(c.wall + milliseconds(789));
        platform::ScopedClock useClock(clock);

        const UdfTimestamp ts = kivutill::CalcCurrentTimeStamp();
        EXPECT_EQ(ts.typeAndTimezone, c.typeAndTimezone);
        EXPECT_EQ(ts.year, c.local.year);
        EXPECT_EQ(ts.month, c.local.month);
        EXPECT_EQ(ts.day, c.local.day);
        EXPECT_EQ(ts.hour, c.local.hour);
        EXPECT_EQ(ts.minute, c.local.minute);
        EXPECT_EQ(ts.second, c.local.second);
        // Carried over, the 789 ms would give 78 here and 90 in the next field.
        EXPECT_EQ(ts.centiseconds, 0);
        EXPECT_EQ(ts.hundredsOfMicroseconds, 0);
        EXPECT_EQ(ts.microseconds, 0);
    }
}

TEST(CalcCurrentTimeStampTest, RecordedLayoutIsLittleEndian) {
    ScopedTimeZone zone("Asia/Tokyo");
    platform::ManualClock clock(utc(2024y / January / 31, 3h, 34min, 56s));
    platform::ScopedClock useClock(clock);
    const UdfTimestamp ts = kivutill::CalcCurrentTimeStamp();
    std::uint8_t bytes[12];
    std::memcpy(bytes, &ts, sizeof bytes);
    // Low byte first: 1C 12 is 0x121C and E8 07 is 0x07E8, the year 2024. The hour is 12 because
    // 03:34 UTC is 12:34 in Tokyo. Comparing the raw struct also shows that it has no padding
    // between its fields.
    const std::uint8_t expected[12] = {0x1C, 0x12, 0xE8, 0x07, 1, 31, 12, 34, 56, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

// A clock that fixes its own zone decides alone: the machine's TZ does not show in the bytes.
TEST(CalcCurrentTimeStampTest, ClockWithFixedZoneIgnoresTheSystemZone) {
    for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        SCOPED_TRACE(tz);
        ScopedTimeZone zone(tz);
        platform::ManualClock clock(utc(2023y / December / 31, 20h, 34min, 56s));
        // The offset is in seconds. Nine hours move 20:34:56 on 31 December to 05:34:56 on 1
        // January, so the date fields show the clock's zone as well as the hour.
        clock.setUtcOffset(9 * 3600);
        platform::ScopedClock useClock(clock);
        const UdfTimestamp ts = kivutill::CalcCurrentTimeStamp();
        EXPECT_EQ(ts.typeAndTimezone, 0x121C);
        EXPECT_EQ(ts.year, 2024);
        EXPECT_EQ(ts.month, 1);
        EXPECT_EQ(ts.day, 1);
        EXPECT_EQ(ts.hour, 5);
    }
}

UdfTimestamp stamp(int y, int mo, int d, int h, int mi, int s) {
    UdfTimestamp ts;
    ts.typeAndTimezone = 0x1000;
    ts.year = static_cast<std::uint16_t>(y);
    ts.month = static_cast<std::uint8_t>(mo);
    ts.day = static_cast<std::uint8_t>(d);
    ts.hour = static_cast<std::uint8_t>(h);
    ts.minute = static_cast<std::uint8_t>(mi);
    ts.second = static_cast<std::uint8_t>(s);
    return ts;
}

TEST(MakeUniqueTimeValTest, FatDateTimeVectors) {
    struct Case {
        UdfTimestamp ts;
        std::uint32_t expected;
    };
    // The high half is the date, (year - 1980) << 9 | month << 5 | day, and the low half the time,
    // hour << 11 | minute << 5 | second / 2. For the first case, 44, 1 and 31 give 0x583F, and 12,
    // 34 and 28 give 0x645C. Seven bits of year end at 1980 + 127 = 2107.
    const Case cases[] = {
        {stamp(2024, 1, 31, 12, 34, 56), 0x583F645C},
        {stamp(1980, 1, 1, 0, 0, 0), 0x00210000},
        {stamp(2107, 12, 31, 23, 59, 58), 0xFF9FBF7D},
        {stamp(2107, 12, 31, 23, 59, 59), 0xFF9FBF7D},  // two-second resolution
        // Outside the FAT range the value saturates instead of wrapping (1979 is not 2107).
        {stamp(1979, 12, 31, 23, 59, 59), 0x00210000},
        {stamp(1979, 6, 15, 12, 0, 0), 0x00210000},
        {stamp(0, 1, 1, 0, 0, 0), 0x00210000},
        {stamp(2108, 1, 1, 0, 0, 0), 0xFF9FBF7D},
        {stamp(2200, 6, 15, 12, 0, 0), 0xFF9FBF7D},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kivutill::MakeUniqueTimeVal(c.ts), c.expected)
            << c.ts.year << "-" << int(c.ts.month) << "-" << int(c.ts.day);
}

TEST(TimeWrappersTest, TimeZoneDaylightAndConversions) {
    platform::ManualClock clock(utc(2024y / July / 4, 12h));
    platform::ScopedClock useClock(clock);
    struct Case {
        const char* tz;
        long standardWest;
        int daylight;
    };
    // New York in July: the current offset is -4 h, the standard one -5 h.
    for (const Case& c : {Case{"UTC", 0, 0}, Case{"America/New_York", 18000, 1}, Case{"IST-5:30", -19800, 0},
                          Case{"EST5EDT,M3.2.0,M11.1.0", 18000, 1}}) {
        SCOPED_TRACE(c.tz);
        ScopedTimeZone zone(c.tz);
        // The zone was changed just above, so it has to be read in again before the two getters
        // are asked.
        kivutill::_tzset();
        // A value that none of the cases expects, so an untouched output is noticed.
        long west = 12345;
        EXPECT_EQ(kivutill::_get_timezone(&west), 0);
        // Seconds west of UTC, so places to the east are negative: -19800 is five and a half hours
        // east.
        EXPECT_EQ(west, c.standardWest);
        int daylight = -1;
        EXPECT_EQ(kivutill::_get_daylight(&daylight), 0);
        EXPECT_EQ(daylight, c.daylight);
    }
    EXPECT_EQ(kivutill::_get_timezone(nullptr), EINVAL);
    EXPECT_EQ(kivutill::_get_daylight(nullptr), EINVAL);

    // _mkgmtime reads the broken-down time as UTC whatever the local zone.
    ScopedTimeZone zone("Asia/Tokyo");
    std::tm broken{};
    // tm_year counts from 1900 and tm_mon from 0, so this is January 2024.
    broken.tm_year = 2024 - 1900;
    broken.tm_mon = 0;
    broken.tm_mday = 31;
    broken.tm_hour = 12;
    broken.tm_min = 34;
    broken.tm_sec = 56;
    // Read as Tokyo time, the same fields would give a value 32400 smaller.
    EXPECT_EQ(kivutill::_mkgmtime(&broken), static_cast<std::time_t>(1706704496));
    EXPECT_EQ(kivutill::_mkgmtime(nullptr), static_cast<std::time_t>(-1));

    std::tm local{};
    const std::time_t t = 1706704496;
    EXPECT_EQ(kivutill::localtime_s(&local, &t), 0);
    // 12:34:56 UTC plus nine hours; the zone set above is still in force.
    EXPECT_EQ(local.tm_hour, 21);
    EXPECT_EQ(local.tm_gmtoff, 9 * 3600);
    EXPECT_EQ(kivutill::localtime_s(nullptr, &t), EINVAL);
    EXPECT_EQ(kivutill::localtime_s(&local, nullptr), EINVAL);
}

} // namespace

#include "engine/base/EngineUtil.h"

#include "platform/Clock.h"

#include <cerrno>
#include <chrono>
#include <time.h>

namespace kivutill {

namespace {

// Wall time of the process clock, whole seconds (towards the past).
std::time_t wallSeconds() {
    const auto wall = std::chrono::floor<std::chrono::seconds>(platform::clock().wallNow());
    return static_cast<std::time_t>(wall.time_since_epoch().count());
}

constexpr std::uint32_t packFatTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                    unsigned second) {
    return ((year - 1980u) & 0x7Fu) << 25 | (month & 0x0Fu) << 21 | (day & 0x1Fu) << 16 | (hour & 0x1Fu) << 11 |
           (minute & 0x3Fu) << 5 | ((second / 2u) & 0x1Fu);
}

constexpr std::uint32_t kFatEarliest = packFatTime(1980, 1, 1, 0, 0, 0);
constexpr std::uint32_t kFatLatest = packFatTime(2107, 12, 31, 23, 59, 58);

} // namespace

UdfTimestamp CalcCurrentTimeStamp() {
    // Time and zone both come from the process clock, so a fixed clock gives the same bytes
    // on any machine.
    platform::Clock& clk = platform::clock();
    const auto wall = clk.wallNow();
    const long offsetSeconds = clk.utcOffsetSeconds(wall);
    const std::time_t local = std::chrono::system_clock::to_time_t(wall) + offsetSeconds;
    std::tm fields{};
    UdfTimestamp ts;
    if (!::gmtime_r(&local, &fields)) {
        ts.typeAndTimezone = 0x1000;
        return ts;
    }
    // Minutes east of UTC as 12-bit two's complement (-300 -> 0xED4).
    const long minutesEast = offsetSeconds / 60;
    ts.typeAndTimezone = static_cast<std::uint16_t>(0x1000u | (static_cast<unsigned long>(minutesEast) & 0x0FFFu));
    ts.year = static_cast<std::uint16_t>(fields.tm_year + 1900);
    ts.month = static_cast<std::uint8_t>(fields.tm_mon + 1);
    ts.day = static_cast<std::uint8_t>(fields.tm_mday);
    ts.hour = static_cast<std::uint8_t>(fields.tm_hour);
    ts.minute = static_cast<std::uint8_t>(fields.tm_min);
    ts.second = static_cast<std::uint8_t>(fields.tm_sec);
    return ts;
}

std::uint32_t MakeUniqueTimeVal(const UdfTimestamp& ts) {
    // FAT times cover 1980-2107 only; a year outside saturates to the nearest end instead of
    // wrapping (1979 would otherwise read back as 2107).
    if (ts.year < 1980)
        return kFatEarliest;
    if (ts.year > 2107)
        return kFatLatest;
    return packFatTime(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second);
}

void _tzset() { ::tzset(); }

int _get_timezone(long* seconds) {
    if (!seconds)
        return EINVAL;
    ::tzset();
    const std::time_t now = wallSeconds();
    std::tm local{};
    if (!::localtime_r(&now, &local))
        return errno ? errno : EINVAL;
    long west = -local.tm_gmtoff;
    if (local.tm_isdst > 0)
        west += 3600;
    *seconds = west;
    return 0;
}

int _get_daylight(int* hours) {
    if (!hours)
        return EINVAL;
    ::tzset();
    *hours = ::daylight ? 1 : 0;
    return 0;
}

std::time_t _mkgmtime(std::tm* utc) {
    if (!utc)
        return static_cast<std::time_t>(-1);
    return ::timegm(utc);
}

int localtime_s(std::tm* out, const std::time_t* time) {
    if (!out || !time)
        return EINVAL;
    errno = 0;
    if (!::localtime_r(time, out))
        return errno ? errno : EINVAL;
    return 0;
}

} // namespace kivutill

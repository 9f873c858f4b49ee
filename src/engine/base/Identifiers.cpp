/*
 * Builds a 16-byte identifier and supplies the random bits and the network address that go into
 * it. CalcUUID lays down the time of day in bytes 0-3, the day in 4-7, a random byte, a counter
 * byte and the six address bytes. The counter and the random generator's seeding are shared by the
 * whole process.
 */
#include "engine/base/EngineUtil.h"

#include "platform/Clock.h"
#include "platform/Machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <time.h>

namespace kivutill {

std::uint32_t getRandom(unsigned bits) {
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        const auto wall = platform::clock().wallNow().time_since_epoch();
        std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(wall).count()));
    });
    // Keeps the shift below 32 bits wide, where it would be undefined.
    bits = std::min(bits, 31u);
    // Keeps the high bits of rand(): for 8 bits the divisor is 0x7FFFFF + 1 = 0x800000, so results
    // run from 0 to 255. Zero bits always give 0.
    const std::uint32_t divisor = (0x7FFFFFFFu >> bits) + 1u;
    return static_cast<std::uint32_t>(std::rand()) / divisor;
}

bool isAll0(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

bool GetMACAddress(std::uint8_t* out) {
    if (!out)
        return true;
    const std::optional<platform::MacAddress> mac = platform::machine().network().firstMacAddress();
    if (mac)
        std::memcpy(out, mac->data(), mac->size());
    else
        std::memset(out, 0, 6);
    return true;
}

bool CalcUUID(std::uint8_t* out, std::size_t size) {
    if (!out || size < 16)
        return false;
    static std::atomic<std::uint8_t> counter{0};

    using namespace std::chrono;
    const system_clock::time_point wall = platform::clock().wallNow();
    // Rounding down keeps the microseconds between 0 and 999999 even for a clock before 1970.
    const auto wallSeconds = floor<seconds>(wall);
    const auto micros = static_cast<std::uint32_t>(duration_cast<microseconds>(wall - wallSeconds).count());
    const auto now = static_cast<std::time_t>(wallSeconds.time_since_epoch().count());
    std::tm local{};
    if (!::localtime_r(&now, &local))
        ::gmtime_r(&now, &local);

    // Ticks of 1/150 s since local midnight.
    const auto secondsOfDay = static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    // 12:00:00.5 gives 43200 * 150 + 75 = 6480075.
    const std::uint32_t timeWord = secondsOfDay * 150u + micros * 150u / 1000000u;

    // Days since 1858-11-17 (the modified Julian day) of the local date; its decimal digits
    // are read as hexadecimal.
    const year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                              day{static_cast<unsigned>(local.tm_mday)}};
    const auto mjd = (sys_days{date} - sys_days{year{1858} / November / 17}).count();
    // Day 60000 becomes 0x60000, not 0xEA60.
    const auto digitsAsHex = static_cast<std::uint32_t>(std::strtoul(std::to_string(mjd).c_str(), nullptr, 16));
    const std::uint32_t dayWord = (digitsAsHex & 0x00FFFFFFu) | 0x80000000u;

    std::memcpy(out, &timeWord, 4);
    std::memcpy(out + 4, &dayWord, 4);
    out[7] = 0x80;
    out[8] = static_cast<std::uint8_t>(getRandom(8));
    // Separates identifiers made within one tick; it wraps to 0 after 255.
    out[9] = counter.fetch_add(1, std::memory_order_relaxed);
    GetMACAddress(out + 10);
    return true;
}

} // namespace kivutill

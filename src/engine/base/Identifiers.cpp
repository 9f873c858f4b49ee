#include "engine/base/EngineUtil.h"

#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <time.h>
#include <vector>

namespace kivutill {

namespace {

constexpr int kLoopbackLinkType = 772;  // ARPHRD_LOOPBACK

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// "aa:bb:cc:dd:ee:ff" -> 6 bytes; false for anything else.
bool parseMac(const std::string& text, std::uint8_t out[6]) {
    unsigned octets[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &octets[0], &octets[1], &octets[2], &octets[3],
                    &octets[4], &octets[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<std::uint8_t>(octets[i]);
    return true;
}

} // namespace

std::uint32_t getRandom(unsigned bits) {
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        const auto wall = platform::clock().wallNow().time_since_epoch();
        std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(wall).count()));
    });
    bits = std::min(bits, 31u);
    const std::uint32_t divisor = (0x7FFFFFFFu >> bits) + 1u;
    return static_cast<std::uint32_t>(std::rand()) / divisor;
}

bool isAll0(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

bool GetMACAddress(std::uint8_t* out, const std::string& sysNetRoot) {
    if (!out)
        return true;
    std::memset(out, 0, 6);

    std::error_code ec;
    std::vector<std::filesystem::path> interfaces;
    for (std::filesystem::directory_iterator it(sysNetRoot, ec), end; !ec && it != end; it.increment(ec))
        interfaces.push_back(it->path());
    std::sort(interfaces.begin(), interfaces.end());

    for (const std::filesystem::path& interface : interfaces) {
        if (std::atoi(firstLine(interface / "type").c_str()) == kLoopbackLinkType)
            continue;
        std::uint8_t mac[6];
        if (!parseMac(firstLine(interface / "address"), mac) || isAll0(mac, sizeof mac))
            continue;
        std::memcpy(out, mac, sizeof mac);
        break;
    }
    return true;
}

bool CalcUUID(std::uint8_t* out, std::size_t size) {
    if (!out || size < 16)
        return false;
    static std::atomic<std::uint8_t> counter{0};

    using namespace std::chrono;
    const system_clock::time_point wall = platform::clock().wallNow();
    const auto wallSeconds = floor<seconds>(wall);
    const auto micros = static_cast<std::uint32_t>(duration_cast<microseconds>(wall - wallSeconds).count());
    const auto now = static_cast<std::time_t>(wallSeconds.time_since_epoch().count());
    std::tm local{};
    if (!::localtime_r(&now, &local))
        ::gmtime_r(&now, &local);

    // Ticks of 1/150 s since local midnight.
    const auto secondsOfDay = static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    const std::uint32_t timeWord = secondsOfDay * 150u + micros * 150u / 1000000u;

    // Days since 1858-11-17 (the modified Julian day) of the local date; its decimal digits
    // are read as hexadecimal.
    const year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                              day{static_cast<unsigned>(local.tm_mday)}};
    const auto mjd = (sys_days{date} - sys_days{year{1858} / November / 17}).count();
    const auto digitsAsHex = static_cast<std::uint32_t>(std::strtoul(std::to_string(mjd).c_str(), nullptr, 16));
    const std::uint32_t dayWord = (digitsAsHex & 0x00FFFFFFu) | 0x80000000u;

    std::memcpy(out, &timeWord, 4);
    std::memcpy(out + 4, &dayWord, 4);
    out[7] = 0x80;
    out[8] = static_cast<std::uint8_t>(getRandom(8));
    out[9] = counter.fetch_add(1, std::memory_order_relaxed);
    GetMACAddress(out + 10);
    return true;
}

} // namespace kivutill

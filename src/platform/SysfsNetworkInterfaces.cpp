/*
 * Picks one hardware address to stand for the machine. The interface folders are collected and
 * sorted by path, then tried in turn: loopback ones are passed over, and the first whose address
 * parses and is not all zeros wins. Unreadable files yield empty text, so such an interface is
 * skipped rather than ending the search.
 */
#include "platform/SysfsNetworkInterfaces.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace platform {

namespace {

constexpr int kLoopbackLinkType = 772;  // ARPHRD_LOOPBACK

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// "aa:bb:cc:dd:ee:ff" -> 6 bytes; nullopt for anything else.
std::optional<MacAddress> parseMac(const std::string& text) {
    unsigned octets[6];
    char tail = 0;
    // The trailing %c catches leftovers: a longer address converts a seventh item, so the count is
    // 7 and the text is refused.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &octets[0], &octets[1], &octets[2], &octets[3],
                    &octets[4], &octets[5], &tail) != 6)
        return std::nullopt;
    MacAddress out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(octets[i]);
    return out;
}

} // namespace

std::optional<MacAddress> SysfsNetworkInterfaces::firstMacAddress() {
    std::error_code ec;
    std::vector<std::filesystem::path> interfaces;
    for (std::filesystem::directory_iterator it(m_classNet, ec), end; !ec && it != end; it.increment(ec))
        interfaces.push_back(it->path());
    // Directory order is unspecified; sorting keeps the answer stable between runs. The order is
    // textual, so eth10 precedes eth2.
    std::sort(interfaces.begin(), interfaces.end());

    for (const std::filesystem::path& interface : interfaces) {
        if (std::atoi(firstLine(interface / "type").c_str()) == kLoopbackLinkType)
            continue;
        const std::optional<MacAddress> mac = parseMac(firstLine(interface / "address"));
        if (!mac || std::all_of(mac->begin(), mac->end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        return mac;
    }
    return std::nullopt;
}

} // namespace platform

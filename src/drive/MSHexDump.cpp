/*
 * Gathers bytes into a hex string and a character string and prints both as a row once the next
 * row begins.
 */
#include "drive/MSHexDump.h"

#include <cctype>
#include <cstdio>

namespace HXB {

namespace {

void printRow(const std::string& hex, const std::string& chars) {
    // A full row is 16 times 3 characters plus one blank, 49 in all, so shorter rows keep the bar
    // aligned.
    std::printf("%-49s | %-16s\n", hex.c_str(), chars.c_str());
}

}  // namespace

void MSHexDump(const std::string& title, const void* bytes, std::int32_t length) {
    std::printf("\n%s >----\n", title.c_str());
    const auto* data = static_cast<const unsigned char*>(bytes);
    if (!data) length = 0;
    std::string hex;
    std::string chars;
    for (std::int32_t i = 0; i < length; ++i) {
        if (i != 0 && i % 16 == 0) {
            printRow(hex, chars);
            hex.clear();
            chars.clear();
        }
        if (i % 16 != 0 && i % 8 == 0) hex += ' ';
        const unsigned char b = data[i];
        char group[4];
        std::snprintf(group, sizeof group, " %02x", static_cast<unsigned>(b));
        hex += group;
        // Only printable ASCII: what a byte of 0x80 or above means depends on the locale.
        chars += (b < 0x80 && std::isprint(b)) ? static_cast<char>(b) : '.';
    }
    // The last row, full or short, is still waiting here: 20 bytes leave 4.
    if (!hex.empty()) printRow(hex, chars);
    std::printf("--------\n");
}

}  // namespace HXB

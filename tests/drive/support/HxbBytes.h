#pragma once
// Byte fixtures for the HXB media tests, written as hex text.
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace drivetest {

using Bytes = std::vector<std::uint8_t>;

// "48 58 42 ..." (spaces and line breaks ignored) as bytes, zero-padded to size when size is
// larger; raises std::invalid_argument for an odd digit count or a non-hex character.
inline Bytes Hex(const std::string& text, std::size_t size = 0) {
    Bytes out;
    int high = -1;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex: " + text);
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex digit count: " + text);
    if (out.size() < size) out.resize(size, 0);
    return out;
}

// The bytes of a text, without a terminator, as hex input for Hex().
inline std::string AsciiHex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

}  // namespace drivetest

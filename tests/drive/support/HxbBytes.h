#pragma once
// Byte fixtures for the HXB media tests, written as hex text.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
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

inline constexpr const char* kMediaSignatureHex = "48 58 42 20 66 6f 72 20 44 45 4c 56 4f 20 30 31";  // "HXB for DELVO 01"

// A 64-byte vendor block: the signature, then reliability mode 2 at 16, access lock mode 1 at
// 32, access lock state 1 at 36, password expiration 0 at 40, life status 2 at 48 and the
// activity ratio 0x12345678 at 52, all little-endian.
inline std::string VendorHex() {
    return std::string(kMediaSignatureHex) +
           " 02 00 00 00  00000000 00000000 00000000"
           " 01 00 00 00  01 00 00 00"
           " 00 00 00 00  00000000"
           " 02 00 00 00  78 56 34 12"
           " 00000000 00000000";
}

// The vendor block with a wrong signature.
inline std::string BadVendorHex() { return "58" + VendorHex().substr(2); }

// An 8192-byte attribute area: header (signature code 0x1234, version 0x0102, little-endian),
// the entry count, entries (12 bytes each, hex) from offset 16, and blocks (hex) at their offsets.
inline Bytes AttributeArea(int count, const std::vector<std::string>& entries,
                           const std::vector<std::pair<std::size_t, std::string>>& blocks) {
    Bytes area = Hex("34 12 02 01", 8192);
    area[4] = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Bytes e = Hex(entries[i], 12);
        std::memcpy(area.data() + 16 + 12 * i, e.data(), 12);
    }
    for (const auto& [at, hex] : blocks) {
        const Bytes b = Hex(hex);
        std::memcpy(area.data() + at, b.data(), b.size());
    }
    return area;
}

}  // namespace drivetest

/*
 * Converts between text and the string fields recorded in UDF descriptors. The writers zero their
 * destination before filling it, so short text leaves no stale bytes behind, and text too long for
 * the field is cut without any report. Reading a dstring starts in decodeDstring, which uses the
 * length byte to select the recorded bytes and passes them to ostaUncompress. No state is kept
 * between calls.
 */
#include "engine/udf/ondisk/UdfStrings.h"

#include <algorithm>
#include <cstring>

namespace kivutill {

void SetDstring(std::span<std::uint8_t> field, std::string_view text) {
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    if (field.size() < 2 || text.empty())
        return;
    // The length byte also counts the compression identifier, so 254 characters is the most it can
    // express (254 + 1 = 255). In a 32-byte field, a 40-byte text is cut to 30 and the last byte
    // becomes 31.
    const std::size_t count = std::min({field.size() - 2, text.size(), std::size_t{254}});
    field[0] = kOstaCompression8;
    std::memcpy(field.data() + 1, text.data(), count);
    field[field.size() - 1] = static_cast<std::uint8_t>(count + 1);
}

void SetDstring(std::span<std::uint8_t> field, std::u16string_view units) {
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    if (field.size() < 2 || units.empty())
        return;
    // Integer division keeps code units whole: a 33-byte field takes 15 units, records length 31
    // and leaves byte 31 zero. The cap of 127 units gives 2 * 127 + 1 = 255, the largest length
    // byte.
    const std::size_t count = std::min({(field.size() - 2) / 2, units.size(), std::size_t{127}});
    field[0] = kOstaCompression16;
    for (std::size_t i = 0; i < count; ++i) {
        field[1 + 2 * i] = static_cast<std::uint8_t>(units[i] >> 8);
        field[2 + 2 * i] = static_cast<std::uint8_t>(units[i] & 0xFFu);
    }
    field[field.size() - 1] = static_cast<std::uint8_t>(2 * count + 1);
}

void SetDchar(std::span<std::uint8_t> field, std::string_view text) {
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    if (field.empty())
        return;
    // Unlike SetDstring, empty text still records the identifier here.
    field[0] = kOstaCompression8;
    std::memcpy(field.data() + 1, text.data(), std::min(field.size() - 1, text.size()));
}

void SetCharSet(UDF_CHARSET_SPEC& charset, std::string_view name) {
    charset = UDF_CHARSET_SPEC{};
    charset.characterSetType = 0;
    std::memcpy(charset.characterSetInfo, name.data(), std::min(name.size(), sizeof charset.characterSetInfo));
}

UDF_CHARSET_SPEC ostaCharset() {
    UDF_CHARSET_SPEC charset;
    SetCharSet(charset, kOstaCharacterSetName);
    return charset;
}

bool isOstaCharset(const UDF_CHARSET_SPEC& charset) {
    const UDF_CHARSET_SPEC expected = ostaCharset();
    // Comparing every byte means that leftover data after the name also makes the charset differ.
    return std::memcmp(&charset, &expected, sizeof charset) == 0;
}

std::vector<std::uint8_t> ostaCompress(std::u16string_view units) {
    std::vector<std::uint8_t> out;
    if (units.empty())
        return out;
    // A single unit above 0xFF widens the whole string: U+0041 U+0100 becomes 16, 0x00, 0x41,
    // 0x01, 0x00.
    const bool wide = std::any_of(units.begin(), units.end(), [](char16_t u) { return u > 0xFF; });
    out.reserve(1 + units.size() * (wide ? 2 : 1));
    out.push_back(wide ? kOstaCompression16 : kOstaCompression8);
    for (const char16_t u : units) {
        if (wide)
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u & 0xFFu));
    }
    return out;
}

std::optional<std::u16string> ostaUncompress(std::span<const std::uint8_t> bytes) {
    std::u16string units;
    if (bytes.empty())
        return units;
    const std::span<const std::uint8_t> chars = bytes.subspan(1);
    if (bytes[0] == kOstaCompression8) {
        units.assign(chars.begin(), chars.end());
        return units;
    }
    if (bytes[0] != kOstaCompression16 || chars.size() % 2 != 0)
        return std::nullopt;
    units.reserve(chars.size() / 2);
    for (std::size_t i = 0; i < chars.size(); i += 2)
        units.push_back(static_cast<char16_t>(chars[i] << 8 | chars[i + 1]));
    return units;
}

std::optional<std::u16string> decodeDstring(std::span<const std::uint8_t> field) {
    if (field.empty())
        return std::nullopt;
    const std::size_t length = field.back();
    if (length == 0)
        return std::u16string{};
    // The length covers the identifier but not the length byte itself, so 31 is the largest valid
    // value in a 32-byte field.
    if (length > field.size() - 1)
        return std::nullopt;
    return ostaUncompress(field.first(length));
}

} // namespace kivutill

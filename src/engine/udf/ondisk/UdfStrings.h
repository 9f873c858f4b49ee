#pragma once
// String fields of ECMA-167 / UDF 2.50: dstrings (1/7.2.12, UDF 2.1.3), d-characters without a
// length byte (file identifiers), the CS0 charspec, and OSTA Compressed Unicode (UDF 2.1.1):
// compression identifier 8 = one byte per character (U+0000-U+00FF), 16 = UTF-16 code units,
// most significant byte first.
#include "engine/udf/ondisk/UdfTypes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivutill {

inline constexpr std::uint8_t kOstaCompression8 = 8;
inline constexpr std::uint8_t kOstaCompression16 = 16;
inline constexpr std::string_view kOstaCharacterSetName = "OSTA Compressed Unicode";

// 8-bit dstring of field.size() = n bytes: byte 0 = 8, then the first min(n - 2, text size)
// bytes of text, byte n - 1 = that count + 1. The bytes are taken as code points U+0000-U+00FF
// (the callers pass ASCII). An empty text leaves the whole field zero, the form UDF 2.50 2.1.3
// prescribes for an empty dstring. A field shorter than 2 bytes is left zero.
void SetDstring(std::span<std::uint8_t> field, std::string_view text);
// 16-bit dstring of n bytes: byte 0 = 16, then min((n - 2) / 2, units) code units, each most
// significant byte first; byte n - 1 = 2 * that count + 1. No units: the whole field zero.
void SetDstring(std::span<std::uint8_t> field, std::u16string_view units);
// d-characters without a length byte (a file identifier): the field zeroed, byte 0 = 8, then
// min(n - 1, text size) bytes of text. A zero-length field is left alone.
void SetDchar(std::span<std::uint8_t> field, std::string_view text);
// charspec CS0 with the name's first 63 bytes, the rest zero.
void SetCharSet(UDF_CHARSET_SPEC& charset, std::string_view name);
// The CS0 "OSTA Compressed Unicode" charspec every descriptor of this engine records.
UDF_CHARSET_SPEC ostaCharset();
// True when charset is CS0 "OSTA Compressed Unicode" with the rest zero.
bool isOstaCharset(const UDF_CHARSET_SPEC& charset);

// OSTA CompressUnicode: compression identifier 8 when every unit is at most 0xFF, else 16,
// followed by the characters. No units: an empty result.
std::vector<std::uint8_t> ostaCompress(std::u16string_view units);
// OSTA UncompressUnicode of recorded bytes (compression identifier first). Empty input gives an
// empty text. None for an identifier other than 8 or 16, or a 16-bit form with an odd number of
// bytes after the identifier.
std::optional<std::u16string> ostaUncompress(std::span<const std::uint8_t> bytes);

// The characters of a recorded dstring. An all-zero length byte is the empty string. None when
// the length byte runs past the field (it must be at most n - 1) or the characters do not
// uncompress.
std::optional<std::u16string> decodeDstring(std::span<const std::uint8_t> field);

} // namespace kivutill

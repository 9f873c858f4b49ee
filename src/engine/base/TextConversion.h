#pragma once
// Conversion of user text (volume labels) to the encodings recorded on media.
#include <string>

namespace kivutill {

// Converts UTF-8 text, normalised to NFC (composed characters), to toEncoding (an iconv name
// such as "UTF-16LE" or "CP932//TRANSLIT"). Raises 0x220001 "iconv_open error errno=%d" when
// the encoding is not available and "iconv error errno=%d" when the text is not valid UTF-8
// (EILSEQ; it is refused, never repaired) or cannot be represented in the target.
std::string convertText(const std::string& utf8, const char* toEncoding);

} // namespace kivutill

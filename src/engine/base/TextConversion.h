#pragma once
// Conversion of user text (volume labels) to the encodings recorded on media.
#include <cstddef>
#include <optional>
#include <string>

namespace kivutill {

// Converts UTF-8 text, normalised to NFC (composed characters), to toEncoding (an iconv name
// such as "UTF-16LE" or "CP932//TRANSLIT"). Raises 0x220001 "iconv_open error errno=%d" when
// the encoding is not available and "iconv error errno=%d" when the text is not valid UTF-8
// (EILSEQ; it is refused, never repaired) or cannot be represented in the target (EILSEQ also
// where a "//TRANSLIT" target would substitute a character: nothing is stored as "?").
// Text that is plain ASCII is NFC already and never reaches ICU, whose libraries are loaded on
// the first label that needs them (see LazyLibrary.h); when they cannot be loaded such a label
// raises "iconv error errno=ELIBACC".
std::string convertText(const std::string& utf8, const char* toEncoding);

// UTF-8 text as UTF-16 (host order) in Unicode's canonical decomposition (NFD), the form Mac OS
// Extended keeps its names in. Raises "iconv error errno=%d" as convertText does: EILSEQ for
// text that is not valid UTF-8, ELIBACC when ICU cannot be loaded for text that is not ASCII.
std::u16string decomposedUtf16(const std::string& utf8);

// UTF-16 text (count code units in host order) as UTF-8, for messages and the log: an unpaired
// surrogate becomes U+FFFD. nullopt when it cannot be converted (ICU not available for text that
// is not plain ASCII).
std::optional<std::string> utf8ForMessages(const char16_t* units, std::size_t count);

} // namespace kivutill

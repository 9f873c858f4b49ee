#pragma once
// A volume label in UTF-16 as the exFAT disk format takes it.
#include <cstdint>

namespace kivutill {

struct UTF16StringInformation {
    const char16_t* text = nullptr;    // code units in host order (UTF-16LE here); not owned
    std::uint32_t byteLength = 0;      // bytes of text
    std::uint32_t characterLength = 0; // code units of text
};

} // namespace kivutill

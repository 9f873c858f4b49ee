/*
 * Measures each message first and then writes it into a buffer of exactly that size, so no length
 * limit applies.
 */
#include "drive/MSStringFormatter.h"

#include <cstdio>
#include <vector>

namespace HXB {

std::string MSStringFormatterV(const char* format, va_list args) {
    if (!format) return {};
    va_list measure;
    // The measuring vsnprintf consumes its va_list, so it gets a copy and args stays unread for
    // the second pass.
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed <= 0) return {};
    std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<std::size_t>(needed));
}

std::string MSStringFormatter(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = MSStringFormatterV(format, args);
    va_end(args);
    return out;
}

}  // namespace HXB

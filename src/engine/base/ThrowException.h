#pragma once
// Raising an engine error: the message is formatted and logged, then thrown as
// KivUtilityException. Kept apart from EngineUtil.h so that the lowest units of base (tracked
// allocation) can raise errors without the convenience header, which includes them.
#include <cstdint>

namespace kivutill {

// Formats the message (1024 bytes at most), logs "code=0x%016llX %s" at fatal level
// (category 1) and throws KivUtilityException with file cut to its base name.
[[noreturn]] void throwException(const char* file, std::uint32_t line, const char* function, std::uint64_t code,
                                 const char* format, ...) __attribute__((format(printf, 5, 6)));
[[noreturn]] void throwExceptionEx(const char* file, std::uint32_t line, const char* function, std::uint64_t code,
                                   std::uint8_t action, std::uint16_t codeWord, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

} // namespace kivutill

// Call-site forms: KIV_THROW(KIV_ERR_OPEN, "open error: path=\"%.512s\" errno=%d", path, err);
#define KIV_THROW(code, ...) ::kivutill::throwException(__FILE__, __LINE__, __PRETTY_FUNCTION__, (code), __VA_ARGS__)
#define KIV_THROW_EX(code, action, codeWord, ...) \
    ::kivutill::throwExceptionEx(__FILE__, __LINE__, __PRETTY_FUNCTION__, (code), (action), (codeWord), __VA_ARGS__)

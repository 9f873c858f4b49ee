/*
 * Turns an error code and printf-style arguments into a logged KivUtilityException. Both public
 * functions format the message themselves, then hand it to raise, which logs first and throws
 * after, so neither returns.
 */
#include "engine/base/EngineUtil.h"

#include "engine/base/UtilityLog.h"

#include <cstdarg>
#include <cstdio>

namespace kivutill {

namespace {

constexpr std::size_t kMessageSize = 1024;

[[noreturn]] void raise(const char* file, std::uint32_t line, const char* function, std::uint64_t code,
                        std::uint8_t action, std::uint16_t codeWord, const char* message) {
    // The message goes in as an argument of %s, so percent signs in it are not read as
    // conversions.
    logOut().fatal(1, "code=0x%016llX %s", static_cast<unsigned long long>(code), message);
    throw KivUtilityException(file, line, function, message, code, action, codeWord);
}

} // namespace

void throwException(const char* file, std::uint32_t line, const char* function, std::uint64_t code,
                    const char* format, ...) {
    // Zeroed, so a null format gives an empty message. vsnprintf cuts longer text to 1023
    // characters plus the terminator.
    char message[kMessageSize] = {};
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    // The short form passes 0 for both action and codeWord.
    raise(file, line, function, code, 0, 0, message);
}

void throwExceptionEx(const char* file, std::uint32_t line, const char* function, std::uint64_t code,
                      std::uint8_t action, std::uint16_t codeWord, const char* format, ...) {
    char message[kMessageSize] = {};
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    raise(file, line, function, code, action, codeWord, message);
}

} // namespace kivutill

/*
 * Both variadic entry points format their arguments into a fixed-size buffer on the stack, then
 * hand it to one shared function that logs the text and throws it. Logging has to come first,
 * because nothing after the throw runs. The plain form is the extended one with action and code
 * word set to 0.
 */
#include "engine/base/ThrowException.h"

#include "engine/base/KivUtilityException.h"
#include "engine/base/UtilityLog.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace kivutill {

namespace {

constexpr std::size_t kMessageSize = 1024;

using Message = std::array<char, kMessageSize>;

// The text of format with args, cut to fit; empty without a format. The attribute carries the
// callers' printf checks through the va_list.
__attribute__((format(printf, 1, 0))) Message formatMessage(const char* format, va_list args) {
    Message message{};
    // vsnprintf ends the text within the given size, so at most 1023 characters survive. A null
    // format leaves the zero-filled buffer as it is.
    if (format) std::vsnprintf(message.data(), message.size(), format, args);
    return message;
}

[[noreturn]] void raise(const char* file, std::uint32_t line, const char* function, std::uint64_t code,
                        std::uint8_t action, std::uint16_t codeWord, const char* message) {
    logOut().fatal(1, "code=0x%016llX %s", static_cast<unsigned long long>(code), message);
    throw KivUtilityException(file, line, function, message, code, action, codeWord);
}

} // namespace

void throwException(const char* file, std::uint32_t line, const char* function, std::uint64_t code,
                    const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Message message = formatMessage(format, args);
    // The list is closed before raise, which never returns.
    va_end(args);
    raise(file, line, function, code, 0, 0, message.data());
}

void throwExceptionEx(const char* file, std::uint32_t line, const char* function, std::uint64_t code,
                      std::uint8_t action, std::uint16_t codeWord, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Message message = formatMessage(format, args);
    va_end(args);
    raise(file, line, function, code, action, codeWord, message.data());
}

} // namespace kivutill

#pragma once
#include <cstdarg>
#include <string>

namespace HXB {

// printf-style formatting into a new text.
std::string MSStringFormatter(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string MSStringFormatterV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace HXB

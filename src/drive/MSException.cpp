/*
 * Records where an error was raised and prints it to standard error during construction; the two
 * constructors differ only in the code they store and print.
 */
#include "drive/MSException.h"

#include <cstdio>

namespace HXB {

namespace {
// Building a std::string from a null pointer is undefined, so a null file or function is stored as
// empty text.
const char* orEmpty(const char* s) { return s ? s : ""; }
}  // namespace

MSException::MSException(const std::string& message, const char* file, const char* function, std::uint32_t line)
    : std::domain_error(message), m_file(orEmpty(file)), m_function(orEmpty(function)), m_line(line) {
    std::fprintf(stderr, "MSException: %s(%u) %s <%s>\n", m_file.c_str(), m_line, m_function.c_str(), what());
}

MSException::MSException(const std::string& message, std::int32_t code, const char* file, const char* function,
                         std::uint32_t line)
    : std::domain_error(message), m_file(orEmpty(file)), m_function(orEmpty(function)), m_line(line), m_code(code) {
    std::fprintf(stderr, "MSException: %s(%u) %s code = %d <%s>\n", m_file.c_str(), m_line, m_function.c_str(),
                 m_code, what());
}

}  // namespace HXB

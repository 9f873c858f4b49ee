/*
 * Writes a line to stderr whenever the exception is constructed, whether or not it is later
 * caught. The MSException base must be built first, because the location, code and message are
 * read back through its getters and what().
 */
#include "drive/IOServiceException.h"

#include <cstdio>

namespace HXB {

IOServiceException::IOServiceException(const std::string& message, const char* file, const char* function,
                                       std::uint32_t line)
    : MSException(message, file, function, line) {
    std::fprintf(stderr, "IOServiceException: %s(%u) %s <%s>\n", GetFile().c_str(), GetLine(), GetFunction().c_str(),
                 what());
}

IOServiceException::IOServiceException(const std::string& message, std::int32_t code, const char* file,
                                       const char* function, std::uint32_t line)
    : MSException(message, code, file, function, line) {
    std::fprintf(stderr, "IOServiceException: %s(%u) %s code = %d <%s>\n", GetFile().c_str(), GetLine(),
                 GetFunction().c_str(), GetCode(), what());
}

}  // namespace HXB

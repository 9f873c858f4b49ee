/*
 * Reports the exception on stderr as it is constructed, reading location and message back from the
 * MSException base that was initialized just before.
 */
#include "drive/IncorrectDeviceException.h"

#include <cstdio>

namespace HXB {

IncorrectDeviceException::IncorrectDeviceException(const std::string& message, const char* file,
                                                   const char* function, std::uint32_t line)
    : MSException(message, file, function, line) {
    std::fprintf(stderr, "IncorrectDeviceException: %s(%u) %s <%s>\n", GetFile().c_str(), GetLine(),
                 GetFunction().c_str(), what());
}

}  // namespace HXB

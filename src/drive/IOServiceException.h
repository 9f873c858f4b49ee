#pragma once
#include "drive/MSException.h"

namespace HXB {

// A registry or driver-service call failed; the code, when given, is that call's return value.
class IOServiceException : public MSException {
public:
    // After the base line, writes "IOServiceException: <file>(<line>) <function> <<message>>".
    IOServiceException(const std::string& message, const char* file, const char* function, std::uint32_t line);
    // After the base line, writes the same with " code = <code>" before the message.
    IOServiceException(const std::string& message, std::int32_t code, const char* file, const char* function,
                       std::uint32_t line);
};

}  // namespace HXB

#pragma once
#include "drive/MSException.h"

namespace HXB {

// A registry entry is not the kind of device the constructor being run expects, or such an
// object cannot be described.
class IncorrectDeviceException : public MSException {
public:
    // After the base line, writes "IncorrectDeviceException: <file>(<line>) <function> <<message>>".
    IncorrectDeviceException(const std::string& message, const char* file, const char* function, std::uint32_t line);
};

}  // namespace HXB

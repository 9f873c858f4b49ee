#pragma once
// The drive layer's exceptions. Constructing one writes its line(s) to standard error at once,
// whether or not a caller later catches it: one line for a bare MSException, and one more line
// for each subclass (IOServiceException, IncorrectDeviceException).
#include <cstdint>
#include <stdexcept>
#include <string>

namespace HXB {

class MSException : public std::domain_error {
public:
    // Writes "MSException: <file>(<line>) <function> <<message>>".
    MSException(const std::string& message, const char* file, const char* function, std::uint32_t line);
    // Writes "MSException: <file>(<line>) <function> code = <code> <<message>>".
    MSException(const std::string& message, std::int32_t code, const char* file, const char* function,
                std::uint32_t line);

    const std::string& GetFile() const { return m_file; }
    const std::string& GetFunction() const { return m_function; }
    std::uint32_t GetLine() const { return m_line; }
    // 0 when made without a code.
    std::int32_t GetCode() const { return m_code; }

private:
    std::string m_file;
    std::string m_function;
    std::uint32_t m_line = 0;
    std::int32_t m_code = 0;
};

}  // namespace HXB

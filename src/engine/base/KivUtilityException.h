#pragma once
// The engine's only failure type.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kivutill {

class KivUtilityException : public std::domain_error {
public:
    // file: a source path; only its base name (after the last '/') is kept.
    KivUtilityException(const char* file, std::uint32_t line, const char* function, const std::string& message,
                        std::uint64_t code);
    KivUtilityException(const char* file, std::uint32_t line, const char* function, const std::string& message,
                        std::uint64_t code, std::uint8_t gldAction, std::uint16_t gldCode);
    // A copy of other (message, file, line, function, code) with a new action and code word.
    KivUtilityException(const KivUtilityException& other, std::uint8_t gldAction, std::uint16_t gldCode);
    KivUtilityException(const KivUtilityException&) = default;
    KivUtilityException& operator=(const KivUtilityException&) = default;
    ~KivUtilityException() override;

    const char* file() const noexcept { return m_file.c_str(); }
    std::uint32_t line() const noexcept { return m_line; }
    const char* function() const noexcept { return m_function.c_str(); }
    std::uint64_t code() const noexcept { return m_code; }
    std::uint8_t gldAction() const noexcept { return m_gldAction; }
    std::uint16_t gldCode() const noexcept { return m_gldCode; }
    // "%03d-%04d" of action and code word, cut to 8 characters ("003-0030"; 65535 -> "003-6553").
    const char* gldFormatedCode();

private:
    std::string m_file;
    std::uint32_t m_line = 0;
    std::string m_function;
    std::uint64_t m_code = 0;
    std::uint8_t m_gldAction = 0;
    std::uint16_t m_gldCode = 0;
    char m_formatted[9] = {};
};

} // namespace kivutill

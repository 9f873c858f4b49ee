/*
 * Stores where and why an engine operation failed, together with the action and code word shown to
 * the user. The shorter constructor delegates with both of these at zero; the copying one lets a
 * handler attach them later while the original location and message survive. The display text is
 * built only on request, in a buffer inside the object.
 */
#include "engine/base/KivUtilityException.h"

#include <cstdio>
#include <cstring>

namespace kivutill {

namespace {

std::string baseName(const char* path) {
    // strrchr and std::string both need a non-null pointer, so a null path becomes an empty name.
    if (!path)
        return {};
    const char* slash = std::strrchr(path, '/');
    return slash ? std::string(slash + 1) : std::string(path);
}

} // namespace

KivUtilityException::KivUtilityException(const char* file, std::uint32_t line, const char* function,
                                         const std::string& message, std::uint64_t code)
    : KivUtilityException(file, line, function, message, code, 0, 0) {}

KivUtilityException::KivUtilityException(const char* file, std::uint32_t line, const char* function,
                                         const std::string& message, std::uint64_t code, std::uint8_t gldAction,
                                         std::uint16_t gldCode)
    : std::domain_error(message),
      m_file(baseName(file)),
      m_line(line),
      m_function(function ? function : ""),
      m_code(code),
      m_gldAction(gldAction),
      m_gldCode(gldCode) {}

KivUtilityException::KivUtilityException(const KivUtilityException& other, std::uint8_t gldAction,
                                         std::uint16_t gldCode)
    : std::domain_error(other),
      m_file(other.m_file),
      m_line(other.m_line),
      m_function(other.m_function),
      m_code(other.m_code),
      m_gldAction(gldAction),
      m_gldCode(gldCode) {}

KivUtilityException::~KivUtilityException() = default;

const char* KivUtilityException::gldFormatedCode() {
    // The user-facing code has room for 8 characters; a wider code word is cut, not widened.
    char wide[32];
    std::snprintf(wide, sizeof wide, "%03d-%04d", static_cast<int>(m_gldAction), static_cast<int>(m_gldCode));
    // The format yields at least 8 characters (3, a dash, 4), so every byte copied has been
    // written. The returned pointer lives only as long as this exception.
    std::memcpy(m_formatted, wide, sizeof m_formatted - 1);
    m_formatted[sizeof m_formatted - 1] = '\0';
    return m_formatted;
}

} // namespace kivutill

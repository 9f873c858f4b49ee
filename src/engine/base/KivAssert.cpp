/*
 * Reports a failed KIV_ASSERT to the engine log and to stderr, with the source path cut to its
 * base name, before aborting.
 */
#include "engine/base/KivAssert.h"

#include "engine/base/UtilityLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivutill {

void assertionFailed(const char* expression, const char* file, std::uint32_t line, const char* function) {
    // A path without a slash is kept whole.
    const char* slash = std::strrchr(file, '/');
    const char* base = slash ? slash + 1 : file;
    logOut().fatal(1, "Assertion failed: %s (%s:%u %s)", expression, base, line, function);
    std::fprintf(stderr, "Assertion failed: %s (%s:%u %s)\n", expression, base, line, function);
    std::abort();
}

} // namespace kivutill

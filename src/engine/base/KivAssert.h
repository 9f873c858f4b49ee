#pragma once
// Programming errors of the engine: an invariant that correct callers always satisfy. A broken
// one is logged at fatal level (category 1) and ends the process; it is never an input error
// (those are KivUtilityExceptions).
#include <cstdint>

namespace kivutill {

[[noreturn]] void assertionFailed(const char* expression, const char* file, std::uint32_t line,
                                  const char* function);

} // namespace kivutill

#define KIV_ASSERT(expression)                                                                      \
    ((expression) ? static_cast<void>(0)                                                            \
                  : ::kivutill::assertionFailed(#expression, __FILE__, __LINE__, __PRETTY_FUNCTION__))

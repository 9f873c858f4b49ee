#pragma once
// Choosing the platform backend. The programs and the test runs name the machine they run on
// here, and only here; everything below them asks platform::machine() for the one installed.
#include "platform/Machine.h"

#include <memory>
#include <string_view>

namespace backend {

// A new machine of the named backend: "sim" (an empty simulated machine) or "linux" (the real
// machine). Either machine attaches the program's kernel-side drivers (the SMART pass-through
// driver) above the disks they match; they are registered here. Throws std::invalid_argument
// naming the known backends for any other name.
std::unique_ptr<platform::Machine> makeMachine(std::string_view name);

} // namespace backend

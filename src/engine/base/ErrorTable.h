#pragma once
// The engine's error codes as data: for every code, when it is raised and the message formats
// raised with it. Call sites pass the same texts as string literals (so the compiler checks the
// arguments); this table is the reference they are checked against.
#include <cstdint>
#include <vector>

namespace kivutill {

struct ErrorTableEntry {
    std::uint64_t code;
    const char* raisedWhen;
    std::vector<const char*> formats;  // printf formats; text arguments are UTF-8
};

// Every code, in ascending order of code.
const std::vector<ErrorTableEntry>& errorTable();
// The entry of code, or null for a code the engine never raises.
const ErrorTableEntry* findError(std::uint64_t code);

} // namespace kivutill

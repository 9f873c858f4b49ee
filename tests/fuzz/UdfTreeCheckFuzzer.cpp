// libFuzzer program over the repair's directory-tree check (built with Clang and ORLUNE_FUZZ=ON).
#include "fuzz/UdfTreeCheckFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kivutill::fuzzUdfTreeCheck(data, size);
}

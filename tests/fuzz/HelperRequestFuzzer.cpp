// libFuzzer program over what the privileged helper reads from its caller (built with Clang and
// ORLUNE_FUZZ=ON).
#include "fuzz/FuzzSeed.h"
#include "fuzz/HelperRequestFuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kivutill::seedEmptyCorpus(*argc, *argv, helper::helperRequestSeed());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return helper::fuzzHelperRequest(data, size);
}

// libFuzzer program over the Mac OS Extended reader, its input a list of patches over a volume
// formatted in memory (HfsPlusCheckFuzz.h; built with Clang and ORLUNE_FUZZ=ON). Run it with a
// corpus folder (an empty one receives the seed).
#include "fuzz/FuzzSeed.h"
#include "fuzz/HfsPlusCheckFuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kivutill::seedEmptyCorpus(*argc, *argv, kivutill::hfsPlusFuzzSeed());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kivutill::fuzzHfsPlusCheck(data, size);
}

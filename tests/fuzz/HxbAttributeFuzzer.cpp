// libFuzzer program over the HXB attribute-area parser (built with Clang and ORLUNE_FUZZ=ON).
#include "fuzz/FuzzSeed.h"
#include "fuzz/HxbAttributeFuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kivutill::seedEmptyCorpus(*argc, *argv, HXB::hxbAttributeSeed());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return HXB::fuzzHxbAttributes(data, size);
}

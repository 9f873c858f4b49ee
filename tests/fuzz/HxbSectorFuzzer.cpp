// libFuzzer program over the HXB sectors a medium answers with (built with Clang and ORLUNE_FUZZ=ON).
#include "fuzz/FuzzSeed.h"
#include "fuzz/HxbSectorFuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kivutill::seedEmptyCorpus(*argc, *argv, HXB::hxbSectorSeed());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return HXB::fuzzHxbSectors(data, size);
}

// libFuzzer program over a card's system-information decoding (built with Clang and ORLUNE_FUZZ=ON).
#include "fuzz/CardSystemInformationFuzz.h"
#include "fuzz/FuzzSeed.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kivutill::seedEmptyCorpus(*argc, *argv, cardSystemInformationSeed());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzCardSystemInformation(data, size);
}

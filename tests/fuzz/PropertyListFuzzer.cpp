// libFuzzer program over the resource property-list reader (built with Clang and ORLUNE_FUZZ=ON).
#include "fuzz/FuzzSeed.h"
#include "fuzz/PropertyListFuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const std::string seed = propertyListSeed();
    kivutill::seedEmptyCorpus(*argc, *argv, std::vector<std::uint8_t>(seed.begin(), seed.end()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzPropertyList(data, size);
}

// libFuzzer program over the repair's checks of the metadata side of a volume, up to its first
// write (built with Clang and ORLUNE_FUZZ=ON). Inputs are MetadataCheckBench::kInputBytes long:
// run it with -max_len=8193 and a corpus folder (an empty one receives the seed).
#include "fuzz/FuzzSeed.h"
#include "fuzz/UdfMetadataCheckFuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kivutill::seedEmptyCorpus(*argc, *argv, kivutill::udfMetadataFuzzSeed());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kivutill::fuzzUdfMetadataCheck(data, size);
}

// libFuzzer program over the repair's directory-tree check (built with Clang and ORLUNE_FUZZ=ON).
// Inputs are metadata partitions of up to 64 blocks: run it with -max_len=131072 and a corpus
// folder (an empty one receives the seed).
#include "fuzz/FuzzSeed.h"
#include "fuzz/UdfTreeCheckFuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kivutill::seedEmptyCorpus(*argc, *argv, kivutill::udfTreeSeedImage());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kivutill::fuzzUdfTreeCheck(data, size);
}

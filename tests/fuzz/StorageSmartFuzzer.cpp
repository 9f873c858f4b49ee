// libFuzzer program over a storage disk's ATA replies (built with Clang and ORLUNE_FUZZ=ON).
#include "fuzz/FuzzSeed.h"
#include "fuzz/StorageSmartFuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kivutill::seedEmptyCorpus(*argc, *argv, storageSmartSeed());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzStorageSmart(data, size);
}

// libFuzzer program over the UDF descriptor decoders (built with Clang and ORLUNE_FUZZ=ON).
#include "fuzz/UdfDescriptorFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kivutill::fuzzUdfDescriptor(data, size);
}

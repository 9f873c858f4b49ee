#pragma once
// Fuzzing entry for the UDF descriptor decoders: runs every decoder and tag test on one input.
// A libFuzzer target calls it from LLVMFuzzerTestOneInput; the tests call it on mutated
// descriptors under the address sanitizer.
#include <cstddef>
#include <cstdint>

namespace kivutill {

// Always 0 (the libFuzzer convention); a fault shows as a sanitizer report or a crash.
int fuzzUdfDescriptor(const std::uint8_t* data, std::size_t size);

} // namespace kivutill

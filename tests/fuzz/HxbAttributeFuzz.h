#pragma once
// Fuzzing entry for the HXB attribute-area parser: the area, its header, its entries and the
// walk to the vendor block, on one input taken both as delivered and as the read-attribute
// command builds it (zero-filled to 8192 bytes). A libFuzzer target calls it from
// LLVMFuzzerTestOneInput; the drive tests call it on mutated areas under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace HXB {

// Always 0 (the libFuzzer convention); a fault shows as a sanitizer report, a crash or an
// exception other than the parser's documented std::invalid_argument and std::out_of_range.
int fuzzHxbAttributes(const std::uint8_t* data, std::size_t size);

// A well-formed area: three entries, the second an identifier-17 block with a bad signature,
// the third a valid one.
std::vector<std::uint8_t> hxbAttributeSeed();

} // namespace HXB

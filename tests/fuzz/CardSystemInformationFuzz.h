#pragma once
// Fuzzing entry for a card's system-information decoding: the mode header and page bytes, the
// media information and the extra media information, under each transport's page layout. A
// libFuzzer target calls it from LLVMFuzzerTestOneInput; the model tests call it on mutated
// replies under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

// Always 0 (the libFuzzer convention). Input: one byte choosing the transport, then the 8 header
// bytes, the 101 page bytes, the 2048 media-information bytes and the 2048 extra bytes (zeros
// where the input ends). A fault shows as a sanitizer report, a crash, an exception, or a
// decoded record that breaks its contract (an abort).
int fuzzCardSystemInformation(const std::uint8_t* data, std::size_t size);

// A second-generation reader's replies of a Waxen card with a named series and model.
std::vector<std::uint8_t> cardSystemInformationSeed();

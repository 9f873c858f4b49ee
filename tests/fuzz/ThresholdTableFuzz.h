#pragma once
// Fuzzing entry for the drive-health threshold table's conversion (the JSON text after the
// digest check). A libFuzzer target calls it from LLVMFuzzerTestOneInput; the model tests call
// it on mutated tables under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <string>

// Always 0 (the libFuzzer convention); a fault shows as a sanitizer report, a crash, an
// exception, or a converted table that breaks its contract (an abort).
int fuzzThresholdTable(const std::uint8_t* data, std::size_t size);

// A well-formed table: two model prefixes and "Others", ids in every hex spelling.
std::string thresholdTableSeed();

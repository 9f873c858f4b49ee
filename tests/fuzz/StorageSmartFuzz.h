#pragma once
// Fuzzing entry for a storage disk's ATA replies: the IDENTIFY DEVICE texts, the SMART attribute
// and threshold tables, the raw values kept for warnings, the health evaluation and the
// pass-through reading over a channel answering with the input's sectors. A libFuzzer target
// calls it from LLVMFuzzerTestOneInput; the model tests call it on mutated replies under the
// sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

// Always 0 (the libFuzzer convention). Input: one control byte (bit 0 the Thunderbolt flag,
// bits 1-2 the model text, bit 3 a solid-state product, bit 4 the bridge form), then the
// IDENTIFY, SMART data and threshold sectors of 512 bytes each (each cut where the input ends,
// so short replies are tried too). A fault shows as a sanitizer report, a crash, an exception,
// or a result that breaks its contract (an abort).
int fuzzStorageSmart(const std::uint8_t* data, std::size_t size);

// A usual disk's three sectors with the control byte 0.
std::vector<std::uint8_t> storageSmartSeed();

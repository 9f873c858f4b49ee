#pragma once
// Fuzzing entry for the RAID drive's reply sectors: the mode read's mode and a member's
// IDENTIFY DEVICE page. A libFuzzer target calls it from LLVMFuzzerTestOneInput; the model
// tests call it on mutated replies under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

// Always 0 (the libFuzzer convention). Input: one reply sector (cut where the input ends, so
// short replies are tried too). A fault shows as a sanitizer report, a crash, an exception or
// a result that breaks its contract (an abort).
int fuzzVandrelReply(const std::uint8_t* data, std::size_t size);

// A mode read's reply in RAID 1 carrying a member's IDENTIFY page as its payload.
std::vector<std::uint8_t> vandrelReplySeed();

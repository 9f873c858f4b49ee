#pragma once
// For the tests that run a fuzzing entry a bounded number of times: inputs made from the entry's
// seed by a fixed random sequence (the first byte always replaced, up to 64 bytes changed, every
// tenth input also cut short), so a failure repeats from run to run.
#include <cstdint>
#include <random>
#include <vector>

namespace kivutill {

// Calls entry(data, size) on rounds mutated copies of seed; stops at the first non-zero answer
// and returns it (0 when every round answered 0).
template <typename Entry>
int runMutatedSeed(const std::vector<std::uint8_t>& seed, int rounds, Entry entry) {
    std::mt19937 random(20261213);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::uint8_t> input = seed;
        input[0] = static_cast<std::uint8_t>(random());
        const int changes = 1 + static_cast<int>(random() % 64);
        for (int i = 0; i < changes; ++i) input[random() % input.size()] = static_cast<std::uint8_t>(random());
        if (round % 10 == 0) input.resize(random() % input.size());
        if (const int rc = entry(input.data(), input.size()); rc != 0) return rc;
    }
    return 0;
}

} // namespace kivutill

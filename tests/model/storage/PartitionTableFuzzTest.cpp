// The partition lookup over mutated tables and asked numbers: a crash, a sanitizer report, a
// runaway walk or a broken contract is a fault.
#include "fuzz/PartitionTableFuzz.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

TEST(PartitionTableFuzzTest, LookupSurvivesMutatedTables) {
    // Every malformed table is logged; thousands of lines would bury the run's output.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const std::vector<std::uint8_t> seed = partitionTableSeed();
    std::mt19937 random(20261213);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> input = seed;
        input[0] = static_cast<std::uint8_t>(random());
        input[1] = static_cast<std::uint8_t>(random() % 12);
        const int changes = 1 + static_cast<int>(random() % 16);
        // Mostly the tables' own bytes: the MBR and EBR entries, and a GPT header at block 1.
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = random() % 2 ? 2 + 446 + random() % 66 : random() % input.size();
            input[at] = static_cast<std::uint8_t>(random());
        }
        if (round % 3 == 0) std::memcpy(input.data() + 2 + 512, "EFI PART", 8);
        if (round % 3 == 0) input[2 + 446 + 4] = 0xEE;
        if (round % 10 == 0) input.resize(random() % input.size());
        ASSERT_EQ(fuzzPartitionTable(input.data(), input.size()), 0);
    }
    qInstallMessageHandler(previous);
}

} // namespace

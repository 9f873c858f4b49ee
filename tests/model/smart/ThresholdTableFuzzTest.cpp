// The threshold table's conversion over random and mutated texts: a crash, a sanitizer report or
// a broken contract is a fault; refusing the text is not.
#include "fuzz/ThresholdTableFuzz.h"

#include "model/smart/ZAR1jsonPaser.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(ThresholdTableFuzzTest, ConversionSurvivesMutatedTables) {
    const std::string seed = thresholdTableSeed();
    const char tokens[] = "{}[],:\"0x-.e9FfzZ \\\x00\xEF\xBB\xBF\xFF";
    std::mt19937 random(20261212);
    for (int round = 0; round < 3000; ++round) {
        std::string input = seed;
        const int changes = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = random() % (input.size() + 1);
            switch (random() % 3) {
            case 0: if (at < input.size()) input[at] = tokens[random() % (sizeof tokens - 1)]; break;
            case 1: input.insert(at, 1, tokens[random() % (sizeof tokens - 1)]); break;
            default: input.erase(at, random() % 8); break;
            }
        }
        ASSERT_EQ(fuzzThresholdTable(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
    }
    ThresholdTableError error{};
    const auto table = ZAR1jsonPaser::convert(QByteArray::fromStdString(seed), error);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->size(), 3u);
    EXPECT_EQ(ZAR1jsonPaser::thresholdsForModel(*table, QStringLiteral("TAVO-S900")), &table->at(QStringLiteral("TAVO-S")));
}

} // namespace

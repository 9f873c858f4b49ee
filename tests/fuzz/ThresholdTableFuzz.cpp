/*
 * Converts the input from JSON to a threshold table, checks that a table and an error exclude each
 * other, and looks up models in what was accepted.
 */
#include "fuzz/ThresholdTableFuzz.h"

#include "model/smart/ZAR1jsonPaser.h"

#include <cstdlib>

int fuzzThresholdTable(const std::uint8_t* data, std::size_t size) {
    if (!data && size != 0) return 0;
    const QByteArray json(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ThresholdTableError error = ThresholdTableError::None;
    const auto table = ZAR1jsonPaser::convert(json, error);
    // Either a table and no error, or no table and a reason.
    if (table.has_value() != (error == ThresholdTableError::None)) std::abort();
    if (table) {
        // Using each key as a model name exercises overlapping prefixes, such as the seed's TAVO
        // and TAVO-S.
        for (const auto& [prefix, lists] : *table) (void)ZAR1jsonPaser::thresholdsForModel(*table, prefix);
        (void)ZAR1jsonPaser::thresholdsForModel(*table, QStringLiteral("any model"));
    }
    return 0;
}

std::string thresholdTableSeed() {
    // Ids come with and without 0x, in both cases; 281474976710655 is 2^48 - 1, the largest
    // six-byte value.
    return R"({"TAVO": [{"05": [0, 10], "0xB1": [0, 10]}, {"0XC5": [100, 1]}],)"
           R"( "TAVO-S": [{"e7": [0, 10]}, {"0xbb": [281474976710655, 1.5]}],)"
           R"( "Others": [{"01": [-1, 0]}, {}]})";
}

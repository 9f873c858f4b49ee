// The sectors a medium answers with, mutated and at their edges: a crash, a sanitizer report or
// a broken contract (an abort in the entry) is a fault.
#include "fuzz/HxbSectorFuzz.h"
#include "fuzz/SeedMutation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(HxbSectorFuzzTest, ParsersSurviveMutatedSectors) {
    EXPECT_EQ(kivutill::runMutatedSeed(HXB::hxbSectorSeed(), 4000, HXB::fuzzHxbSectors), 0);
}

TEST(HxbSectorFuzzTest, ParsersSurviveShortAndEdgeSectors) {
    struct Case {
        const char* name;
        std::string bytes;  // the sector's first bytes; the rest is zero
    };
    const Case cases[] = {
        {"empty", ""},
        {"status signature and every status bit", std::string("HXB LBA2 Status\0\xFF", 17)},
        {"status signature without its zero byte", "HXB LBA2 StatusX\x20"},
        {"media signature, density with a letter, one-letter unit", std::string("HXB for DELVO 0112a4G\0", 22)},
        {"media signature, full unit field", "HXB for DELVO 019999TBXX"},
        {"progress past its total", std::string("\x00\x00\x00\x01\xFF\xFF\xFF\xFF", 8)},
        {"progress of every sector of the largest count", std::string(8, '\xFF')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> input(c.bytes.begin(), c.bytes.end());
        input.shrink_to_fit();
        EXPECT_EQ(HXB::fuzzHxbSectors(input.empty() ? nullptr : input.data(), input.size()), 0);
    }
}

} // namespace

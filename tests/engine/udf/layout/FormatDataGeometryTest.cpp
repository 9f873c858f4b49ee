// Geometry validity checks of the Kiv UDF layout: every boundary just inside and just outside.
#include "engine/udf/layout/FormatData.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using kivutill::FormatData;

TEST(FormatDataGeometryTest, PageSizeMustBe2048) {
    struct Case {
        std::uint32_t pageSize;
        bool valid;
    };
    const Case cases[] = {{2048, true}, {2047, false}, {2049, false}, {512, false}, {4096, false}, {0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(FormatData::isValidPageSize(c.pageSize), c.valid) << c.pageSize;
}

TEST(FormatDataGeometryTest, PageGroupIs32To512KiB) {
    struct Case {
        std::uint32_t pageSize;
        std::uint32_t pageGroup;
        bool valid;
    };
    const Case cases[] = {
        {2048, 16, true},  {2048, 32, true},  {2048, 64, true}, {2048, 128, true}, {2048, 256, true},
        {2048, 8, false},  {2048, 15, false}, {2048, 17, false}, {2048, 255, false}, {2048, 257, false},
        {2048, 512, false}, {2048, 48, false}, {2048, 0, false},
        // The product is what counts (the page size is checked on its own).
        {4096, 8, true}, {512, 1024, true}, {4096, 256, false},
        // No 32-bit wrap: 2^32 / 2048 * 2048 + 32768 would wrap to 32768.
        {0x80000000u, 0x10u, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatData::isValidPGSize(c.pageSize, c.pageGroup), c.valid) << c.pageSize << " x " << c.pageGroup;
}

TEST(FormatDataGeometryTest, EraseBlockIs2To64MiB) {
    struct Case {
        std::uint32_t pageSize;
        std::uint32_t eraseBlock;
        bool valid;
    };
    const Case cases[] = {
        {2048, 1024, true},  {2048, 2048, true},  {2048, 4096, true}, {2048, 8192, true},
        {2048, 16384, true}, {2048, 32768, true}, {2048, 512, false}, {2048, 1023, false},
        {2048, 1025, false}, {2048, 32767, false}, {2048, 32769, false}, {2048, 65536, false},
        {2048, 3072, false}, {2048, 0, false},
        // 2048 * (2^32 / 2048 + 1024) wraps to 2 MiB in 32 bits; the check is 64-bit.
        {2048, (1u << 21) + 1024u, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatData::isValidEBSize(c.pageSize, c.eraseBlock), c.valid) << c.pageSize << " x " << c.eraseBlock;
}

TEST(FormatDataGeometryTest, CardSizeIs3GiBTo2TiB) {
    struct Case {
        std::uint32_t pageSize;
        std::uint64_t lastLBA;
        bool valid;
    };
    const Case cases[] = {
        {2048, 1572863, true},      // exactly 3 GiB
        {2048, 1572862, false},     // one sector less
        {2048, 1073741823, true},   // exactly 2 TiB
        {2048, 1073741824, false},  // one sector more
        {2048, 31262719, true},     // a 64 GB card
        {2048, 0, false},
        {512, 6291455, true},       // 3 GiB in 512-byte sectors (the page size is checked on its own)
        {2048, 0xFFFFFFFFull, false},
        {2048, 0x100000000ull, false},
        // With 1-byte sectors the size is in range around 2^32: only N < 2^32 decides.
        {1, 0xFFFFFFFFull, true},
        {1, 0x100000000ull, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatData::isValidNSize(c.pageSize, c.lastLBA), c.valid) << c.pageSize << " x " << c.lastLBA;
}

// The checks are usable at compile time by the device layer.
static_assert(FormatData::isValidPageSize(2048) && FormatData::isValidPGSize(2048, 64) &&
              FormatData::isValidEBSize(2048, 4096) && FormatData::isValidNSize(2048, 31262719));

} // namespace

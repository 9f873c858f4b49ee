// The pieces of the disk images both FAT-family writers record the same way: the CHS bytes of
// the partition entry in its two overflow forms, the entry's bytes, and where the stale backup
// GPT lies.
#include "engine/diskimage/BackupGpt.h"
#include "engine/diskimage/MbrPartitionEntry.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using kivutill::BackupGpt;
using kivutill::MbrPartitionEntry;
using Chs = std::array<std::uint8_t, 3>;
constexpr auto kMarker = MbrPartitionEntry::ChsOverflow::Marker;
constexpr auto kClamped = MbrPartitionEntry::ChsOverflow::Clamped;

TEST(MbrPartitionEntry, ChsAddressesUpToCylinder1023AreTheSameInBothForms) {
    struct Case {
        std::uint64_t lba;
        Chs bytes;
    };
    // With 63 sectors per head and 255 heads (16065 sectors per cylinder), the address splits into
    // lba / 16065, rest / 63 and rest % 63 + 1. For 2048 that is cylinder 0, head 32 (32 * 63 =
    // 2016) and sector 32 + 1 = 33, giving 0x20 0x21 0x00.
    const Case cases[] = {
        {0, {0x00, 0x01, 0x00}},
        {62, {0x00, 0x3F, 0x00}},
        {63, {0x01, 0x01, 0x00}},
        {2048, {0x20, 0x21, 0x00}},            // cylinder 0, head 32, sector 33
        {16065, {0x00, 0x01, 0x01}},           // cylinder 1
        {256 * 16065, {0x00, 0x41, 0x00}},     // cylinder 256: bit 8 in the sector byte
        {16450559, {0xFE, 0xFF, 0xFF}},        // the last address: cylinder 1023, head 254, sector 63
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MbrPartitionEntry::chsAddress(c.lba, kMarker), c.bytes) << c.lba;
        EXPECT_EQ(MbrPartitionEntry::chsAddress(c.lba, kClamped), c.bytes) << c.lba;
    }
}

TEST(MbrPartitionEntry, ChsAddressesBeyondCylinder1023DifferByForm) {
    for (std::uint64_t lba : {16450560ull, 16450600ull, 16450622ull, 16450623ull, 1ull << 31, (1ull << 32) - 1})
        EXPECT_EQ(MbrPartitionEntry::chsAddress(lba, kMarker), (Chs{0xFE, 0xFF, 0xFF})) << lba;
    // The clamped form holds cylinder 1023 and head byte 0xFF while the sector counts on up to 63.
    // 16450621 lies 61 past 16450560, so sector 62 (0x3E) plus the two high cylinder bits gives
    // 0xFE. 1 << 31 shows that the sector stays at 63 and does not wrap.
    EXPECT_EQ(MbrPartitionEntry::chsAddress(16450560, kClamped), (Chs{0xFF, 0xC1, 0xFF}));
    EXPECT_EQ(MbrPartitionEntry::chsAddress(16450621, kClamped), (Chs{0xFF, 0xFE, 0xFF}));
    EXPECT_EQ(MbrPartitionEntry::chsAddress(16450622, kClamped), (Chs{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(MbrPartitionEntry::chsAddress(1ull << 31, kClamped), (Chs{0xFF, 0xFF, 0xFF}));
}

TEST(MbrPartitionEntry, WritesTheFirstEntryAndTheSignatureOnly) {
    std::vector<std::uint8_t> sector(512, 0xA5);
    MbrPartitionEntry entry;
    entry.status = 0x80;
    entry.firstChs = {0x00, 0x01, 0x01};
    entry.type = 0x0C;
    entry.lastChs = {0xFE, 0xFF, 0xFF};
    entry.firstSector = 2048;
    entry.sectorCount = 0x12345678;
    entry.writeAsFirstEntry(sector.data());
    const std::vector<std::uint8_t> expected = {0x80, 0x00, 0x01, 0x01, 0x0C, 0xFE, 0xFF, 0xFF,
                                                0x00, 0x08, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(std::vector<std::uint8_t>(sector.begin() + 446, sector.begin() + 462), expected);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    // Bytes 445 and 462 border the entry and 509 borders the signature, so a write one byte too
    // wide loses an 0xA5 here.
    for (std::size_t i : {std::size_t{0}, std::size_t{445}, std::size_t{462}, std::size_t{509}})
        EXPECT_EQ(sector[i], 0xA5) << i;
}

TEST(BackupGpt, LiesInTheLastSectorsUnlessTheImageWritesThere) {
    // One header sector plus 128 entries of 128 bytes: 16384 bytes are 32 sectors of 512 or 4 of
    // 4096.
    EXPECT_EQ(BackupGpt::sectors(512), 33u);
    EXPECT_EQ(BackupGpt::sectors(4096), 5u);
    const BackupGpt whole = BackupGpt::on(1000000, 512);
    EXPECT_EQ(whole.firstSector, 1000000u - 33);
    EXPECT_EQ(whole.sectorCount, 33u);
    // The image ends at 999990, past the usual start 999967, so 1000000 - 999990 = 10 sectors
    // remain. An image that reaches the disk's end leaves none.
    const BackupGpt cut = BackupGpt::on(1000000, 512, 999990);
    EXPECT_EQ(cut.firstSector, 999990u);
    EXPECT_EQ(cut.sectorCount, 10u);
    EXPECT_EQ(BackupGpt::on(1000000, 512, 1000000).sectorCount, 0u);
}

} // namespace

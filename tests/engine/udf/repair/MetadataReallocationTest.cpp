// The metadata files' new extents (alocateMetadata) and the rewritten metadata file entry
// (writeMFFEData), on the smallest card geometry: E = 1024, partition from sector 1024; the
// default metadata body at block 2048, the mirror body at 4096, the file extent area at 5120.
#include "engine/support/FoundationFakes.h"
#include "engine/support/UdfWriteTestSupport.h"

#include "engine/udf/ondisk/DescriptorKinds.h"
#include "engine/udf/write/Command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace udfwritetest;

constexpr std::uint32_t kE = 1024;
constexpr std::uint32_t kBody = 2048;
constexpr std::uint32_t kMirrorBody = 4096;
constexpr std::uint32_t kFileArea = 5120;
constexpr std::uint32_t kLast = 1572863;

k::UDF_EXTENT_ADR ext(std::uint32_t blocks, std::uint32_t block) { return {blocks * kSector, block}; }

std::string text(const k::ResultMFE& list) {
    std::string out;
    for (const auto& e : list)
        out += "{" + std::to_string(e.length / kSector) + "@" + std::to_string(e.location) + "}";
    return out;
}

// A repair's layout on a simulated card: the areas a repair registers before it reallocates.
struct RepairLayout {
    RepairLayout() : disk(std::uint64_t{kLast + 1} * kSector) {
        layout = std::make_unique<k::FormatData>(2048, kE, 16, kLast, "Kiv-PRO", 0x12, false, k::makeKivBuilderFactory());
        layout->init();
        layout->initDescDataRepair(kE);
        layout->setAllocationCursor(kFileArea);
        command = std::make_unique<k::Command>(&disk.drive(), layout.get());
    }
    SimImageDisk disk;
    std::unique_ptr<k::FormatData> layout;
    std::unique_ptr<k::Command> command;
};

TEST(MetadataReallocationTest, AllocationTable) {
    struct Case {
        const char* what;
        k::ResultMFE list;
        std::uint32_t available;
        std::uint32_t newSize;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;  // {block, blocks} registered first
        std::uint32_t cursor;
        std::uint64_t code;       // 0: answers
        std::string expected;     // the new list
        std::uint32_t size;       // the new size
        bool answer;
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"unchanged", {ext(kE, kBody)}, kE, kE, {}, kFileArea, 0, "{1024@2048}", kE, false, {}},
        {"later extent in conflict: erase-block pieces from the cursor",
         {ext(512, kBody), ext(1536, 9000)}, 2048, 2048, {{9100, 1}, {6144, 10}}, kFileArea, 0,
         "{512@2048}{1024@5120}{512@7168}", 2048, true,
         {"Primary Metadata Area[1] duplicated LBN=0x2328 length=0x300000",
          "Primary Metadata alloc LBN=0x1400 length=0x200000"}},
        {"trailing extents dropped", {ext(kE, kBody), ext(kE, 8192)}, 2048, kE, {}, kFileArea, 0, "{1024@2048}", kE,
         false, {}},
        {"growth to the available size, adjacent pieces merged", {ext(kE, kBody)}, 3000, 2500, {}, kFileArea, 0,
         "{1024@2048}{1976@5120}", 3000, true, {"Primary Metadata alloc area merged LBN=0x1400 length=0x3DC000"}},
        {"a list rebuilt from nothing starts at the default body", {}, kE, kE, {}, kFileArea, 0, "{1024@2048}", kE,
         true, {}},
        {"first extent in conflict", {ext(kE, kBody)}, kE, kE, {{kBody + 5, 1}}, kFileArea,
         k::KIV_ERR_REPAIR_METADATA_OVERLAP, "Primary Metadata Area duplicated LBN=0x800 length=0x200000", 0, false,
         {}},
        {"no room from the cursor", {ext(512, kBody), ext(512, 9000)}, kE, kE, {{9000, 1}}, 1570816 - 100,
         k::KIV_ERR_METADATA_ALLOCATE, "Error: Primary Metadata area can not alocate", 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RepairLayout r;
        foundationtest::RecordingLog log;
        for (auto [block, blocks] : c.taken) ASSERT_EQ(r.layout->inputLocation(block, blocks, 0), 0u);
        r.layout->setAllocationCursor(c.cursor);
        k::ResultMFE list = c.list;
        std::uint32_t size = c.newSize;
        if (c.code != 0) {
            expectCode(c.code, [&] { r.command->alocateMetadata(list, c.available, size, kBody, "Primary"); });
            continue;
        }
        EXPECT_EQ(r.command->alocateMetadata(list, c.available, size, kBody, "Primary"), c.answer);
        EXPECT_EQ(text(list), c.expected);
        EXPECT_EQ(size, c.size);
        for (const std::string& line : c.logs)
            EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const auto& l) { return l.text == line; }))
                << line;
        // Every extent of the answer is registered as used.
        for (const auto& e : list) EXPECT_NE(r.layout->inputLocation(e.location, 1, 0), 0u) << e.location;
    }
}

TEST(MetadataReallocationTest, MetadataErrorTextsCarryTheName) {
    RepairLayout r;
    ASSERT_EQ(r.layout->inputLocation(kMirrorBody, 1, 0), 0u);
    k::ResultMFE list{ext(kE, kMirrorBody)};
    std::uint32_t size = kE;
    try {
        r.command->alocateMetadata(list, kE, size, kMirrorBody, "Secondary");
        ADD_FAILURE();
    } catch (const k::KivUtilityException& e) {
        EXPECT_STREQ(e.what(), "Secondary Metadata Area duplicated LBN=0x1000 length=0x200000");
    }
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
std::uint64_t le64(const Bytes& b, std::size_t at) { return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32; }

// A metadata file entry as a card may hold it: extended attributes, one extent, bytes left
// behind after its descriptors.
Bytes cardEntry(std::uint32_t lengthOfEA) {
    Bytes entry(kSector, 0);
    entry[0] = 0x0A;  // tag 266
    entry[1] = 0x01;
    entry[27] = 250;
    entry[48] = 1;
    std::memcpy(entry.data() + 208, &lengthOfEA, 4);
    const std::uint32_t lengthOfAD = 8;
    std::memcpy(entry.data() + 212, &lengthOfAD, 4);
    for (std::uint32_t i = 0; i < lengthOfEA; ++i) entry[216 + i] = 0xEA;
    std::fill(entry.begin() + 216 + lengthOfEA, entry.end(), std::uint8_t{0x5A});
    return entry;
}

TEST(MetadataReallocationTest, MetadataFileEntryRewritten) {
    RepairLayout r;
    const Bytes entry = cardEntry(20);
    const k::ResultMFE list{ext(kE, kMirrorBody), {0x1234 * kSector + 100, 9000}};
    r.command->writeMFFEData(entry.data(), false, list);

    // The mirror entry's place (partition block 3072).
    const Bytes out = r.disk.read(kE + 3072, 1);
    EXPECT_EQ(out[27], 251);
    EXPECT_EQ(le32(out, 208), 20u);
    EXPECT_EQ(le32(out, 212), 16u);
    EXPECT_EQ(out[216], 0xEA);  // the extended attributes stay
    EXPECT_EQ(le32(out, 236), kE * kSector);
    EXPECT_EQ(le32(out, 240), kMirrorBody);
    EXPECT_EQ(le32(out, 244), 0x1234 * kSector + 100);
    EXPECT_EQ(le32(out, 248), 9000u);
    const std::uint64_t bytes = std::uint64_t{kE} * kSector + 0x1234 * kSector + 100;
    EXPECT_EQ(le64(out, 56), bytes);
    EXPECT_EQ(le64(out, 64), bytes);
    EXPECT_EQ(le64(out, 72), std::uint64_t{kE} + 0x1234 + 1);
    EXPECT_EQ(out[48], 1);  // the rest of the entry is the card's
    EXPECT_TRUE(std::all_of(out.begin() + 252, out.end(), [](std::uint8_t b) { return b == 0; }));
    // Re-sealed for its place, with the repair's implementation identifier.
    EXPECT_TRUE(k::EXFEDescriptor(nullptr, kSector).CheckDescriptor(out.data()));
    EXPECT_EQ(le32(out, 12), 3072u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 169, 16), "*Tavo QUELN RBTQ");
    EXPECT_EQ(out[168 + 24 + 5], 0x12);

    // The main entry of the same list carries 250, at partition block 1024.
    r.command->writeMFFEData(entry.data(), true, list);
    EXPECT_EQ(r.disk.read(kE + 1024, 1)[27], 250);

    // Descriptors that do not fit the entry's block are refused; nothing is written.
    r.disk.clearLog();
    const Bytes crowded = cardEntry(2048 - 216 - 8);
    expectCode(k::KIV_ERR_METADATA_ALLOCATE, [&] { r.command->writeMFFEData(crowded.data(), true, list); });
    EXPECT_TRUE(r.disk.writes().empty());
}

} // namespace

namespace {

// The image is written back the way it was read: each extent takes whole blocks of it, so an
// extent whose last block is partly used does not shift the blocks of the next one.
TEST(MetadataReallocationTest, MetadataBodyWrittenInWholeBlocksPerExtent) {
    RepairLayout r;
    Bytes image(3 * kSector + 15, 0);
    const auto blocks = [&](std::size_t first, std::size_t count) {
        return Bytes(image.data() + first * kSector, image.data() + (first + count) * kSector);
    };
    for (std::size_t b = 0; b < 3; ++b) std::fill_n(image.data() + b * kSector, kSector, static_cast<std::uint8_t>(0xA0 + b));
    // The protected member through a member pointer (a cast of the object to a derived type it
    // is not of would be undefined).
    struct Access : k::Command {
        using k::Command::m_ulImageBlocks;
    };
    (*r.command).*(&Access::m_ulImageBlocks) = 3;
    r.command->writeMFBodyData(image.data(), {{kSector + 100, 6000}, {kSector, 7000}});
    EXPECT_EQ(r.disk.read(kE + 6000, 2), blocks(0, 2));
    EXPECT_EQ(r.disk.read(kE + 7000, 1), blocks(2, 1));

    // A list longer than the image is an internal error, never a read past it.
    r.disk.clearLog();
    expectCode(k::KIV_ERR_INTERNAL_REPAIR_INVARIANT,
               [&] { r.command->writeMFBodyData(image.data(), {{3 * kSector, 6000}, {kSector, 7000}}); });
    EXPECT_TRUE(r.disk.writes().empty());
}

} // namespace

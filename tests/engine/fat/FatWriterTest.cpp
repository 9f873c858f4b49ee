// The FAT32 image (card, disk and volume forms): layout figures of the worked examples, the
// limits refused before anything is written, the card table, the label entry, the write
// order with a failure at each area, and a table of sizes written through the drive
// controller onto simulated disks and judged by fsck.fat, mtools, 7-Zip and blkid.
#include "engine/support/FatImageSupport.h"
#include "engine/support/FoundationFakes.h"

#include "engine/base/ErrorCodes.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/fat/KIV_FAT_DATA.h"
#include "engine/base/KivUtilityException.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivutill::FormatData;
using kivutill::KIV_FAT_DATA;
using kivutill::KivUtilityException;
using fattest::le16;
using fattest::le32;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// Sets FormatData's class-wide FAT label for the scope (none when null) and clears it after;
// fatLabel() is its FAT form, what the writer is given (empty when there is none).
class ScopedFatLabel {
public:
    explicit ScopedFatLabel(const char* label) : m_labelled(FormatData::setFatVolumeLabel(label)) {}
    ~ScopedFatLabel() { FormatData::setFatVolumeLabel(nullptr); }
    ScopedFatLabel(const ScopedFatLabel&) = delete;
    ScopedFatLabel& operator=(const ScopedFatLabel&) = delete;
    bool noLabel() const { return !m_labelled; }
    std::string fatLabel() const { return m_labelled ? FormatData::getFatVolumeLabel() : std::string(); }

private:
    bool m_labelled;
};

// A writer that keeps the areas' bytes by sector instead of writing them.
struct RecordedWrite {
    std::uint32_t sectorSize;
    std::uint32_t perTransfer;
    std::uint64_t start;
    std::uint32_t count;
    std::vector<std::uint8_t> bytes;
};
std::vector<RecordedWrite> record(const KIV_FAT_DATA& fat) {
    std::vector<RecordedWrite> out;
    fat.writeAreas([&](std::uint32_t s, std::uint32_t t, std::uint64_t start, std::uint32_t count, const void* b) {
        const auto* p = static_cast<const std::uint8_t*>(b);
        // Keep the first sector of each area only: enough for the structures checked here.
        out.push_back({s, t, start, count, std::vector<std::uint8_t>(p, p + std::min<std::uint64_t>(count, 8) * s)});
    });
    return out;
}

// ---- worked examples ----------------------------------------------------------------------

TEST(FatWriterLayout, WholeDiskWorkedExample) {
    ScopedFatLabel label(nullptr);
    KIV_FAT_DATA fat(KIV_FAT_DATA::TARGET_DISK, 512, 0, 1953525167, "");
    EXPECT_EQ(fat.reservedSectors(), 8u);
    EXPECT_EQ(fat.sectorsPerCluster(), 64u);
    EXPECT_EQ(fat.fatSectors(), 238432u);  // the base rule already covers the clusters
    ASSERT_TRUE(fat.Initialize());

    // Write order and places: root, FAT 1, FAT 2, reserved region, backup-GPT tail, MBR region.
    const std::vector<RecordedWrite> writes = record(fat);
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
        {478920, 64}, {2056, 238432}, {240488, 238432}, {2048, 8}, {1953525168 - 33, 33}, {0, 2048}};
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].start, expected[i].first) << i;
        EXPECT_EQ(writes[i].count, expected[i].second) << i;
        EXPECT_EQ(writes[i].perTransfer, 64u) << i;
    }
    const std::vector<std::uint8_t>& mbr = writes[5].bytes;
    EXPECT_EQ(mbr[446 + 4], 0x0C);
    EXPECT_EQ(le32(mbr, 446 + 8), 2048u);
    EXPECT_EQ(le32(mbr, 446 + 12), 1953523120u);
    EXPECT_EQ(mbr[446 + 5], 0xFE);
    EXPECT_EQ(mbr[446 + 6], 0xFF);
    EXPECT_EQ(mbr[446 + 7], 0xFF);
    const std::vector<std::uint8_t>& boot = writes[3].bytes;
    EXPECT_EQ(le32(boot, 32), 1953523119u);
    EXPECT_EQ(le32(boot, 28), 2048u);
    EXPECT_EQ(boot[0], 0xEB);
    EXPECT_EQ(boot[1], 0x58);  // to byte 90, past the FAT32 parameters
    EXPECT_EQ(boot[2], 0x90);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[71]), 11), "NO NAME    ");
    // The backup boot sector repeats the boot sector.
    EXPECT_TRUE(std::equal(boot.begin(), boot.begin() + 512, boot.begin() + 6 * 512));
    // No label: the root cluster is all zero.
    EXPECT_TRUE(std::all_of(writes[0].bytes.begin(), writes[0].bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(FatWriterLayout, VolumeWorkedExampleAlignsTheFatAndCoversItsClusters) {
    ScopedFatLabel label(nullptr);
    KIV_FAT_DATA fat(KIV_FAT_DATA::TARGET_VOLUME, 512, 409640, 1000000, "");
    EXPECT_EQ(fat.reservedSectors(), 2056u);
    EXPECT_EQ((409640 + fat.reservedSectors()) % 8, 0u);  // FAT at absolute sector 411696
    EXPECT_EQ(fat.sectorsPerCluster(), 8u);
    // The base rule gives 568 sectors (72,704 entries) for 73,396 clusters; one 4096-byte
    // step more covers them.
    EXPECT_EQ(fat.fatSectors(), 576u);
    EXPECT_EQ(fat.clusterCount(), 73394u);
    EXPECT_EQ(kivutill::getFatSize(590361, 512, 8, 2056), 568u);
    ASSERT_TRUE(fat.Initialize());
    const std::vector<RecordedWrite> writes = record(fat);
    ASSERT_EQ(writes.size(), 4u);  // no master boot record on a volume
    EXPECT_EQ(writes[3].start, 0u);
    EXPECT_EQ(le32(writes[3].bytes, 28), 409640u);   // hidden sectors
    EXPECT_EQ(le32(writes[3].bytes, 32), 590360u);   // last - first
}

// Every size from the smallest accepted to 2^32 sectors (sampled) gets a FAT that holds its
// clusters, and the FAT is the base rule's whenever that one suffices; sizes are refused only
// where the cluster count leaves the FAT32 range.
TEST(FatWriterLayout, FatCoversTheClustersAtEverySize) {
    for (std::uint32_t s : {512u, 4096u}) {
        int refused = 0, stepped = 0, accepted = 0;
        const std::uint64_t first = s == 512 ? 68638 : 68648;
        const std::uint64_t stride = s == 512 ? 21013 : 2503;
        const std::uint64_t top = s == 512 ? (1ull << 32) : (64 * kGiB / 4096);
        for (std::uint64_t t = first; t <= top; t += stride) {
            try {
                KIV_FAT_DATA fat(KIV_FAT_DATA::TARGET_DISK, s, 0, t - 1, "");
                const std::uint64_t entries = std::uint64_t{fat.fatSectors()} * s / 4;
                ASSERT_GE(entries, std::uint64_t{fat.clusterCount()} + 2) << t;
                const std::uint32_t base = kivutill::getFatSize(t, s, static_cast<std::uint8_t>(fat.sectorsPerCluster()), 8);
                const std::uint64_t baseClusters = (t - 2049 - 8 - 2ull * base) / fat.sectorsPerCluster();
                if (std::uint64_t{base} * s / 4 >= baseClusters + 2)
                    ASSERT_EQ(fat.fatSectors(), base) << t;
                else
                    ASSERT_EQ(fat.fatSectors(), base + 4096 / s) << t;
                stepped += fat.fatSectors() != base;
                ++accepted;
            } catch (const KivUtilityException& e) {
                // Just above the 65 MiB, 129 MiB and 257 MiB cluster-size steps the cluster
                // count falls below 65,525.
                const std::uint64_t bytes = t * s;
                const bool window = (bytes >= 68157440 && bytes < 68682752 + 512) ||
                                    (bytes >= 135266304 && bytes < 135772160 + 512) ||
                                    (bytes >= 269484032 && bytes < 269967360 + 512);
                EXPECT_TRUE(window) << "refused " << t << " sectors of " << s;
                ++refused;
            }
        }
        std::printf("FAT32 size scan, %u-byte sectors: %d sizes accepted (%d with the extra FAT step), %d refused\n",
                    s, accepted, stepped, refused);
        if (s == 512) {
            EXPECT_GT(stepped, 0);  // about 4 % of the sizes
        }
    }
}

// ---- limits -------------------------------------------------------------------------------

TEST(FatWriterLayout, LimitsAreRefusedWhenTheLayoutIsComputed) {
    struct Case {
        const char* name;
        std::uint32_t target;
        std::uint32_t sectorSize;
        std::uint64_t first;
        std::uint64_t last;
        std::uint8_t action;
        std::uint16_t codeWord;
    };
    const Case cases[] = {
        {"one sector below the smallest disk", KIV_FAT_DATA::TARGET_DISK, 512, 0, 68636, 3, 30},
        {"one sector above 2^32", KIV_FAT_DATA::TARGET_DISK, 512, 0, 1ull << 32, 3, 30},
        {"far above 2^32 (no wrap)", KIV_FAT_DATA::TARGET_DISK, 512, 0, (1ull << 33) + 68637, 3, 30},
        // Just past the 65 MiB step the clusters double and fall below 65,525 (up to 65.5 MiB).
        {"65 MiB", KIV_FAT_DATA::TARGET_DISK, 512, 0, 133119, 3, 30},
        {"65.5 MiB less a sector", KIV_FAT_DATA::TARGET_DISK, 512, 0, 134145, 3, 30},
        {"4096-byte sectors, one below the smallest", KIV_FAT_DATA::TARGET_DISK, 4096, 0, 68646, 3, 30},
        {"4096-byte sectors, cluster smaller than a sector", KIV_FAT_DATA::TARGET_DISK, 4096, 0, 60000, 3, 30},
        {"4096-byte sectors, too many clusters", KIV_FAT_DATA::TARGET_DISK, 4096, 0, (1ull << 32) - 1, 3, 30},
        {"sector size 520", KIV_FAT_DATA::TARGET_DISK, 520, 0, 1ull << 27, 3, 30},
        {"disk not from sector 0", KIV_FAT_DATA::TARGET_DISK, 512, 2048, 1ull << 27, 3, 30},
        {"a few sectors", KIV_FAT_DATA::TARGET_DISK, 512, 0, 100, 3, 30},
        {"volume below the smallest", KIV_FAT_DATA::TARGET_VOLUME, 512, 2048, 2048 + 68000, 5, 60},
        {"volume above 2^32 sectors", KIV_FAT_DATA::TARGET_VOLUME, 512, 2048, 2048 + (1ull << 32), 5, 60},
        {"volume starting beyond 2^32", KIV_FAT_DATA::TARGET_VOLUME, 512, 1ull << 32, (1ull << 32) + (1ull << 27), 5, 60},
        {"volume last before first", KIV_FAT_DATA::TARGET_VOLUME, 512, 5000, 4999, 5, 60},
        {"unknown target", 7, 512, 0, 1ull << 27, 3, 30},
    };
    ScopedFatLabel label(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            KIV_FAT_DATA fat(c.target, c.sectorSize, c.first, c.last, "");
            ADD_FAILURE() << "accepted";
        } catch (KivUtilityException& e) {
            EXPECT_EQ(e.code(), kivutill::KIV_ERR_NO_MEMORY);
            EXPECT_EQ(e.gldAction(), c.action);
            EXPECT_EQ(e.gldCode(), c.codeWord);
            EXPECT_STREQ(e.what(), "Error: Parameter Error");
        }
    }
    // The smallest accepted sizes themselves.
    EXPECT_EQ(KIV_FAT_DATA(KIV_FAT_DATA::TARGET_DISK, 512, 0, 68637, "").clusterCount(), 65525u);
    EXPECT_EQ(KIV_FAT_DATA(KIV_FAT_DATA::TARGET_DISK, 4096, 0, 68647, "").clusterCount(), 65525u);
    EXPECT_EQ(KIV_FAT_DATA(KIV_FAT_DATA::TARGET_DISK, 0, 0, (1ull << 32) - 1, "").sectorSize(), 512u);
    EXPECT_EQ(KIV_FAT_DATA(KIV_FAT_DATA::TARGET_DISK, 512, 0, 133118, "").sectorsPerCluster(), 1u);
    EXPECT_EQ(KIV_FAT_DATA(KIV_FAT_DATA::TARGET_DISK, 512, 0, 134146, "").clusterCount(), 65525u);
}

// ---- card form ----------------------------------------------------------------------------

std::string trimmedModel(const char* capacity) {
    std::string model = "Kiv";
    model.resize(22 - std::char_traits<char>::length(capacity), ' ');
    return model + capacity;
}

TEST(FatWriterCard, TableRowsFollowTheModelAndTheEraseBlock) {
    ScopedFatLabel label(nullptr);
    struct Case {
        std::string model;
        std::uint32_t eraseBlock;  // sectors of 2048 bytes
        std::uint32_t fatSectors;
        std::uint64_t last;
    };
    const Case cases[] = {
        {trimmedModel("32GB"), 2048, 2000, 15155199},  // 4 MiB: the model's default row
        {trimmedModel("32GB"), 4096, 4048, 15155199},  // 8 MiB
        {trimmedModel("32GB"), 8192, 8144, 15155199},  // 16 MiB
        {trimmedModel("64GB"), 4096, 4048, 30310399},
        {trimmedModel("64GB"), 8192, 8144, 30310399},
        {trimmedModel("8GB") + std::string(26, ' '), 4096, 976, 3788799},  // padded as the table is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " E=" + std::to_string(c.eraseBlock));
        KIV_FAT_DATA fat(2048, c.eraseBlock, 64, 2048, c.last, c.model, "");
        EXPECT_EQ(fat.GetFixedConfig(KIV_FAT_DATA::CONFIG_FAT_SECTORS), c.fatSectors);
        EXPECT_EQ(fat.fatSectors(), c.fatSectors);
        EXPECT_EQ(fat.partitionStart(), 16u);
        EXPECT_EQ(fat.reservedSectors(), 32u);
        EXPECT_EQ(fat.totalSectors() % c.eraseBlock, 0u);
    }
}

TEST(FatWriterCard, UnusableCardsAreRefused) {
    ScopedFatLabel label(nullptr);
    struct Case {
        const char* name;
        std::string model;
        std::uint32_t eraseBlock;
        std::uint16_t pageGroup;
        std::uint32_t sectorSize;
        std::uint64_t last;
        std::uint64_t code;
    };
    const Case cases[] = {
        {"no row for the model", trimmedModel("128GB"), 4096, 64, 2048, 62500000, kivutill::KIV_ERR_MEDIA_NOT_KIV},
        {"the family of the dead rows", "???                60GB", 4096, 64, 2048, 29296875, kivutill::KIV_ERR_MEDIA_NOT_KIV},
        {"fixed FAT too small for 512-byte sectors", trimmedModel("64GB"), 4096, 64, 512, 121241599,
         kivutill::KIV_ERR_LAST_LBA},
        {"fixed FAT too small for the capacity", trimmedModel("8GB"), 4096, 64, 2048, 31249999, kivutill::KIV_ERR_LAST_LBA},
        {"sector size not a FAT sector size", trimmedModel("64GB"), 4096, 64, 0, 30310399, kivutill::KIV_ERR_LAST_LBA},
        {"erase block 0", trimmedModel("64GB"), 0, 64, 2048, 30310399, kivutill::KIV_ERR_ERASE_BLOCK_SIZE},
        {"page group 0", trimmedModel("64GB"), 4096, 0, 2048, 30310399, kivutill::KIV_ERR_PAGE_GROUP_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            KIV_FAT_DATA fat(2048, c.eraseBlock, c.pageGroup, c.sectorSize, c.last, c.model, "");
            ADD_FAILURE() << "accepted";
        } catch (const KivUtilityException& e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

// ---- label entry --------------------------------------------------------------------------

TEST(FatWriterLabel, BootSectorAndRootEntryCarryTheSameLabelAndADosTime) {
    foundationtest::ScopedTimeZone utc("UTC0");
    // 2024-03-05 14:07:36 UTC.
    platform::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1709647656)));
    platform::ScopedClock scopedClock(clock);
    struct Case {
        const char* name;
        bool card;
    };
    for (const Case& c : {Case{"disk", false}, Case{"card", true}}) {
        SCOPED_TRACE(c.name);
        ScopedFatLabel label("ORLUNE");
        std::optional<KIV_FAT_DATA> fat;
        if (c.card)
            fat.emplace(2048, 4096, 64, 2048, 3788799, trimmedModel("8GB"), label.fatLabel());
        else
            fat.emplace(KIV_FAT_DATA::TARGET_DISK, 512, 0, 100000, label.fatLabel());
        ASSERT_TRUE(fat->Initialize());
        const std::vector<RecordedWrite> writes = record(*fat);
        const std::vector<std::uint8_t>& root = writes[0].bytes;
        const std::vector<std::uint8_t>& boot = writes[3].bytes;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[0]), 11), "ORLUNE     ");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[71]), 11), "ORLUNE     ");
        EXPECT_EQ(root[11], 0x08);
        // DOS time 14:07:36 and date 2024-03-05.
        EXPECT_EQ(le16(root, 22), (14u << 11) | (7u << 5) | (36u / 2));
        EXPECT_EQ(le16(root, 24), ((2024u - 1980) << 9) | (3u << 5) | 5u);
        EXPECT_EQ(le32(boot, 67), 1709647656u);  // serial: seconds since 1970
        EXPECT_EQ(boot[64], c.card ? 0x00 : 0x80);
    }
}

TEST(FatWriterLabel, ALabelStartingWithE5IsRecordedAs05InTheRootEntry) {
    // U+87B3 (UTF-8 E8 9E B3) is E5 AE in CP932.
    ScopedFatLabel label("\xE8\x9E\xB3");
    ASSERT_FALSE(label.noLabel());
    KIV_FAT_DATA fat(KIV_FAT_DATA::TARGET_DISK, 512, 0, 100000, label.fatLabel());
    ASSERT_TRUE(fat.Initialize());
    const std::vector<RecordedWrite> writes = record(fat);
    EXPECT_EQ(writes[0].bytes[0], 0x05);
    EXPECT_EQ(writes[3].bytes[71], 0xE5);  // the boot sector keeps the byte itself
}

// ---- writing through the drive controller -------------------------------------------------

// Judges a written FAT32 file system with the independent tools. offset: the partition's byte
// offset on the image (0 when the image is the file system); partBytes: its length.
struct FatExpect {
    std::uint32_t sectorSize;
    std::uint32_t sectorsPerCluster;
    std::uint32_t fatSectors;
    std::uint32_t clusters;
    std::string label;  // raw label bytes; empty: none
    bool hasMbr;
};

void judgeFat32(const std::string& image, std::uint64_t offset, std::uint64_t partBytes, const FatExpect& x,
                const devtest::TempDir& dir) {
    const std::string part = offset ? dir / "partition.img" : image;
    if (offset)
        fattest::cutOut(image, offset, partBytes, part);
    const std::string at = fattest::quote(image + "@@" + std::to_string(offset));
    const bool ascii =
        std::all_of(x.label.begin(), x.label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // fsck.fat is the slowest reader of a large FAT; the others run beside it.
    std::future<fattest::ToolResult> fsckRun = std::async(std::launch::async, fattest::run,
                                                          fattest::tool("fsck.fat") + " -n " + fattest::quote(part));

    // mtools reads the parameters back at the partition's offset.
    const fattest::ToolResult minfo = fattest::run(fattest::tool("minfo") + " -i " + at + " ::");
    EXPECT_EQ(minfo.rc, 0) << minfo.output;
    EXPECT_NE(minfo.output.find("sector size: " + std::to_string(x.sectorSize) + " bytes"), std::string::npos)
        << minfo.output;
    EXPECT_NE(minfo.output.find("cluster size: " + std::to_string(x.sectorsPerCluster) + " sectors"), std::string::npos)
        << minfo.output;
    EXPECT_NE(minfo.output.find("Big fatlen=" + std::to_string(x.fatSectors)), std::string::npos) << minfo.output;
    const fattest::ToolResult mdir = fattest::run(fattest::tool("mdir") + " -i " + at + " ::");
    EXPECT_EQ(mdir.rc, 0) << mdir.output;
    if (x.label.empty()) {
        EXPECT_NE(mdir.output.find("has no label"), std::string::npos) << mdir.output;
    } else if (ascii) {
        EXPECT_NE(mdir.output.find("Volume in drive : is " + x.label), std::string::npos) << mdir.output;
    }
    EXPECT_NE(mdir.output.find("No files"), std::string::npos) << mdir.output;

    // blkid: the type, and the label byte for byte.
    const std::string blkid = fattest::tool("blkid") + " -p -O " + std::to_string(offset) + " ";
    const fattest::ToolResult type = fattest::run(blkid + "-o value -s TYPE " + fattest::quote(image));
    EXPECT_EQ(type.output, "vfat\n");
    const fattest::ToolResult label = fattest::run(blkid + "-o value -s LABEL " + fattest::quote(image));
    EXPECT_EQ(label.output, x.label.empty() ? "" : x.label + "\n");
    if (x.hasMbr) {
        const fattest::ToolResult table = fattest::run(fattest::tool("blkid") + " -p -o value -s PTTYPE " +
                                                       fattest::quote(image));
        EXPECT_EQ(table.output, "dos\n");
    }

    // fsck.fat: clean. Its only remark on a fresh volume is the free-cluster count left
    // unknown in FSInfo. fsck.fat 4.2 takes every label byte of 0x80 or more for a control
    // character (its own mkfs.fat refuses such labels), so a non-ASCII label is its one
    // complaint there.
    const fattest::ToolResult fsck = fsckRun.get();
    std::string unexpected;
    std::size_t pos = 0;
    bool summary = false;
    while (pos < fsck.output.size()) {
        const std::size_t end = fsck.output.find('\n', pos);
        const std::string line = fsck.output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? fsck.output.size() : end + 1;
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.rfind("Free cluster summary uninitialized", 0) == 0)
            continue;
        if (line.find("/" + std::to_string(x.clusters) + " clusters") != std::string::npos) {
            summary = true;
            continue;
        }
        if (!ascii && (line.rfind("Volume label '", 0) == 0 || line == "  Auto-removing label." ||
                       line == "Leaving filesystem unchanged."))
            continue;
        unexpected += line + "\n";
    }
    EXPECT_EQ(fsck.rc, ascii ? 0 : 1) << fsck.output;
    EXPECT_TRUE(summary) << "fsck.fat did not count " << x.clusters << " clusters:\n" << fsck.output;
    EXPECT_EQ(unexpected, "") << fsck.output;

    // 7-Zip judges the rest of the file system, as written. The boot sector's total is one
    // less than the partition, which 7-Zip reports as a tail.
    const fattest::ToolResult sevenZip = fattest::run(fattest::tool("7zz") + " t " + fattest::quote(part));
    EXPECT_EQ(sevenZip.rc, 0) << sevenZip.output;
    EXPECT_NE(sevenZip.output.find("Type = FAT"), std::string::npos) << sevenZip.output;
    EXPECT_NE(sevenZip.output.find("File System = FAT32"), std::string::npos) << sevenZip.output;
    EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;
    EXPECT_EQ(sevenZip.output.find("ERROR"), std::string::npos) << sevenZip.output;

    if (offset)
        ::unlink(part.c_str());
}

struct FatRow {
    const char* name;
    enum Form { Disk, Volume, Card } form;
    std::uint32_t sectorSize;
    std::uint64_t diskBytes;   // the image
    std::uint64_t first;       // volume: first sector on the disk
    std::uint64_t last;        // last sector (the disk's, the volume's, the card's)
    const char* label;         // UTF-8; null for none
    std::string model = {};    // card
    std::uint32_t eraseBlock = 0;
    std::uint16_t pageGroup = 0;
};

FatRow disk(const char* name, std::uint32_t s, std::uint64_t bytes, const char* label) {
    return {name, FatRow::Disk, s, bytes, 0, bytes / s - 1, label};
}
FatRow card(const char* name, const char* capacity, std::uint64_t last, std::uint32_t eraseBlock, const char* label) {
    return {name, FatRow::Card, 2048, (last + 1) * 2048, 0, last, label, trimmedModel(capacity), eraseBlock, 64};
}

void writeAndJudge(const FatRow& row, const devtest::TempDir& dir) {
    ScopedFatLabel label(row.label);
    std::optional<KIV_FAT_DATA> fat;
    switch (row.form) {
    case FatRow::Disk:
        fat.emplace(KIV_FAT_DATA::TARGET_DISK, row.sectorSize, 0, row.last, label.fatLabel());
        break;
    case FatRow::Volume:
        fat.emplace(KIV_FAT_DATA::TARGET_VOLUME, row.sectorSize, row.first, row.last, label.fatLabel());
        break;
    case FatRow::Card:
        fat.emplace(2048, row.eraseBlock, row.pageGroup, row.sectorSize, row.last, row.model, label.fatLabel());
        break;
    }
    ASSERT_TRUE(fat->Initialize());
    const std::uint32_t s = row.sectorSize;
    std::optional<fattest::SimDisk::Partition> partition;
    if (row.form == FatRow::Volume)
        partition = fattest::SimDisk::Partition{row.first * s, (row.last - row.first + 1) * s};
    fattest::SimDisk sim(dir / "disk.img", row.diskBytes, s, partition);
    const auto started = std::chrono::steady_clock::now();
    fat->FormatVolume(sim.drive());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto writes = sim.writes();

    std::uint64_t offset = 0, partBytes = 0;
    if (row.form == FatRow::Volume) {
        offset = row.first * s;
        partBytes = (row.last - row.first + 1) * s;
    } else {
        const std::vector<std::uint8_t> mbr = sim.read(0, 512);
        offset = std::uint64_t{le32(mbr, 446 + 8)} * s;
        partBytes = std::uint64_t{le32(mbr, 446 + 12)} * s;
        EXPECT_EQ(offset, std::uint64_t{fat->partitionStart()} * s);
    }
    const std::string labelBytes = label.noLabel() ? "" : FormatData::getFatVolumeLabel();
    std::printf("FAT32 %-34s S=%-4u T=%-10llu C=%-2u F=%-6u clusters=%-9u wrote %llu B in %zu writes, %.2f s\n",
                row.name, s, static_cast<unsigned long long>(fat->totalSectors()), fat->sectorsPerCluster(),
                fat->fatSectors(), fat->clusterCount(), static_cast<unsigned long long>(fat->bytesToWrite()),
                writes.size(), seconds);
    judgeFat32(sim.image(), offset, partBytes,
               {s, fat->sectorsPerCluster(), fat->fatSectors(), fat->clusterCount(), labelBytes, row.form != FatRow::Volume},
               dir);
}

// One row at a time: the large rows write up to 512 MiB of FAT into their image.
TEST(FatWriterImages, SizeTableJudgedByTheTools) {
    for (const char* name : {"fsck.fat", "minfo", "mdir", "7zz", "blkid"})
        ASSERT_FALSE(fattest::tool(name).empty()) << name << " is not installed";
    const devtest::TempDir dir;
    const std::vector<FatRow> rows = {
        disk("64 GiB", 512, 64 * kGiB, "ORLUNE"),
        disk("2^32 sectors (2 TiB)", 512, 1ull << 41, "BIG"),
        disk("1 TB worked example", 512, 1953525168ull * 512, nullptr),
        disk("20 GiB", 512, 20 * kGiB, "TWENTY"),
        disk("smallest (68,638 sectors)", 512, 68638ull * 512, "SMALL"),
        disk("4096-byte sectors, 64 GiB", 4096, 64 * kGiB, "FOURK"),
        disk("4096-byte sectors, smallest", 4096, 68648ull * 4096, nullptr),
        disk("4096-byte sectors, 8 GiB", 4096, 8 * kGiB, "FOURK8"),
        {"volume worked example", FatRow::Volume, 512, 1000001ull * 512, 409640, 1000000, "VOLUME"},
        card("card 8GB", "8GB", 3788799, 4096, "CARD8"),
        card("card 16GB", "16GB", 7577599, 4096, "CARD16"),
        card("card 32GB, 4 MiB erase blocks", "32GB", 15155199, 2048, "CARD32"),
        card("card 32GB, 8 MiB erase blocks", "32GB", 15155199, 4096, nullptr),
        card("card 32GB, 16 MiB erase blocks", "32GB", 15155199, 8192, "CARD32"),
        card("card 64GB, 8 MiB erase blocks", "64GB", 30310399, 4096, "CARD64"),
        card("card 64GB, 16 MiB erase blocks", "64GB", 30310399, 8192, "CARD64"),
    };
    for (const FatRow& row : rows) {
        SCOPED_TRACE(row.name);
        writeAndJudge(row, dir);
    }
}

// Files put on a fresh volume by mtools come back whole from 7-Zip, which reads the boot
// sector exactly as written (nothing patched): the disk form at 512 and 4096 bytes a sector,
// and a volume form.
TEST(FatWriterImages, SevenZipExtractsFilesFromTheVolumeAsWritten) {
    for (const char* name : {"mcopy", "mmd", "7zz"})
        ASSERT_FALSE(fattest::tool(name).empty()) << name << " is not installed";
    const devtest::TempDir dir;
    ScopedFatLabel label("FILES");
    const std::vector<FatRow> rows = {
        disk("disk, 512-byte sectors", 512, 80 * kMiB, "FILES"),
        disk("disk, 4096-byte sectors", 4096, 280 * kMiB, "FILES"),
        {"volume", FatRow::Volume, 512, 80 * kMiB, 4096, 80 * kMiB / 512 - 1, "FILES"},
    };
    // A file of a few clusters with bytes that differ from cluster to cluster, and a small one
    // in a folder.
    std::string big(300 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    const std::string small = "clip list\n";
    const std::string source = dir / "src";
    std::filesystem::create_directories(source);
    std::ofstream(source + "/CLIP0001.MXF", std::ios::binary) << big;
    std::ofstream(source + "/LIST.TXT", std::ios::binary) << small;
    for (const FatRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<KIV_FAT_DATA> fat;
        if (row.form == FatRow::Volume)
            fat.emplace(KIV_FAT_DATA::TARGET_VOLUME, row.sectorSize, row.first, row.last, label.fatLabel());
        else
            fat.emplace(KIV_FAT_DATA::TARGET_DISK, row.sectorSize, 0, row.last, label.fatLabel());
        ASSERT_TRUE(fat->Initialize());
        const std::uint32_t s = row.sectorSize;
        std::optional<fattest::SimDisk::Partition> partition;
        if (row.form == FatRow::Volume)
            partition = fattest::SimDisk::Partition{row.first * s, (row.last - row.first + 1) * s};
        fattest::SimDisk sim(dir / "disk.img", row.diskBytes, s, partition);
        fat->FormatVolume(sim.drive());
        const std::uint64_t offset = row.form == FatRow::Volume ? row.first * s : std::uint64_t{fat->partitionStart()} * s;
        const std::uint64_t length = row.form == FatRow::Volume ? (row.last - row.first + 1) * s : row.diskBytes - offset;
        const std::string part = dir / "files.img";
        fattest::cutOut(sim.image(), offset, length, part);
        EXPECT_EQ(sim.read(offset, 3), (std::vector<std::uint8_t>{0xEB, 0x58, 0x90}));

        const std::string at = fattest::quote(part);
        for (const std::string& command :
             {fattest::tool("mmd") + " -i " + at + " ::/CLIPS",
              fattest::tool("mcopy") + " -i " + at + " " + fattest::quote(source + "/CLIP0001.MXF") + " ::/CLIPS/",
              fattest::tool("mcopy") + " -i " + at + " " + fattest::quote(source + "/LIST.TXT") + " ::/"}) {
            const fattest::ToolResult r = fattest::run(command);
            ASSERT_EQ(r.rc, 0) << command << "\n" << r.output;
        }
        const fattest::ToolResult test = fattest::run(fattest::tool("7zz") + " t " + at);
        EXPECT_EQ(test.rc, 0) << test.output;
        EXPECT_NE(test.output.find("File System = FAT32"), std::string::npos) << test.output;
        EXPECT_NE(test.output.find("Everything is Ok"), std::string::npos) << test.output;
        const std::string out = dir / "out";
        std::filesystem::remove_all(out);
        const fattest::ToolResult extract = fattest::run(fattest::tool("7zz") + " x -y -o" + fattest::quote(out) + " " + at);
        ASSERT_EQ(extract.rc, 0) << extract.output;
        const auto contents = [](const std::string& file) {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        EXPECT_TRUE(contents(out + "/CLIPS/CLIP0001.MXF") == big) << "the clip differs";
        EXPECT_EQ(contents(out + "/LIST.TXT"), small);
        ::unlink(part.c_str());
    }
}

TEST(FatWriterImages, LabelsOfNoneElevenAndTwelveCharactersAndCp932) {
    const devtest::TempDir dir;
    // Twelve characters are refused by the label rules before any image exists.
    try {
        FormatData::setFatVolumeLabel("ABCDEFGHIJKL");
        ADD_FAILURE() << "a 12-character label was accepted";
    } catch (const KivUtilityException& e) {
        EXPECT_EQ(e.code(), kivutill::KIV_ERR_VOLUME_LABEL);
    }
    FormatData::setFatVolumeLabel(nullptr);
    for (const FatRow& row : {disk("no label", 512, 40 * kMiB, nullptr), disk("empty label", 512, 40 * kMiB, ""),
                              disk("11 characters", 512, 40 * kMiB, "ABCDEFGHIJK"),
                              disk("CP932 label", 512, 40 * kMiB, "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88")}) {
        SCOPED_TRACE(row.name);
        writeAndJudge(row, dir);
    }
    // "テスト" in CP932, read back by blkid byte for byte (checked in writeAndJudge).
    ScopedFatLabel label("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88");
    EXPECT_EQ(FormatData::getFatVolumeLabel(), "\x83\x65\x83\x58\x83\x67");
}

// A write failing in each area stops the sequence there: no later area is written and the
// master boot record (last) stays the old one, with the old GUID partition table beside it.
// A complete format replaces the old table and its backup.
TEST(FatWriterImages, AWriteFailureInAnyAreaLeavesTheOldPartitionTable) {
    ASSERT_FALSE(fattest::tool("sfdisk").empty());
    const devtest::TempDir dir;
    ScopedFatLabel label("FAIL");
    struct Form {
        const char* name;
        bool card;
    };
    for (const Form& form : {Form{"disk", false}, Form{"card", true}}) {
        SCOPED_TRACE(form.name);
        const std::uint32_t s = form.card ? 2048 : 512;
        const std::uint64_t bytes = form.card ? 3788800ull * 2048 : 40 * kMiB;
        std::optional<KIV_FAT_DATA> fat;
        if (form.card)
            fat.emplace(2048, 4096, 64, s, bytes / s - 1, trimmedModel("8GB"), label.fatLabel());
        else
            fat.emplace(KIV_FAT_DATA::TARGET_DISK, s, 0, bytes / s - 1, label.fatLabel());
        ASSERT_TRUE(fat->Initialize());
        const auto areas = fat->areas();
        auto seed = [](const std::string& image) { ASSERT_EQ(fattest::writeGpt(image).rc, 0); };
        const std::uint64_t tail = bytes - 16896;
        for (std::size_t failing = 0; failing <= areas.size(); ++failing) {
            SCOPED_TRACE("failing area " + std::to_string(failing));
            fattest::SimDisk sim(dir / "disk.img", bytes, s, std::nullopt, seed);
            const std::vector<std::uint8_t> oldHead = sim.read(0, 2 * s);
            const std::vector<std::uint8_t> oldTail = sim.read(tail, 16896);
            if (failing < areas.size())
                sim.failWriteAtByte(std::uint64_t{areas[failing].firstSector} * s);
            try {
                fat->FormatVolume(sim.drive());
                EXPECT_EQ(failing, areas.size()) << "no failure raised";
            } catch (const KivUtilityException& e) {
                EXPECT_EQ(e.code(), kivutill::KIV_ERR_WRITE);
                EXPECT_LT(failing, areas.size());
            }
            // Nothing at or after the failing area's place was written.
            for (const auto& [offset, length] : sim.writes()) {
                bool inEarlierArea = false;
                for (std::size_t i = 0; i < failing && i < areas.size(); ++i) {
                    const std::uint64_t a = std::uint64_t{areas[i].firstSector} * s;
                    inEarlierArea |= offset >= a && offset + length <= a + std::uint64_t{areas[i].sectorCount} * s;
                }
                const bool failedPiece = failing < areas.size() && offset == std::uint64_t{areas[failing].firstSector} * s;
                EXPECT_TRUE(inEarlierArea || failedPiece || failing == areas.size()) << "write at " << offset;
            }
            const fattest::ToolResult table =
                fattest::run(fattest::tool("blkid") + " -p -o value -s PTTYPE " + fattest::quote(sim.image()));
            if (failing < areas.size()) {
                EXPECT_EQ(sim.read(0, 2 * s), oldHead);
                EXPECT_EQ(table.output, "gpt\n");
                if (!form.card && areas[failing].kind != KIV_FAT_DATA::AREA_MBR) {
                    EXPECT_EQ(sim.read(tail, 16896), oldTail);
                }
            } else {
                EXPECT_EQ(table.output, "dos\n");
                const std::vector<std::uint8_t> header = sim.read(s, s);
                EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; }));
                if (!form.card) {
                    const std::vector<std::uint8_t> end = sim.read(tail, 16896);
                    EXPECT_TRUE(std::all_of(end.begin(), end.end(), [](std::uint8_t b) { return b == 0; }));
                }
            }
        }
    }
}

} // namespace

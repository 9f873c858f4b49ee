// The exFAT image of a whole disk: the up-case table against the Unicode rules and against
// the table mkfs.exfat writes, the worked example's layout and write places, the boot checksum,
// the limits refused before anything is written, labels, a failure at each area, and a table
// of sizes written through the drive controller onto simulated disks and judged by fsck.exfat
// and blkid.
#include "engine/support/SparseImageSupport.h"
#include "engine/support/FatImageSupport.h"

#include "engine/base/ErrorCodes.h"
#include "engine/exfat/ExFatUpcaseTable.h"
#include "engine/base/KivUtilityException.h"
#include "engine/exfat/exFatData.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using kivutill::exFatData;
using kivutill::KivUtilityException;
using fattest::le32;

// Checks the exFAT writer at three depths. The constructor alone computes the layout and refuses
// bad sizes, so the limit tests only build images and read accessors. After initData, record runs
// writeAreas with a callback that keeps the bytes, which shows order, places and contents without
// a disk. Format then writes onto a simulated disk, or writeSparse into a file, and outside tools
// judge the result. makeImage builds the whole-disk form and makeVolume the form without a
// partition table; the up-case table tests use neither.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// Splits each unit low byte first, whatever the host's byte order, so the result has twice as many
// bytes as the text has units.
std::vector<std::uint8_t> utf16le(const std::u16string& text) {
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

// The image for a disk whose last address is last, as the disk flow asks for it.
exFatData makeImage(std::uint32_t s, std::uint64_t last, const std::u16string& label = u"") {
    const std::vector<std::uint8_t> text = utf16le(label);
    // Sectors in one 2 MiB unit: 4096 for 512-byte sectors, 512 for 4096-byte ones.
    const std::uint32_t u = exFatData::kUnitBytes / s;
    // last / u is the index of the unit holding the last address, not a number of units. The
    // label's length goes in twice, in UTF-16 units and in bytes: 6 and 12 for ORLUNE.
    return exFatData(s, u, last / u, static_cast<std::uint32_t>(label.size()), static_cast<std::uint32_t>(text.size()),
                     text.data(), last);
}

struct RecordedWrite {
    std::uint32_t perTransfer;
    // start and count are in sectors of the image's own size, and start is counted from the
    // beginning of the disk.
    std::uint64_t start;
    std::uint32_t count;
    std::vector<std::uint8_t> bytes;  // the area's first 16 sectors at most
};
// Collects the areas in the order writeAreas hands them over, so an index into the result is a
// position in the write sequence.
std::vector<RecordedWrite> record(const exFatData& image) {
    std::vector<RecordedWrite> out;
    image.writeAreas([&](std::uint32_t s, std::uint32_t t, std::uint64_t start, std::uint32_t count, const void* b) {
        const auto* p = static_cast<const std::uint8_t*>(b);
        // The limit keeps a FAT of 16384 sectors from being copied whole, yet holds all 12 sectors
        // of a boot region, which the checksum test needs complete.
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(count, 16)) * s;
        out.push_back({t, start, count, std::vector<std::uint8_t>(p, p + keep)});
    });
    return out;
}

// ---- up-case table ------------------------------------------------------------------------

// The table decoded to its 65,536 mappings.
std::vector<std::uint16_t> expand(const std::uint8_t* table, std::size_t bytes) {
    // In the compressed form the unit 0xFFFF followed by a count stands for that many characters
    // that map to themselves. With five mappings decoded, FFFF 0003 appends 5, 6 and 7.
    std::vector<std::uint16_t> map;
    for (std::size_t i = 0; i + 1 < bytes && map.size() < 0x10000; i += 2) {
        const auto unit = static_cast<std::uint16_t>(table[i] | table[i + 1] << 8);
        // A 0xFFFF with no room for a count after it is taken as a plain mapping, as the last
        // character's own entry would be.
        if (unit == 0xFFFF && i + 3 < bytes) {
            const std::size_t run = static_cast<std::size_t>(table[i + 2] | table[i + 3] << 8);
            for (std::size_t k = 0; k < run; ++k)
                map.push_back(static_cast<std::uint16_t>(map.size()));
            // Steps over the count; the loop's own step has only passed the marker.
            i += 2;
        } else {
            map.push_back(unit);
        }
    }
    return map;
}

// Compares major and minor version only: a character added in 5.0 passes, one added in 5.1 does
// not.
bool assignedByUnicode50(UChar32 c) {
    UVersionInfo age;
    u_charAge(c, age);
    return age[0] < 5 || (age[0] == 5 && age[1] == 0);
}

TEST(ExFatUpcaseTable, IsTheCompressedRecommendedTable) {
    EXPECT_EQ(kivutill::kExFatUpcaseTable.size(), 5836u);
    EXPECT_EQ(kivutill::exFatTableChecksum(kivutill::kExFatUpcaseTable.data(), kivutill::kExFatUpcaseTable.size()),
              0xE619D30Du);
    EXPECT_EQ(kivutill::kExFatUpcaseTableChecksum, 0xE619D30Du);

    // Each mapping follows Unicode's simple upper case as of 5.0 (ICU's data, restricted by
    // character age), with the exceptions of the published table.
    const std::vector<std::uint16_t> map = expand(kivutill::kExFatUpcaseTable.data(), kivutill::kExFatUpcaseTable.size());
    // Fatal, because the loop below indexes the map with every value up to 0xFFFF.
    ASSERT_EQ(map.size(), 0x10000u);
    // Letters for which ICU gives another upper case while the table keeps them as they are;
    // U+0131, for one, would become I.
    const std::vector<UChar32> identity = {0xB5, 0x131, 0x17F, 0x345, 0x3D0, 0x3D1, 0x3D5,
                                           0x3D6, 0x3F0, 0x3F1, 0x3F5, 0x1E9B, 0x1FBE};
    // Pairs in which the table maps the capital to the small letter, and the small letter to
    // itself.
    const std::vector<std::pair<UChar32, UChar32>> reversed = {
        {0x23A, 0x2C65}, {0x23E, 0x2C66}, {0x1FCC, 0x1FC3}, {0x1FFC, 0x1FF3}};
    int differences = 0;
    for (UChar32 c = 0; c < 0x10000; ++c) {
        UChar32 upper = u_toupper(c);
        // Starts from ICU's answer and falls back to the character itself when either side is
        // newer than 5.0, when it is a title-case letter or when it is listed above. U+01C5 would
        // become U+01C4 in ICU but is expected unchanged.
        if (upper == c || !assignedByUnicode50(c) || !assignedByUnicode50(upper) ||
            u_charType(c) == U_TITLECASE_LETTER ||
            std::find(identity.begin(), identity.end(), c) != identity.end())
            upper = c;
        // Runs after the fallback so that it has the last word: U+1FCC is title case and was just
        // set to itself, and here it becomes U+1FC3.
        for (const auto& [capital, small] : reversed) {
            if (c == capital)
                upper = small;
            if (c == small)
                upper = small;
        }
        // The counter moves only on a mismatch, and only the first nine are printed, so a shifted
        // table does not flood the log. The total is checked after the loop.
        if (map[static_cast<std::size_t>(c)] != upper && ++differences < 10)
            ADD_FAILURE() << std::hex << "U+" << c << " maps to " << map[static_cast<std::size_t>(c)] << ", expected "
                          << upper;
    }
    EXPECT_EQ(differences, 0);
}

TEST(ExFatUpcaseTable, EqualsTheTableMkfsExfatWrites) {
    const std::string mkfs = fattest::tool("mkfs.exfat");
    ASSERT_FALSE(mkfs.empty()) << "mkfs.exfat is not installed";
    const devtest::TempDir dir;
    fattest::SparseImage image(dir / "mkfs.img", 64 * kMiB);
    ASSERT_EQ(fattest::run(mkfs + " " + fattest::quote(image.path())).rc, 0);
    const std::vector<std::uint8_t> boot = image.read(0, 512);
    // The boot sector stores both sizes as powers of two: sector bytes at 108, sectors per cluster
    // at 109.
    const std::uint64_t sector = 1ull << boot[108];
    const std::uint64_t cluster = sector << boot[109];
    const std::uint64_t heap = le32(boot, 88) * sector;
    // Clusters are numbered from 2, hence the subtraction. The 512 bytes read hold the root's
    // first 16 entries of 32 bytes.
    const std::vector<std::uint8_t> root = image.read(heap + (le32(boot, 96) - 2) * cluster, 512);
    bool found = false;
    for (std::size_t e = 0; e < root.size(); e += 32) {
        // 0x82 is the entry type of the up-case table; its checksum is at byte 4, its first
        // cluster at 20 and its length at 24.
        if (root[e] != 0x82)
            continue;
        found = true;
        const std::vector<std::uint8_t> table =
            image.read(heap + (le32(root, e + 20) - 2) * cluster, static_cast<std::size_t>(le32(root, e + 24)));
        EXPECT_EQ(le32(root, e + 4), kivutill::kExFatUpcaseTableChecksum);
        // With both ends given, std::equal also fails when the lengths differ.
        EXPECT_TRUE(std::equal(table.begin(), table.end(), kivutill::kExFatUpcaseTable.begin(),
                               kivutill::kExFatUpcaseTable.end()));
    }
    EXPECT_TRUE(found) << "no up-case table entry in mkfs.exfat's root directory";
}

// ---- layout -------------------------------------------------------------------------------

TEST(ExFatWriterLayout, WorkedExample) {
    const exFatData image = makeImage(512, 1953525167);
    EXPECT_EQ(image.PartitionOffset(), 4096u);
    // The last address lies in unit 1953525167 / 4096 = 476934. The partition takes units 1 to
    // 476933, so its length is 476933 * 4096 and the unit holding the last address stays outside.
    EXPECT_EQ(image.VolumeLength(), 1953517568u);
    EXPECT_EQ(image.FatOffset(), 8192u);
    // 16384 sectors hold 2097152 entries of 4 bytes, enough for the 1907692 clusters and the two
    // reserved entries.
    EXPECT_EQ(image.FatLength(), 16384u);
    // 8192 + 2 * 16384: the FAT is followed by a zeroed area of the same length, and only then by
    // the heap.
    EXPECT_EQ(image.ClusterHeapOffset(), 40960u);
    // (1953517568 - 40960) / 1024, with clusters of 1024 sectors.
    EXPECT_EQ(image.ClusterCount(), 1907692u);
    // One bit for each cluster, rounded up: 1907692 / 8 = 238461.5.
    EXPECT_EQ(image.bitmapBytes(), 238462u);
}

TEST(ExFatWriterLayout, WritesBootRegionsFatZeroAreaHeapStaleAreasAndTheMbrLast) {
    exFatData image = makeImage(512, 1953525167, u"ORLUNE");
    ASSERT_TRUE(image.initData());
    const std::vector<RecordedWrite> writes = record(image);
    // The areas of the worked example, then the stale areas (partition sectors 24-8191, the
    // last 33 sectors), then the master boot record with zeros up to the partition.
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
        {4096, 12},    {4108, 12},           {12288, 16384},        {28672, 16384},
        {45056, 4096}, {4096 + 24, 8192 - 24}, {1953525168 - 33, 33}, {0, 4096}};
    // Fatal, since the loop and the fixed indexes below rely on there being eight writes.
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].start, expected[i].first) << i;
        EXPECT_EQ(writes[i].count, expected[i].second) << i;
        EXPECT_EQ(writes[i].perTransfer, 64u) << i;  // the FAT32 cluster rule: 32 KiB
    }
    const std::vector<std::uint8_t>& boot = writes[0].bytes;
    // 2^9 bytes a sector and 2^10 sectors a cluster make 512 KiB clusters.
    EXPECT_EQ(boot[108], 9);
    EXPECT_EQ(boot[109], 10);
    // The field is 64 bits wide; this length fits in the low half that le32 reads.
    EXPECT_EQ(le32(boot, 72), 1953517568u);
    EXPECT_EQ(writes[1].bytes, boot);  // the backup boot region
    const std::vector<std::uint8_t>& mbr = writes[7].bytes;
    // The first partition entry starts at byte 446, with its type at 4, its first sector at 8 and
    // its length at 12. The last two must agree with the volume's own offset and length.
    EXPECT_EQ(mbr[446 + 4], 0x07);
    EXPECT_EQ(le32(mbr, 446 + 8), 4096u);
    EXPECT_EQ(le32(mbr, 446 + 12), 1953517568u);
    // FAT entries 0-4 and nothing after them.
    const std::vector<std::uint8_t>& fat = writes[2].bytes;
    // Entries 0 and 1 are reserved. Entries 2, 3 and 4 are the bitmap, the up-case table and the
    // root directory, each one cluster long and so marked as the end of its chain.
    EXPECT_EQ(le32(fat, 0), 0xFFFFFFF8u);
    for (std::size_t i = 1; i <= 4; ++i)
        EXPECT_EQ(le32(fat, 4 * i), 0xFFFFFFFFu);
    EXPECT_EQ(le32(fat, 20), 0u);
}

TEST(ExFatWriterLayout, FourKSectorsUseUnitsOf512Sectors) {
    exFatData image = makeImage(4096, 64 * kGiB / 4096 - 1);
    ASSERT_TRUE(image.initData());
    EXPECT_EQ(image.PartitionOffset(), 512u);
    const std::vector<RecordedWrite> writes = record(image);
    EXPECT_EQ(writes[0].bytes[108], 12);
    // 2^7 sectors of 4096 bytes give the same 512 KiB cluster as with 512-byte sectors.
    EXPECT_EQ(writes[0].bytes[109], 7);
    EXPECT_EQ(writes.back().start, 0u);
}

// The boot checksum leaves out VolumeFlags (106-107) and PercentInUse (112), and only those.
TEST(ExFatWriterLayout, BootChecksumSkipsTheVolatileFields) {
    exFatData image = makeImage(512, 64 * kGiB / 512 - 1);
    ASSERT_TRUE(image.initData());
    std::vector<std::uint8_t> region = record(image)[0].bytes;
    region.resize(12 * 512);
    // The last of the region's 12 sectors repeats the checksum through its whole length, 128 times
    // here.
    const std::uint32_t recorded = le32(region, 11 * 512);
    for (std::size_t offset = 0; offset < 512; offset += 4)
        ASSERT_EQ(le32(region, 11 * 512 + offset), recorded);
    EXPECT_EQ(exFatData::bootChecksum(region.data(), 512), recorded);
    for (std::size_t changed : {106u, 107u, 112u}) {
        std::vector<std::uint8_t> copy = region;
        // The exclusive or changes the byte whatever its value was.
        copy[changed] ^= 0x5A;
        EXPECT_EQ(exFatData::bootChecksum(copy.data(), 512), recorded) << changed;
    }
    // The neighbours on both sides of the skipped fields, and 5631, the last byte of the 11
    // sectors the sum covers.
    for (std::size_t changed : {105u, 108u, 111u, 113u, 5631u}) {
        std::vector<std::uint8_t> copy = region;
        copy[changed] ^= 0x5A;
        EXPECT_NE(exFatData::bootChecksum(copy.data(), 512), recorded) << changed;
    }
}

TEST(ExFatWriterLayout, LimitsAreRefusedWhenTheLayoutIsComputed) {
    struct Case {
        const char* name;
        std::uint32_t sectorSize;
        std::uint32_t unit;
        // Passed separately from last although it follows from it, so that the two can be made to
        // disagree, as in the final row.
        std::uint64_t unitCount;
        std::uint64_t last;
    };
    const std::uint64_t top = ~0ull / 4096;  // the last unit of the 64-bit address space
    // The smallest disk needs its last address in unit 6. In the first row 6 * 4096 - 1 falls in
    // unit 5, which leaves a partition of four units, or 8 MiB, and the areas ahead of the cluster
    // heap fill that already.
    const Case cases[] = {
        {"one sector below the smallest disk", 512, 4096, 5, 6 * 4096 - 1},
        {"8 MiB (the cluster count would wrap)", 512, 4096, 4, 4 * 4096 + 5},
        {"one unit above 2^32 sectors", 512, 4096, (1ull << 20) + 1, ((1ull << 20) + 1) * 4096},
        {"the top of the address space", 512, 4096, top, ~0ull},
        {"4096-byte sectors, bitmap larger than its cluster", 4096, 512, 1048598, 1048598ull * 512},
        {"4096-byte sectors, one below the smallest", 4096, 512, 5, 6 * 512 - 1},
        {"unit not 2 MiB", 512, 2048, 100000, 100000ull * 2048},
        {"sector size 520", 520, 4033, 10000, 10000ull * 4033},
        {"sector size 0", 0, 4096, 10000, 10000ull * 4096},
        {"unit count not the last address's", 512, 4096, 1000, 2000ull * 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            exFatData image(c.sectorSize, c.unit, c.unitCount, 0, 0, nullptr, c.last);
            // Reached only if the constructor did not throw. It does not end the loop, so one
            // accepted row does not hide the others.
            ADD_FAILURE() << "accepted";
        } catch (const KivUtilityException& e) {
            // Code, action, code word and text are the same for each row; a caller cannot tell
            // from them which limit was hit.
            EXPECT_EQ(e.code(), kivutill::KIV_ERR_NO_MEMORY);
            EXPECT_EQ(e.gldAction(), 3);
            EXPECT_EQ(e.gldCode(), 30);
            EXPECT_STREQ(e.what(), "Error: Parameter Error");
        }
    }
    // The edges themselves are accepted.
    EXPECT_EQ(makeImage(512, 6 * 4096).ClusterCount(), 4u);
    EXPECT_EQ(makeImage(4096, 6 * 512).ClusterCount(), 4u);
    // 4294971391 / 4096 = 1048576, so the volume is 1048575 * 4096 sectors and still fits the
    // 32-bit length of a partition entry.
    EXPECT_EQ(makeImage(512, (1ull << 32) + 4095).VolumeLength(), 4294963200u);  // 2^32 sectors covered
    // 4194304 clusters need 524288 bitmap bytes, exactly one 512 KiB cluster.
    EXPECT_EQ(makeImage(4096, 1048597ull * 512).ClusterCount(), 4194304u);        // a full bitmap cluster
}

TEST(ExFatWriterLayout, LabelsOfMoreThanElevenUnitsAreRefused) {
    EXPECT_NO_THROW(makeImage(512, 64 * kGiB / 512 - 1, u"ABCDEFGHIJK"));
    // The limit counts UTF-16 units, not bytes. The message carries the label in UTF-8 and stops
    // after 256 characters, as the 300-unit label shows.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"ABCDEFGHIJKL", "Error: Volume Label too long (ABCDEFGHIJKL)"},
        {u"\u30E9\u30D9\u30EB\u30E9\u30D9\u30EB\u30E9\u30D9\u30EB\u30E9\u30D9\u30EB",
         "Error: Volume Label too long (\u30E9\u30D9\u30EB\u30E9\u30D9\u30EB\u30E9\u30D9\u30EB\u30E9\u30D9\u30EB)"},
        {std::u16string(300, u'A'), "Error: Volume Label too long (" + std::string(256, 'A') + ")"},
    };
    for (const auto& [label, message] : cases) {
        try {
            // The label is refused by the constructor, so neither initData nor a disk is involved.
            makeImage(512, 64 * kGiB / 512 - 1, label);
            ADD_FAILURE() << label.size() << " units accepted";
        } catch (const KivUtilityException& e) {
            EXPECT_EQ(e.code(), kivutill::KIV_ERR_VOLUME_LABEL);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// ---- writing through the drive controller -------------------------------------------------

struct ExFatRow {
    const char* name;
    std::uint32_t sectorSize;
    // The last address, inclusive; the simulated disk gets last + 1 sectors.
    std::uint64_t last;
    std::u16string label;
    // The same text as label, in the form the tools print it. A new row has to keep the two in
    // step.
    std::string labelUtf8;
};

// Writes one row's image to a simulated disk, then looks only at the bytes on it: the partition is
// found through the written master boot record, cut into a file of its own for fsck.exfat, and
// probed in place by blkid.
void writeAndJudge(const ExFatRow& row, const devtest::TempDir& dir) {
    exFatData image = makeImage(row.sectorSize, row.last, row.label);
    ASSERT_TRUE(image.initData());
    const std::uint32_t s = row.sectorSize;
    fattest::SimDisk sim(dir / "disk.img", (row.last + 1) * s, s);
    const auto started = std::chrono::steady_clock::now();
    image.Format(sim.drive());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("exFAT %-36s S=%-4u VL=%-10llu FL=%-5u CHO=%-6u CC=%-8u wrote %llu B in %zu writes, %.2f s\n", row.name,
                s, static_cast<unsigned long long>(image.VolumeLength()), image.FatLength(), image.ClusterHeapOffset(), image.ClusterCount(),
                static_cast<unsigned long long>(image.bytesToWrite()), sim.writes().size(), seconds);

    const std::vector<std::uint8_t> mbr = sim.read(0, 512);
    // Taken from the disk and not from the image object, so a wrong partition entry makes the
    // checks below fail.
    const std::uint64_t offset = std::uint64_t{le32(mbr, 446 + 8)} * s;
    const std::uint64_t length = std::uint64_t{le32(mbr, 446 + 12)} * s;
    EXPECT_EQ(offset, exFatData::kUnitBytes);
    const std::string part = dir / "partition.img";
    fattest::cutOut(sim.image(), offset, length, part);

    // In a UTF-8 locale fsck.exfat prints the label as it is.
    const fattest::ToolResult fsck =
        fattest::run("LC_ALL=C.UTF-8 " + fattest::tool("fsck.exfat") + " -n -v " + fattest::quote(part));
    EXPECT_EQ(fsck.rc, 0) << fsck.output;
    EXPECT_NE(fsck.output.find(": clean. directories 1, files 0"), std::string::npos) << fsck.output;
    EXPECT_NE(fsck.output.find("cluster size: 512.00 KB"), std::string::npos) << fsck.output;
    for (const char* complaint : {"label", "ERROR", "error", "corrupt", "invalid"}) {
        // fsck.exfat -v prints "label: X" for a labelled volume; any other mention is a complaint.
        std::size_t at = fsck.output.find(complaint);
        // Forgives only the first mention, and only in the form fsck.exfat uses to print a label;
        // the search then goes on for a second one.
        if (std::string(complaint) == "label" && at != std::string::npos && fsck.output.compare(at, 7, "label: ") == 0)
            at = fsck.output.find(complaint, at + 1);
        EXPECT_EQ(at, std::string::npos) << complaint << " in:\n" << fsck.output;
    }
    if (!row.label.empty()) {
        EXPECT_NE(fsck.output.find("label: " + row.labelUtf8 + "\n"), std::string::npos) << fsck.output;
    }

    const std::string blkid = fattest::tool("blkid") + " -p -O " + std::to_string(offset) + " ";
    EXPECT_EQ(fattest::run(blkid + "-o value -s TYPE " + fattest::quote(sim.image())).output, "exfat\n");
    // blkid prints nothing at all for a volume without a label, not even a line end.
    EXPECT_EQ(fattest::run(blkid + "-o value -s LABEL " + fattest::quote(sim.image())).output,
              row.labelUtf8.empty() ? "" : row.labelUtf8 + "\n");
    // Without an offset blkid probes the start of the disk and so finds the partition table, not
    // the file system.
    EXPECT_EQ(fattest::run(fattest::tool("blkid") + " -p -o value -s PTTYPE " + fattest::quote(sim.image())).output,
              "dos\n");
    ::unlink(part.c_str());
}

// One row at a time (each writes up to 36 MiB).
TEST(ExFatWriterImages, SizeTableJudgedByTheTools) {
    for (const char* name : {"fsck.exfat", "blkid"})
        ASSERT_FALSE(fattest::tool(name).empty()) << name << " is not installed";
    const devtest::TempDir dir;
    // The rows sit at the edges of the accepted range for both sector sizes, with ordinary sizes
    // between them. 1048597 * 512 + 511 is the last address of the highest unit accepted with
    // 4096-byte sectors.
    const std::vector<ExFatRow> rows = {
        {"64 GiB", 512, 64 * kGiB / 512 - 1, u"ORLUNE", "ORLUNE"},
        {"64 GiB, 4096-byte sectors", 4096, 64 * kGiB / 4096 - 1, u"FOURK", "FOURK"},
        {"2^32 sectors (2 TiB)", 512, (1ull << 32) - 1, u"BIG", "BIG"},
        {"2^32 sectors covered (largest, 512)", 512, (1ull << 32) + 4095, u"", ""},
        {"largest, 4096-byte sectors", 4096, 1048597ull * 512 + 511, u"FULLBITMAP", "FULLBITMAP"},
        {"1 TB worked example", 512, 1953525167, u"", ""},
        {"smallest (12 MiB + 1 sector)", 512, 6 * 4096, u"SMALL", "SMALL"},
        {"smallest, 4096-byte sectors", 4096, 6 * 512, u"SMALL4K", "SMALL4K"},
        {"3 GiB", 512, 3 * kGiB / 512 - 1, u"ABCDEFGHIJK", "ABCDEFGHIJK"},
        {"non-Latin label", 512, 200 * kMiB / 512 - 1, u"\u30E9\u30D9\u30EB", "\xE3\x83\xA9\xE3\x83\x99\xE3\x83\xAB"},
    };
    for (const ExFatRow& row : rows) {
        SCOPED_TRACE(row.name);
        writeAndJudge(row, dir);
    }
}

// A write failing in each area stops the sequence there: no later area is written and the
// master boot record (last) stays the old one, with the old GUID partition table beside it.
// A complete format also clears the old table's backup and a stale signature in the gap
// after the backup boot region.
TEST(ExFatWriterImages, AWriteFailureInAnyAreaLeavesTheOldPartitionTable) {
    ASSERT_FALSE(fattest::tool("sfdisk").empty());
    const devtest::TempDir dir;
    const std::uint32_t s = 512;
    const std::uint64_t bytes = 100 * kMiB;
    exFatData image = makeImage(s, bytes / s - 1, u"FAIL");
    ASSERT_TRUE(image.initData());
    // The test relies on this list being in write order: the index of an area tells which others
    // may have been written before it.
    const std::vector<exFatData::Area> areas = image.areas();
    const std::uint64_t gapMark = 3 * kMiB;   // inside the partition, between the boot regions and the FAT
    // 16896 bytes are 33 sectors of 512: the backup header and 32 sectors of partition entries.
    const std::uint64_t tail = bytes - 16896;  // the backup table
    auto seed = [&](const std::string& path) {
        ASSERT_EQ(fattest::writeGpt(path).rc, 0);
        fattest::SparseImage::patch(path, gapMark, {'S', 'T', 'A', 'L', 'E'});
    };
    // The extra pass, with failing equal to the number of areas, injects no failure and checks the
    // complete format.
    for (std::size_t failing = 0; failing <= areas.size(); ++failing) {
        SCOPED_TRACE("failing area " + std::to_string(failing));
        // A newly seeded disk for each pass, so nothing written in an earlier pass can satisfy the
        // checks.
        fattest::SimDisk sim(dir / "disk.img", bytes, s, std::nullopt, seed);
        // Sectors 0 and 1: the protective master boot record and the header of the GUID partition
        // table.
        const std::vector<std::uint8_t> oldHead = sim.read(0, 2 * s);
        const std::vector<std::uint8_t> oldTail = sim.read(tail, 16896);
        if (failing < areas.size())
            sim.failWriteAtByte(areas[failing].firstSector * s);
        try {
            image.Format(sim.drive());
            EXPECT_EQ(failing, areas.size()) << "no failure raised";
        } catch (const KivUtilityException& e) {
            EXPECT_EQ(e.code(), kivutill::KIV_ERR_WRITE);
            EXPECT_LT(failing, areas.size());
        }
        for (const auto& [offset, length] : sim.writes()) {
            bool inEarlierArea = false;
            for (std::size_t i = 0; i < failing && i < areas.size(); ++i) {
                const std::uint64_t a = areas[i].firstSector * s;
                // A piece must lie wholly inside an earlier area; one that runs past the area's
                // end does not count.
                inEarlierArea |= offset >= a && offset + length <= a + std::uint64_t{areas[i].sectorCount} * s;
            }
            // The attempt that failed may be listed too, so a piece at the failing area's first
            // byte is allowed.
            const bool failedPiece = failing < areas.size() && offset == areas[failing].firstSector * s;
            EXPECT_TRUE(inEarlierArea || failedPiece || failing == areas.size()) << "write at " << offset;
        }
        const std::string table =
            fattest::run(fattest::tool("blkid") + " -p -o value -s PTTYPE " + fattest::quote(sim.image())).output;
        if (failing < areas.size()) {
            EXPECT_EQ(sim.read(0, 2 * s), oldHead);
            EXPECT_EQ(table, "gpt\n");
            // The backup table is itself zeroed shortly before the master boot record. When a
            // failure comes that late it may already be gone, so it is compared only for the kinds
            // of area before that step.
            if (areas[failing].kind < exFatData::AREA_STALE_TABLE) {
                EXPECT_EQ(sim.read(tail, 16896), oldTail);
            }
        } else {
            EXPECT_EQ(table, "dos\n");
            // The old header in sector 1, the backup table, and the five bytes of the mark in the
            // gap.
            const std::vector<std::pair<std::uint64_t, std::size_t>> stale = {{s, s}, {tail, 16896}, {gapMark, 5}};
            for (const auto& [offset, length] : stale) {
                const std::vector<std::uint8_t> cleared = sim.read(offset, length);
                EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](std::uint8_t b) { return b == 0; }))
                    << "stale bytes at " << offset;
            }
        }
    }
}

} // namespace

// ---- a volume alone (a partition node) -----------------------------------------------------

namespace volumeonly {

exFatData makeVolume(std::uint32_t s, std::uint64_t bytes, const std::u16string& label = u"") {
    const std::vector<std::uint8_t> text = utf16le(label);
    // Here the count is the number of whole units in the volume, unlike in makeImage, where it is
    // the index of the last address's unit. A remainder is dropped: 16 TiB less 1 MiB gives
    // 8388607 units.
    return exFatData(exFatData::VolumeOnly{}, s, exFatData::kUnitBytes / s, bytes / exFatData::kUnitBytes,
                     static_cast<std::uint32_t>(label.size()), static_cast<std::uint32_t>(text.size()), text.data());
}

std::vector<std::uint8_t> readAt(const std::string& path, std::uint64_t offset, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
    ::close(fd);
    return out;
}

} // namespace volumeonly

// Above 2^32 sectors the volume has no partition entry of its own to fit: the volume length is
// 64-bit and the bitmap takes as many clusters as it needs, the FAT chaining them.
TEST(ExFatWriterVolume, LayoutAboveTwoTiB) {
    struct Case {
        const char* name;
        std::uint32_t s;
        std::uint64_t bytes;
        // One 512 KiB bitmap cluster has 4194304 bits and so covers 2 TiB of clusters: 3 TiB needs
        // 2 and 16 TiB needs 8.
        std::uint32_t bitmapClusters;
    };
    const std::uint64_t kTiB = 1ull << 40;
    for (const Case& c : {Case{"3 TiB", 512, 3 * kTiB, 2}, Case{"16 TiB", 512, 16 * kTiB, 8},
                          Case{"16 TiB, 4096-byte sectors", 4096, 16 * kTiB, 8}, Case{"64 GiB", 512, 64 * kGiB, 1}}) {
        SCOPED_TRACE(c.name);
        exFatData image = volumeonly::makeVolume(c.s, c.bytes, u"BIG");
        EXPECT_FALSE(image.wholeDisk());
        EXPECT_EQ(image.PartitionOffset(), 0u);
        EXPECT_EQ(image.VolumeLength(), c.bytes / c.s);
        EXPECT_EQ(image.bitmapClusters(), c.bitmapClusters);
        // Cluster numbers start at 2, so the bitmap fills 2 to b + 1, the up-case table takes b +
        // 2 and the root directory b + 3.
        EXPECT_EQ(image.rootCluster(), c.bitmapClusters + 3);
        EXPECT_EQ(image.bitmapBytes(), (std::uint64_t{image.ClusterCount()} + 7) / 8);
        ASSERT_TRUE(image.initData());
        for (const auto& area : image.areas()) {
            // A partition node has no table of its own, so neither a master boot record nor the
            // clearing of an old table may appear among its areas.
            EXPECT_NE(area.kind, exFatData::AREA_MBR);
            EXPECT_NE(area.kind, exFatData::AREA_STALE_TABLE);
            EXPECT_LE(area.firstSector + area.sectorCount, image.VolumeLength());
        }
    }
    // The cluster count exFAT cannot hold is refused before anything is written.
    // (The FAT and the zeroed area after it take 1/65536 of the clusters each.)
    EXPECT_THROW(volumeonly::makeVolume(512, ((1ull << 32) + (1ull << 17)) * exFatData::kClusterBytes),
                 KivUtilityException);
    // The FAT and the area after it come out of these 2^32 clusters, so the count left for the
    // heap stays within the limit.
    EXPECT_NO_THROW(volumeonly::makeVolume(512, (1ull << 32) * exFatData::kClusterBytes));
    EXPECT_THROW(volumeonly::makeVolume(512, exFatData::kUnitBytes * 4), KivUtilityException);  // too small
    // Five units are the minimum here as on a whole disk, where one more unit lies before the
    // partition.
    EXPECT_NO_THROW(volumeonly::makeVolume(512, exFatData::kUnitBytes * 5));
}

// Written on sparse images of 3 TiB and 16 TiB (the largest a sparse file on ext4 holds, 16 TiB
// less 1 MiB), each judged by fsck.exfat and blkid; the FAT chains the bitmap's clusters and
// the bitmap marks exactly the clusters in use.
TEST(ExFatWriterVolume, AboveTwoTiBJudgedByTheTools) {
    for (const char* name : {"fsck.exfat", "blkid"})
        ASSERT_FALSE(fattest::tool(name).empty()) << name << " is not installed";
    const devtest::TempDir dir;
    const std::uint64_t kTiB = 1ull << 40;
    for (const std::uint64_t bytes : {3 * kTiB, 16 * kTiB - kMiB}) {
        SCOPED_TRACE(bytes);
        exFatData volume = volumeonly::makeVolume(512, bytes, u"Vandrel");
        ASSERT_TRUE(volume.initData());
        const std::string path = dir / "volume.img";
        sparsetest::writeSparse(volume, path, bytes);

        // The file is the volume itself, starting at byte 0, so nothing has to be cut out first.
        const fattest::ToolResult fsck = fattest::run(fattest::tool("fsck.exfat") + " -n -v " + fattest::quote(path));
        EXPECT_EQ(fsck.rc, 0) << fsck.output;
        EXPECT_NE(fsck.output.find(": clean. directories 1, files 0"), std::string::npos) << fsck.output;
        EXPECT_EQ(fattest::run(fattest::tool("blkid") + " -p -o value -s LABEL " + fattest::quote(path)).output,
                  "Vandrel\n");

        const std::uint32_t b = volume.bitmapClusters();
        // One sector holds 128 entries, more than enough for the highest root cluster here, 8 + 3
        // = 11.
        const std::vector<std::uint8_t> fat = volumeonly::readAt(path, std::uint64_t{volume.FatOffset()} * 512, 512);
        // For 3 TiB b is 2: entry 2 points to 3, entry 3 ends the bitmap's chain, and entries 4
        // and 5 are chains of a single cluster.
        for (std::uint32_t c = 2; c <= volume.rootCluster(); ++c)
            EXPECT_EQ(le32(fat, 4 * c), c < b + 1 ? c + 1 : 0xFFFFFFFFu) << "cluster " << c;
        EXPECT_EQ(le32(fat, 4 * (volume.rootCluster() + 1)), 0u);
        const std::vector<std::uint8_t> bitmap =
            volumeonly::readAt(path, std::uint64_t{volume.ClusterHeapOffset()} * 512, 4);
        // The bitmap's own clusters, the up-case table and the root directory.
        const std::uint32_t used = b + 2;
        const std::uint32_t bits = std::uint32_t{bitmap[0]} | std::uint32_t{bitmap[1]} << 8 | std::uint32_t{bitmap[2]} << 16 |
                                   std::uint32_t{bitmap[3]} << 24;
        // Bit 0 stands for cluster 2, so the used clusters are the lowest bits with no gap: 0xF
        // for b = 2 and 0x3FF for b = 8.
        EXPECT_EQ(bits, (1u << used) - 1);
        ::unlink(path.c_str());
    }
}

// How the FAT32 and exFAT images reach a device: FormatVolume / Format put on the medium
// exactly the bytes of the area list (writeAreas), over old contents, in few large writes and
// zero ranges that keep to the transfer alignment and to each area; a failure inside an area
// stops there.
#include "engine/support/FatImageSupport.h"
#include "engine/support/ZeroRangeSupport.h"
#include "engine/support/FoundationFakes.h"

#include "engine/base/ErrorCodes.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/fat/KIV_FAT_DATA.h"
#include "engine/base/KivUtilityException.h"
#include "engine/exfat/exFatData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using kivutill::exFatData;
using kivutill::FormatData;
using kivutill::KIV_FAT_DATA;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// One area as both writers list it.
struct PlainArea {
    std::uint64_t firstSector;
    std::uint32_t sectorCount;
};

// A writer under test, seen through what both image classes have in common.
struct Subject {
    std::uint32_t sectorSize = 0;
    std::uint32_t perTransfer = 0;
    std::vector<PlainArea> areas;
    std::function<void(fattest::SparseImage&)> reference;  // writeAreas onto a plain image
    std::function<void(kivutill::DriveCtrl&)> format;            // FormatVolume / Format
};

struct Case {
    const char* name;
    std::uint64_t diskBytes;
    std::function<Subject()> make;
};

// Keeps the image object alive for the subject's functions.
template <typename Image>
Subject subjectOf(std::shared_ptr<Image> image) {
    Subject s;
    s.sectorSize = image->sectorSize();
    s.perTransfer = image->sectorsPerTransfer();
    for (const auto& a : image->areas())
        s.areas.push_back({a.firstSector, a.sectorCount});
    s.reference = [image](fattest::SparseImage& plain) { image->writeAreas(plain.writer()); };
    if constexpr (std::is_same_v<Image, KIV_FAT_DATA>)
        s.format = [image](kivutill::DriveCtrl& drive) { image->FormatVolume(drive); };
    else
        s.format = [image](kivutill::DriveCtrl& drive) { image->Format(drive); };
    return s;
}

// The FAT form of label, as the writer is given it (empty: none).
std::string fatLabel(const char* label) {
    return FormatData::setFatVolumeLabel(label) ? FormatData::getFatVolumeLabel() : std::string();
}

Subject fat32Disk(std::uint32_t s, std::uint64_t bytes, const char* label) {
    auto image = std::make_shared<KIV_FAT_DATA>(KIV_FAT_DATA::TARGET_DISK, s, 0, bytes / s - 1, fatLabel(label));
    EXPECT_TRUE(image->Initialize());
    FormatData::setFatVolumeLabel(nullptr);
    return subjectOf(image);
}

Subject fat32Volume(std::uint64_t first, std::uint64_t last) {
    auto image = std::make_shared<KIV_FAT_DATA>(KIV_FAT_DATA::TARGET_VOLUME, 512, first, last, fatLabel("VOLUME"));
    EXPECT_TRUE(image->Initialize());
    FormatData::setFatVolumeLabel(nullptr);
    return subjectOf(image);
}

Subject fat32Card() {
    std::string model = "Kiv";
    model.resize(19, ' ');
    auto image = std::make_shared<KIV_FAT_DATA>(2048, 4096, 64, 2048, 3788799, model + "8GB", fatLabel("CARD8"));
    EXPECT_TRUE(image->Initialize());
    FormatData::setFatVolumeLabel(nullptr);
    return subjectOf(image);
}

Subject exFat(std::uint32_t s, std::uint64_t bytes, const std::u16string& label) {
    std::vector<std::uint8_t> text;
    for (char16_t c : label) {
        text.push_back(static_cast<std::uint8_t>(c & 0xFF));
        text.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    const std::uint64_t last = bytes / s - 1;
    const std::uint32_t u = exFatData::kUnitBytes / s;
    auto image = std::make_shared<exFatData>(s, u, last / u, static_cast<std::uint32_t>(label.size()),
                                             static_cast<std::uint32_t>(text.size()), text.data(), last);
    EXPECT_TRUE(image->initData());
    return subjectOf(image);
}

// Old contents under every area, so a sector the new writes missed shows.
void seedAreas(const std::string& path, const Subject& subject) {
    for (const PlainArea& a : subject.areas) {
        const std::vector<std::uint8_t> old(std::size_t{a.sectorCount} * subject.sectorSize, 0xA5);
        fattest::SparseImage::patch(path, a.firstSector * subject.sectorSize, old);
    }
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"FAT32 disk, 2 GiB, labelled", 2 * kGiB, [] { return fat32Disk(512, 2 * kGiB, "ORLUNE"); }},
        {"FAT32 disk, 4096-byte sectors, smallest, no label", 68648ull * 4096,
         [] { return fat32Disk(4096, 68648ull * 4096, nullptr); }},
        {"FAT32 disk, smallest", 68638ull * 512, [] { return fat32Disk(512, 68638ull * 512, "SMALL"); }},
        {"FAT32 disk, 2 GiB and 7 sectors", 2 * kGiB + 7 * 512, [] { return fat32Disk(512, 2 * kGiB + 7 * 512, "ODD"); }},
        {"FAT32 volume worked example", 590361ull * 512, [] { return fat32Volume(409640, 1000000); }},
        {"FAT32 card 8GB", 3788800ull * 2048, [] { return fat32Card(); }},
        {"exFAT, 3 GiB", 3 * kGiB, [] { return exFat(512, 3 * kGiB, u"ORLUNE"); }},
        {"exFAT, 3 GiB, 4096-byte sectors", 3 * kGiB, [] { return exFat(4096, 3 * kGiB, u"FOURK"); }},
        {"exFAT, smallest", 6 * 4096 * 512 + 512, [] { return exFat(512, 6 * 4096 * 512 + 512, u""); }},
        {"exFAT, 3 GiB and 5 sectors", 3 * kGiB + 5 * 512, [] { return exFat(512, 3 * kGiB + 5 * 512, u"ODD"); }},
    };
    return all;
}

TEST(FatAreaWriter, PutsTheAreaListsBytesInFewAlignedWrites) {
    const devtest::TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Subject subject = c.make();
        const std::uint32_t s = subject.sectorSize;
        auto seed = [&](const std::string& path) { seedAreas(path, subject); };

        fattest::SparseImage reference(dir / "reference.img", c.diskBytes);
        seed(reference.path());
        subject.reference(reference);
        fattest::SimDisk sim(dir / "disk.img", c.diskBytes, s, std::nullopt, seed);
        subject.format(sim.drive());

        // The same bytes in every area.
        std::uint64_t areaBytes = 0;
        for (const PlainArea& a : subject.areas) {
            const std::uint64_t offset = a.firstSector * s;
            const std::size_t bytes = std::size_t{a.sectorCount} * s;
            areaBytes += bytes;
            const std::vector<std::uint8_t> got = sim.read(offset, bytes);
            const std::vector<std::uint8_t> want = reference.read(offset, bytes);
            const auto differ = std::mismatch(got.begin(), got.end(), want.begin());
            EXPECT_TRUE(differ.first == got.end())
                << "area at sector " << a.firstSector << " differs at byte " << (differ.first - got.begin());
        }

        // Writes and zero ranges each inside one area and starting on the transfer alignment or
        // at the area's start, as many bytes as the areas hold; writes (which carry bytes from a
        // buffer) of at most 256 KiB (or one transfer unit when that is larger), none across an
        // aligned window of that size.
        const std::uint64_t unit = std::uint64_t{subject.perTransfer} * s;
        const std::uint64_t window = std::max<std::uint64_t>(unit, 256 * 1024 / unit * unit);
        for (const auto& [offset, length] : sim.writes(0, "write")) {
            EXPECT_LE(length, window) << offset;
            EXPECT_EQ(offset / window, (offset + length - 1) / window) << offset;
        }
        std::uint64_t written = 0;
        const auto writes = sim.writes();
        for (const auto& [offset, length] : writes) {
            written += length;
            bool inside = false, aligned = offset % unit == 0;
            for (const PlainArea& a : subject.areas) {
                const std::uint64_t first = a.firstSector * s;
                inside |= offset >= first && offset + length <= first + std::uint64_t{a.sectorCount} * s;
                aligned |= offset == first;
            }
            EXPECT_TRUE(inside) << offset;
            EXPECT_TRUE(aligned) << offset;
        }
        EXPECT_EQ(written, areaBytes);
        // Few transfers: at most about one a window, plus the pieces at the edges of areas and data.
        EXPECT_LE(writes.size(), areaBytes / window + 6 * subject.areas.size()) << writes.size();
    }
}

// Zero ranges leave the bytes that plain writes of zeros leave (ZeroRangeSupport.h): every form
// of both writers, sizes that end inside a cluster, and a volume in a partition of a larger disk.
TEST(FatAreaWriter, ZeroRangesLeaveTheBytesOfPlainWrites) {
    const devtest::TempDir dir;
    struct Row {
        std::string name;
        std::uint64_t diskBytes;
        std::optional<fattest::SimDisk::Partition> partition;
        std::function<Subject()> make;
    };
    std::vector<Row> rows;
    for (const Case& c : cases())
        rows.push_back({c.name, c.diskBytes, std::nullopt, c.make});
    rows.push_back({"FAT32 volume in a partition", 1000001ull * 512,
                    fattest::SimDisk::Partition{409640ull * 512, 590361ull * 512},
                    [] { return fat32Volume(409640, 1000000); }});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Subject subject = row.make();
        const zerotest::Runs runs =
            zerotest::compareWithPlainWrites(dir.path(), {row.diskBytes, subject.sectorSize, row.partition}, subject.format);
        EXPECT_GT(runs.zeroRanges, 0u);
        EXPECT_EQ(runs.zeroRangeHashes, runs.plainWriteHashes);
    }
}

// A failure in the middle of a large area (the second FAT copy, the exFAT zeroed area), where a
// zero range covers it, raises the write error of that area, whether the device fails the range or
// zeroes only part of it: nothing past the failing range is written, the log names the area, and
// the master boot record, last, keeps its old bytes.
TEST(FatAreaWriter, AFailureInsideAnAreaStopsThere) {
    const devtest::TempDir dir;
    struct Failing {
        const char* name;
        std::uint64_t diskBytes;
        std::function<Subject()> make;
        std::size_t area;  // index of the area that fails in its middle
        const char* areaName;
    };
    const std::vector<Failing> failing = {
        {"FAT32 second FAT", 4 * kGiB, [] { return fat32Disk(512, 4 * kGiB, "ORLUNE"); }, 2, "second FAT"},
        {"exFAT zeroed area", 3 * kGiB, [] { return exFat(512, 3 * kGiB, u"ORLUNE"); }, 3, "zeroed area after the FAT"},
    };
    for (const Failing& f : failing) {
        for (const bool partway : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (partway ? ", zeroed up to the byte" : ", the device fails"));
            const Subject subject = f.make();
            const std::uint32_t s = subject.sectorSize;
            const PlainArea area = subject.areas.at(f.area);
            ASSERT_GE(std::uint64_t{area.sectorCount} * s, 2 * kMiB);
            const std::uint64_t failAt = area.firstSector * s + std::uint64_t{area.sectorCount} * s / 2 + 3 * s;
            fattest::SimDisk sim(dir / "disk.img", f.diskBytes, s, std::nullopt,
                                 [&](const std::string& path) { seedAreas(path, subject); });
            devtest::TestMachine hooked(platform::machine());
            platform::ScopedMachine scoped(hooked);
            if (partway) {
                platform::DeviceNodes& base = hooked.hooks().base();
                hooked.hooks().onZeroRange = [&](int fd, std::uint64_t offset, std::size_t len) {
                    const bool covers = offset <= failAt && failAt < offset + len;
                    return base.zeroRange(fd, offset, covers ? static_cast<std::size_t>(failAt - offset) : len);
                };
            } else {
                sim.failWriteAtByte(failAt);
            }
            foundationtest::RecordingLog log;
            try {
                subject.format(sim.drive());
                ADD_FAILURE() << "no failure raised";
            } catch (const kivutill::KivUtilityException& e) {
                EXPECT_EQ(e.code(), kivutill::KIV_ERR_WRITE);
            }
            // The failing zero range is the last transfer tried; the area was written up to it.
            const auto writes = sim.writes();
            ASSERT_GE(writes.size(), 2u);
            ASSERT_FALSE(sim.writes(0, "zero").empty());
            EXPECT_EQ(sim.writes(0, "zero").back(), writes.back());
            EXPECT_LE(writes.back().first, failAt);
            EXPECT_EQ(writes.back().first + writes.back().second > failAt, !partway);
            const auto& before = writes[writes.size() - 2];
            EXPECT_EQ(before.first + before.second, writes.back().first);
            const std::string named = std::string("writing the ") + f.areaName + " failed";
            EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const auto& line) {
                return line.text.find(named) != std::string::npos;
            })) << named;
            const std::vector<std::uint8_t> mbr = sim.read(0, s);
            EXPECT_TRUE(std::all_of(mbr.begin(), mbr.end(), [](std::uint8_t b) { return b == 0xA5; }));
        }
    }
}

} // namespace

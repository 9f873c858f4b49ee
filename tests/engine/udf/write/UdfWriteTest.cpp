// The Kiv UDF volume writer on a simulated card: the write log (whole aligned page groups in the
// fixed order), progress, the quick and the physical variant, the anchors of an existing volume,
// and a write failure at each point of the sequence.
#include "engine/support/CardTestSupport.h"
#include "engine/support/UdfWriteTestSupport.h"
#include "engine/support/ZeroRangeSupport.h"

#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace udfwritetest;
using E = k::DescriptorEnum;

const Geometry k3GiBSmall{1024, 16, 1572863};     // 2 MiB erase blocks, 32 KiB page groups
const Geometry k3GiBLarge{32768, 256, 1572863};   // 64 MiB erase blocks, 512 KiB page groups
const Geometry k3GiBMiddle{4096, 64, 1572863};

class UdfWriteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(k::FormatData::setVolumeLabel("KIV WRITE")); }
    void TearDown() override { k::FormatData::setVolumeLabel(nullptr); }
    buildertest::FixedClock clock;
};

// The page-group writes the volume writer must make, in order: each area's page groups, in
// the fixed order of the areas.
std::vector<SectorWrite> expectedWrites(const VolumeFormat& f, bool physical, std::uint32_t selected) {
    const std::uint32_t g = f.layout->getPGSize();
    std::vector<SectorWrite> out;
    auto groups = [&](E kind) {
        const auto [start, count] = f.area(kind);
        for (std::uint64_t pg = start / g; pg <= (std::uint64_t{start} + count - 1) / g; ++pg)
            out.push_back({pg * g, g});
    };
    const E anchors[3] = {E::AVDP_256, E::AVDP_N_256, E::AVDP_N};
    if (!physical) {
        for (std::uint32_t i = 0; i < 3; ++i)
            if (i != selected)
                groups(anchors[i]);
        if (selected < 3)
            groups(anchors[selected]);
    }
    groups(E::LSN0);
    if (!physical)
        groups(E::NO_LVID);
    for (E kind : {E::LVID, E::MFFE, E::MBFE, E::MBB, E::MFB, E::USB, E::MFFE_MIRROR, E::MFB_MIRROR, E::VRS, E::MVDS,
                   E::RVDS, E::AVDP_256, E::AVDP_N_256, E::AVDP_N, E::LVID})
        groups(kind);
    return out;
}

TEST_F(UdfWriteTest, EveryWriteIsOneWholeAlignedPageGroupInTheFixedOrder) {
    struct Case {
        const char* what;
        Geometry geometry;
        bool physical;
        std::uint32_t selected;  // the read result's anchor
    };
    const Case cases[] = {
        {"quick, no volume found", k3GiBSmall, false, 0xFFFFFFFF},
        {"quick, anchor 0 selected", k3GiBSmall, false, 0},
        {"quick, anchor 1 selected", k3GiBLarge, false, 1},
        {"quick, anchor 2 selected", k3GiBMiddle, false, 2},
        {"physical", k3GiBSmall, true, 0},
        {"physical, large groups", k3GiBLarge, true, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimImageDisk disk(volumeBytes(c.geometry));
        cardtest::ProgressRecorder progress;
        VolumeFormat f(disk.drive(), c.geometry);
        ASSERT_FALSE(f.found.bValid);
        f.found.ulSelected = c.selected;
        disk.clearLog();
        f.write(c.physical);

        const std::vector<SectorWrite> writes = disk.writes();
        const std::uint32_t g = c.geometry.pageGroup;
        for (const SectorWrite& w : writes) {
            ASSERT_EQ(w.start % g, 0u) << w;
            ASSERT_EQ(w.count, g) << w;
        }
        EXPECT_EQ(writes, expectedWrites(f, c.physical, c.selected));
        // Only a quick format reports, and only its midpoint.
        EXPECT_EQ(progress.reports, c.physical ? std::vector<unsigned>{} : std::vector<unsigned>{45});
        // The zero sector is written by a quick format only (it shares no page group here with
        // another area of a physical run).
        const auto [zeroSector, zeroCount] = f.area(E::NO_LVID);
        ASSERT_EQ(zeroCount, 1u);
        const bool zeroWritten =
            std::any_of(writes.begin(), writes.end(), [sector = zeroSector](const SectorWrite& w) {
                return w.start <= sector && sector < w.start + w.count;
            });
        if (c.geometry.pageGroup == 16) {
            EXPECT_EQ(zeroWritten, !c.physical);
        }
    }
}

// Zero ranges leave the bytes that plain writes of zeros leave (ZeroRangeSupport.h): quick and
// physical formats, small and large page groups, and a card that ends inside a page group.
TEST_F(UdfWriteTest, ZeroRangesLeaveTheBytesOfPlainWrites) {
    struct Case {
        const char* what;
        Geometry geometry;
        bool physical;
    };
    const Case cases[] = {
        {"quick, 32 KiB page groups", k3GiBSmall, false},
        {"physical, 512 KiB page groups", k3GiBLarge, true},
        {"quick, a 4 GB card ending inside a page group", {32768, 256, 1953124}, false},
    };
    const devtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry g = c.geometry;
        const zerotest::Runs runs =
            zerotest::compareWithPlainWrites(dir.path(), {volumeBytes(g), kSector, std::nullopt},
                                             [&](k::DriveCtrl& drive) { VolumeFormat(drive, g).write(c.physical); });
        EXPECT_GT(runs.zeroRanges, 0u);
        EXPECT_EQ(runs.zeroRangeHashes, runs.plainWriteHashes);
    }
}

// The volume of a fresh quick format: the integrity sequence closed with one directory, the
// anchors found again with the serial number given.
TEST_F(UdfWriteTest, WrittenVolumeIsClosedAndItsAnchorsAreFound) {
    SimImageDisk disk(volumeBytes(k3GiBSmall));
    VolumeFormat first(disk.drive(), k3GiBSmall);
    EXPECT_FALSE(first.found.bValid);
    EXPECT_EQ(first.found.ulSelected, 0xFFFFFFFFu);
    first.write(false);

    const auto [lvidStart, lvidCount] = first.area(E::LVID);
    const Bytes integrity = disk.read(lvidStart, lvidCount);
    const auto lvid = k::decodeLVID(integrity);
    ASSERT_TRUE(lvid);
    EXPECT_EQ(lvid->header.integrityType, 1u);
    ASSERT_TRUE(lvid->udfImplementationUse);
    EXPECT_EQ(lvid->udfImplementationUse->numberOfDirectories, 1u);
    EXPECT_EQ(lvid->udfImplementationUse->numberOfFiles, 0u);
    EXPECT_EQ(lvid->udfImplementationUse->implementationId.suffix[2] & 0x80, 0);

    // Formatted again: the anchors of the first volume are read, serial 1.
    VolumeFormat second(disk.drive(), k3GiBSmall);
    EXPECT_TRUE(second.found.bValid);
    EXPECT_EQ(second.found.usSerialNo, 1u);
    EXPECT_EQ(second.found.ulSelected, 0u);
    second.write(false);
    VolumeFormat third(disk.drive(), k3GiBSmall);
    EXPECT_EQ(third.found.usSerialNo, 2u);
}

// The medium holds exactly what the builders make (the closing integrity descriptor included)
// and zeros in every other sector the writes touched.
TEST_F(UdfWriteTest, MediumHoldsTheBuiltAreasAndZerosElsewhere) {
    SimImageDisk disk(volumeBytes(k3GiBMiddle));
    VolumeFormat f(disk.drive(), k3GiBMiddle);
    f.write(false);
    disk.closeDrive();

    // Built again from the same layout (the metadata bodies excepted: building them counts the
    // root directory again; the mirror body must equal the body).
    EXPECT_EQ(disk.read(f.area(E::LVID).first, f.area(E::LVID).second), buildertest::buildIntegrity(*f.layout, false));
    for (E kind : {E::VRS, E::AVDP_256, E::AVDP_N_256, E::AVDP_N, E::MVDS, E::RVDS, E::MFFE, E::MBFE, E::MBB, E::USB,
                   E::MFFE_MIRROR}) {
        SCOPED_TRACE(k::descriptorEnumName(kind));
        const auto [start, count] = f.area(kind);
        EXPECT_EQ(disk.read(start, count), buildertest::buildArea(*f.layout, kind));
    }
    const auto [body, bodyCount] = f.area(E::MFB);
    const auto [mirror, mirrorCount] = f.area(E::MFB_MIRROR);
    ASSERT_EQ(bodyCount, mirrorCount);
    const Bytes bodyBytes = disk.read(body, bodyCount);
    EXPECT_EQ(disk.read(mirror, mirrorCount), bodyBytes);
    EXPECT_FALSE(buildertest::allZero(bodyBytes));

    // Every sector the writes and zero ranges touched outside the areas is zero.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> areas;  // [first, end) sectors
    for (std::size_t kind = 0; kind < k::kDescriptorEnumCount; ++kind) {
        const auto [start, count] = f.area(static_cast<E>(kind));
        areas.emplace_back(start, std::uint64_t{start} + count);
    }
    std::uint64_t touchedSectors = 0;
    for (const SectorWrite& w : disk.writes()) {
        const Bytes bytes = disk.read(w.start, w.count);
        for (std::uint64_t s = w.start; s < w.start + w.count; ++s) {
            ++touchedSectors;
            const bool inArea = std::any_of(areas.begin(), areas.end(),
                                            [s](const auto& a) { return a.first <= s && s < a.second; });
            if (!inArea) {
                ASSERT_TRUE(buildertest::allZero(buildertest::sector(bytes, s - w.start))) << "sector " << s;
            }
        }
    }
    EXPECT_GT(touchedSectors, 2u * k3GiBMiddle.eraseBlock);
}

// Re-seals the anchor at sector with serial, its main sequence moved by mainShift sectors.
void rewriteAnchor(SimImageDisk& disk, std::uint32_t sector, std::uint16_t serial, std::uint32_t mainShift) {
    Bytes bytes = disk.read(sector, 1);
    const std::uint32_t main = buildertest::le32(bytes, 20) + mainShift;
    for (int i = 0; i < 4; ++i)
        bytes[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(main >> (8 * i));
    const auto crcLength = static_cast<std::uint16_t>(buildertest::le16(bytes, 10));
    ASSERT_TRUE(k::writeUdfTag(std::span<std::uint8_t>(bytes), 2, serial, sector, crcLength));
    disk.put(sector, bytes);
}

TEST_F(UdfWriteTest, AnchorCheckChoosesOneAnchor) {
    struct Case {
        const char* what;
        std::uint16_t serials[3];
        bool anchor0Elsewhere;      // anchor 0 records other sequence locations than anchor 1
        bool damaged[3];
        bool anchor0Unreadable;
        bool found;
        std::uint32_t selected;
        std::uint16_t serial;
    };
    const Case cases[] = {
        {"same locations, any serials", {5, 9, 7}, false, {}, false, true, 0, 5},
        {"anchor 0 elsewhere, serials 5 7 7", {5, 7, 7}, true, {}, false, true, 1, 7},
        {"anchor 0 elsewhere, serials 7 7 5", {7, 7, 5}, true, {}, false, true, 0, 7},
        {"anchor 0 elsewhere, serials 5 6 7", {5, 6, 7}, true, {}, false, true, 0, 5},
        {"anchor 0 unreadable", {3, 4, 4}, false, {}, true, true, 1, 4},
        {"anchors 0 and 1 damaged", {3, 4, 6}, false, {true, true, false}, false, true, 2, 6},
        {"anchor 2 damaged", {3, 4, 6}, true, {false, false, true}, false, true, 0, 3},
        {"all damaged", {3, 4, 6}, false, {true, true, true}, false, false, 0, 0},
    };
    SimImageDisk disk(volumeBytes(k3GiBSmall));
    VolumeFormat(disk.drive(), k3GiBSmall).write(false);
    const std::uint32_t anchorSectors[3] = {256, k3GiBSmall.lastLBA - 256, k3GiBSmall.lastLBA};
    std::vector<Bytes> original;
    for (std::uint32_t s : anchorSectors)
        original.push_back(disk.read(s, 1));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t i = 0; i < 3; ++i) {
            disk.put(anchorSectors[i], original[i]);
            rewriteAnchor(disk, anchorSectors[i], c.serials[i], i == 0 && c.anchor0Elsewhere ? 1 : 0);
            if (c.damaged[i]) {
                Bytes bytes = disk.read(anchorSectors[i], 1);
                bytes[100] ^= 0x40;  // in the CRC'd body
                disk.put(anchorSectors[i], bytes);
            }
        }
        disk.shortReads(c.anchor0Unreadable ? 1 : 0);
        auto layout = buildertest::makeLayout(k3GiBSmall);
        k::Command command(&disk.drive(), layout.get());
        k::ReasultRead read;
        command.readData(read);
        EXPECT_EQ(read.bValid, c.found);
        if (c.found) {
            EXPECT_EQ(read.ulSelected, c.selected);
            EXPECT_EQ(read.usSerialNo, c.serial);
        } else {
            EXPECT_EQ(read.ulSelected, 0xFFFFFFFFu);
            EXPECT_EQ(read.usSerialNo, 0u);
        }
    }
}

TEST_F(UdfWriteTest, MediumWithoutAVolumeHasNoAnchors) {
    SimImageDisk disk(volumeBytes(k3GiBSmall));
    auto layout = buildertest::makeLayout(k3GiBSmall);
    // A blank medium, then random bytes in the anchor sectors.
    std::mt19937 random(12345);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "blank" : "garbage");
        if (pass == 1) {
            for (std::uint32_t s : {256u, k3GiBSmall.lastLBA - 256, k3GiBSmall.lastLBA}) {
                Bytes bytes(kSector);
                for (auto& b : bytes)
                    b = static_cast<std::uint8_t>(random());
                bytes[0] = 2;  // even the right tag identifier
                bytes[1] = 0;
                disk.put(s, bytes);
            }
        }
        k::Command command(&disk.drive(), layout.get());
        k::ResultCheck check{77, 2};
        EXPECT_FALSE(command.checkAVDP(check));
        EXPECT_EQ(check.usSerialNo, 77u);
        EXPECT_EQ(check.ulSelected, 2u);
        k::ReasultRead read;
        command.readData(read);
        EXPECT_FALSE(read.bValid);
        EXPECT_EQ(read.ulSelected, 0xFFFFFFFFu);
    }
}

// A write failure at the k-th transfer (a write or a zero range) of a quick format over an
// existing volume raises the write error and stops the sequence; what was written before stays.
TEST_F(UdfWriteTest, WriteFailureStopsTheSequence) {
    SimImageDisk disk(volumeBytes(k3GiBSmall));
    VolumeFormat(disk.drive(), k3GiBSmall).write(false);
    disk.clearLog();
    VolumeFormat(disk.drive(), k3GiBSmall).write(false);  // serial 2 now on the medium
    const std::size_t total = disk.writes().size();
    ASSERT_GT(total, 20u);

    enum class After { OldVolume, NoVolume, NewVolumeOpen };
    struct Case {
        const char* what;
        std::size_t failAt;
        After after;
    };
    const Case cases[] = {
        {"first anchor cleared", 1, After::OldVolume},
        {"selected anchor cleared", 3, After::OldVolume},
        {"system area", 4, After::NoVolume},
        {"integrity opened", 6, After::NoVolume},
        {"metadata body", total / 2, After::NoVolume},
        {"last anchor", total - 1, After::NewVolumeOpen},
        {"integrity closed", total, After::NewVolumeOpen},
    };
    std::size_t failedZeroRanges = 0;  // cases whose failing transfer was a zero range
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a complete volume of serial 2.
        {
            auto layout = buildertest::makeLayout(k3GiBSmall);
            layout->setSerialNo(2);
            layout->init();
            layout->initDescData();
            k::Command restore(&disk.drive(), layout.get());
            restore.doPart2Format(true, k::ReasultRead{});
        }
        disk.clearLog();
        VolumeFormat f(disk.drive(), k3GiBSmall);
        ASSERT_TRUE(f.found.bValid);
        ASSERT_EQ(f.found.usSerialNo, 2u);
        disk.failWriteAt(static_cast<int>(c.failAt));
        expectCode(k::KIV_ERR_WRITE, [&] { f.write(false); });
        EXPECT_EQ(disk.writes().size(), c.failAt);
        const auto log = disk.disk().log();
        const auto failed = std::find_if(log.rbegin(), log.rend(), [](const sim::LogEntry& e) { return e.wrote(); });
        failedZeroRanges += failed != log.rend() && failed->op == "zero" ? 1u : 0u;
        disk.failWriteAt(0);

        auto layout = buildertest::makeLayout(k3GiBSmall);
        k::Command check(&disk.drive(), layout.get());
        k::ReasultRead read;
        check.readData(read);
        switch (c.after) {
        case After::OldVolume:
            EXPECT_TRUE(read.bValid);
            EXPECT_EQ(read.usSerialNo, 2u);
            break;
        case After::NoVolume:
            EXPECT_FALSE(read.bValid);
            break;
        case After::NewVolumeOpen: {
            EXPECT_TRUE(read.bValid);
            EXPECT_EQ(read.usSerialNo, 3u);
            const auto [lvidStart, lvidCount] = f.area(E::LVID);
            const auto lvid = k::decodeLVID(disk.read(lvidStart, lvidCount));
            ASSERT_TRUE(lvid);
            EXPECT_EQ(lvid->header.integrityType, 0u);
            ASSERT_TRUE(lvid->udfImplementationUse);
            EXPECT_EQ(lvid->udfImplementationUse->implementationId.suffix[2] & 0x80, 0x80);
            break;
        }
        }
    }
    EXPECT_GT(failedZeroRanges, 0u) << "no case failed a zero range";
}

TEST_F(UdfWriteTest, AreaReservedTwiceIsAnInternalError) {
    SimImageDisk disk(volumeBytes(k3GiBSmall));
    auto layout = buildertest::makeLayout(k3GiBSmall);
    k::Command command(&disk.drive(), layout.get());
    command.reserveData(E::MVDS);
    expectCode(k::KIV_ERR_INTERNAL_RESERVE_USED, [&] { command.reserveData(E::MVDS); });
    // The map is emptied on request; the area can then be reserved again, and nothing was
    // written.
    command.clearMap();
    command.reserveData(E::MVDS);
    EXPECT_TRUE(disk.writes().empty());
}

TEST_F(UdfWriteTest, PhysicalFormatNeedsTheCardCommandSet) {
    SimImageDisk disk(volumeBytes(k3GiBSmall));
    auto layout = buildertest::makeLayout(k3GiBSmall);
    k::Command command(&disk.drive(), layout.get());
    expectCode(k::KIV_ERR_INTERNAL_NO_SPTICTRL, [&] { command.doPart1Format(); });
}

} // namespace

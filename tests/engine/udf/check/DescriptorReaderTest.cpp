// Reading descriptor runs back from a simulated card: the areas of a 3 GiB volume (E 1024,
// G 16) are built, written into the card's image, read with DescriptorRead through the drive
// controller and tested with the builders' checks; damaged runs are refused.
#include "engine/support/DescriptorBuilderTestSupport.h"
#include "engine/support/DeviceTestSupport.h"
#include "engine/support/FoundationFakes.h"

#include "engine/udf/check/DescriptorRead.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/build/VDSDescriptorData.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

using namespace buildertest;
namespace k = kivutill;
namespace sim = platform::sim;

constexpr std::uint32_t kSector = 2048;
const Geometry k3GiB{1024, 16, 1572863};
constexpr std::uint64_t kVolumeBytes = (1572863ull + 1) * kSector;

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FormatData::setVolumeLabel("READ BACK"));
        layout = makeLayout(k3GiB);
        image = dir / "card.img";
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kVolumeBytes)), 0);
        ::close(fd);
        // The volume as the writer leaves it, the integrity sequence closed.
        using E = DescriptorEnum;
        for (E kind : {E::LSN0, E::MFFE, E::MBFE, E::MBB, E::MFB, E::USB, E::MFFE_MIRROR, E::MFB_MIRROR, E::VRS,
                       E::MVDS, E::RVDS, E::AVDP_256, E::AVDP_N_256, E::AVDP_N})
            put(kind, built[kind] = buildArea(*layout, kind));
        put(E::LVID, built[E::LVID] = buildIntegrity(*layout, false));

        sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = image;
        spec.blockSize = kSector;
        disk = &machine.addDisk(spec);
        drive = std::make_unique<k::DriveCtrl>("/dev/sdb", false, 0);
        drive->open(false);
    }
    void TearDown() override { FormatData::setVolumeLabel(nullptr); }

    void writeImage(std::uint64_t sector, const std::uint8_t* data, std::size_t bytes) {
        const int fd = ::open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, data, bytes, static_cast<off_t>(sector * kSector)), static_cast<ssize_t>(bytes));
        ::close(fd);
    }
    void put(DescriptorEnum kind, const Bytes& bytes) {
        writeImage(builder(*layout, kind).getAbsoluteLocation(), bytes.data(), bytes.size());
    }
    // Reads the area of kind as checkAVDP does: its location and sector length, quietly.
    std::unique_ptr<k::DescriptorRead> readArea(DescriptorEnum kind, bool expectRead = true) {
        const k::DescriptorDataBase& b = builder(*layout, kind);
        auto reader = std::make_unique<k::DescriptorRead>(drive.get(), kSector, layout->getPGSize(),
                                                          b.getAbsoluteLocation(), b.getSectorLength());
        EXPECT_EQ(reader->read(true), expectRead) << k::descriptorEnumName(kind);
        return reader;
    }

    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    FixedClock clock;
    std::unique_ptr<FormatData> layout;
    std::string image;
    std::map<DescriptorEnum, Bytes> built;
    sim::SimDevice* disk = nullptr;
    std::unique_ptr<k::DriveCtrl> drive;
};

// Walks a volume descriptor sequence read from the medium sector by sector, as the repair does:
// each sector is tested by the sequence's builder of its kind (an invalid one is left out); a
// valid terminating descriptor ends the walk. Answers the tag identifiers of the valid
// descriptors, or none when no terminator was found.
std::optional<std::vector<std::uint32_t>> walkSequence(const k::VDSDescriptorData& sequence,
                                                       const k::DescriptorRead& run) {
    // Tag identifiers of the sequence's members, in their order.
    static const std::uint32_t kMemberTags[k::VDSDescriptorData::kDescriptorCount] = {
        k::kUdfTagPVD, k::kUdfTagIUVD, k::kUdfTagPD, k::kUdfTagLVD, k::kUdfTagUSD, k::kUdfTagTD};
    std::vector<std::uint32_t> valid;
    for (std::uint32_t i = 0; i < run.getCount(); ++i) {
        const std::span<const std::uint8_t> at(run.getBuffer() + std::size_t{i} * run.getSectorSize(),
                                               run.getSectorSize());
        const std::uint32_t tagId = le16(at, 0);
        for (std::size_t m = 0; m < k::VDSDescriptorData::kDescriptorCount; ++m) {
            if (kMemberTags[m] != tagId || !sequence.getDescriptor(m).checkData(at.data()))
                continue;
            valid.push_back(tagId);
            if (tagId == k::kUdfTagTD)
                return valid;
        }
    }
    return std::nullopt;
}

TEST_F(ReaderTest, BuiltRunsReadBackAndPassTheirChecks) {
    using E = DescriptorEnum;
    for (E kind : {E::AVDP_256, E::AVDP_N_256, E::AVDP_N, E::MVDS, E::RVDS, E::LVID, E::MFFE, E::MBFE, E::MBB, E::MFB,
                   E::USB, E::MFFE_MIRROR, E::MFB_MIRROR, E::VRS}) {
        SCOPED_TRACE(k::descriptorEnumName(kind));
        const auto run = readArea(kind);
        ASSERT_EQ(run->getLength(), built[kind].size());
        EXPECT_TRUE(std::equal(built[kind].begin(), built[kind].end(), run->getBuffer()));
        EXPECT_TRUE(builder(*layout, kind).checkData(run->getBuffer()));
    }
    // The anchor read back names both sequences.
    const auto anchor = readArea(E::AVDP_N);
    const auto avdp = k::decodeAVDP(std::span<const std::uint8_t>(anchor->getBuffer(), anchor->getLength()));
    ASSERT_TRUE(avdp);
    EXPECT_EQ(avdp->mainVolumeDescriptorSequenceExtent.location, 257u);
    EXPECT_EQ(avdp->reserveVolumeDescriptorSequenceExtent.location, 1572608u);
    // Both sequences walk to their terminator through all five descriptors.
    for (E kind : {E::MVDS, E::RVDS}) {
        const auto run = readArea(kind);
        const auto walked = walkSequence(dynamic_cast<k::VDSDescriptorData&>(builder(*layout, kind)), *run);
        ASSERT_TRUE(walked) << k::descriptorEnumName(kind);
        EXPECT_EQ(*walked, (std::vector<std::uint32_t>{1, 4, 5, 6, 7, 8}));
    }
    // The integrity sequence read back is closed, with one directory.
    const auto integrity = readArea(E::LVID);
    const auto lvid = k::decodeLVID(std::span<const std::uint8_t>(integrity->getBuffer(), integrity->getLength()));
    ASSERT_TRUE(lvid);
    EXPECT_EQ(lvid->header.integrityType, 1u);
    EXPECT_EQ(lvid->udfImplementationUse->numberOfDirectories, 1u);
}

TEST_F(ReaderTest, DamagedRunsAreRefused) {
    foundationtest::RecordingLog log;
    struct Case {
        const char* what;
        DescriptorEnum kind;
        std::function<void(Bytes&)> damage;
        const char* logged;
    };
    auto fixChecksum = [](Bytes& b, std::size_t at) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < 16; ++i)
            if (i != 4)
                sum += b[at + i];
        b[at + 4] = static_cast<std::uint8_t>(sum);
    };
    const Case cases[] = {
        {"anchor with another tag identifier", DescriptorEnum::AVDP_256,
         [&](Bytes& b) {
             b[0] = 1;
             fixChecksum(b, 0);
         },
         "Tag ID error 1 expected:2"},
        {"anchor with a changed checksum", DescriptorEnum::AVDP_N, [](Bytes& b) { b[4] ^= 0x10; }, "Check Sum error"},
        {"anchor with a changed body", DescriptorEnum::AVDP_N_256, [](Bytes& b) { b[20] ^= 0x01; }, "CRC error"},
        {"integrity with a CRC length past the area", DescriptorEnum::LVID,
         [&](Bytes& b) {
             b[10] = 0xF1;
             b[11] = 0x1F;  // 16 + 8177 > 8192
             fixChecksum(b, 0);
         },
         "CRC Length error"},
        {"metadata entry with a changed allocation descriptor", DescriptorEnum::MFFE,
         [](Bytes& b) { b[216 + 4] ^= 0x01; }, "CRC error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = built[c.kind];
        c.damage(damaged);
        put(c.kind, damaged);
        log.lines.clear();
        const auto run = readArea(c.kind);
        EXPECT_FALSE(builder(*layout, c.kind).checkData(run->getBuffer()));
        ASSERT_FALSE(log.lines.empty());
        EXPECT_NE(log.lines.back().text.find(c.logged), std::string::npos) << log.lines.back().text;
        put(c.kind, built[c.kind]);
    }
}

TEST_F(ReaderTest, SequenceWithoutTerminatorIsRefused) {
    // The terminator of the main sequence is lost; everything before it is intact.
    writeImage(262, Bytes(kSector, 0).data(), kSector);
    const auto run = readArea(DescriptorEnum::MVDS);
    auto& sequence = dynamic_cast<k::VDSDescriptorData&>(builder(*layout, DescriptorEnum::MVDS));
    EXPECT_FALSE(walkSequence(sequence, *run));
    EXPECT_FALSE(sequence.getDescriptor(5).checkData(run->getBuffer() + 5 * kSector));
    // A damaged descriptor before the terminator is left out; the walk goes on.
    const Bytes& reserve = built[DescriptorEnum::RVDS];
    Bytes lvd(reserve.begin() + 3 * kSector, reserve.begin() + 4 * kSector);
    lvd[300] ^= 0xFF;
    writeImage(1572608 + 3, lvd.data(), lvd.size());
    const auto walked = walkSequence(dynamic_cast<k::VDSDescriptorData&>(builder(*layout, DescriptorEnum::RVDS)),
                                     *readArea(DescriptorEnum::RVDS));
    ASSERT_TRUE(walked);
    EXPECT_EQ(*walked, (std::vector<std::uint32_t>{1, 4, 5, 7, 8}));
}

TEST_F(ReaderTest, TruncatedRunsFailTheRead) {
    foundationtest::RecordingLog log;
    // A run that runs past the end of the medium: quietly false, else the read error.
    k::DescriptorRead pastTheEnd(drive.get(), kSector, 16, 1572863, 2);
    EXPECT_EQ(pastTheEnd.getLength(), 2u * kSector);
    EXPECT_FALSE(pastTheEnd.read(true));
    try {
        pastTheEnd.read(false);
        ADD_FAILURE() << "no exception";
    } catch (const k::KivUtilityException& e) {
        EXPECT_EQ(e.code(), k::KIV_ERR_READ) << e.what();
    }
    // A read the device cuts short.
    sim::Faults faults;
    faults.shortReads = 1;
    disk->setFaults(faults);
    k::DescriptorRead shortRead(drive.get(), kSector, 16, 256, 1);
    EXPECT_FALSE(shortRead.read(true));
    disk->setFaults(sim::Faults{});
    EXPECT_TRUE(shortRead.read(true));
    EXPECT_TRUE(builder(*layout, DescriptorEnum::AVDP_256).checkData(shortRead.getBuffer()));
}

} // namespace

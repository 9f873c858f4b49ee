// The engine's own answer to the mount-information request, through the drive controller, on
// a simulated Kiv card (E 1024, G 16, 3 GiB) whose card file system does not answer: a sound
// volume, each structure damaged in turn, media that hold no Kiv volume, write protection, read
// failures, the transports, and the volumes the volume writer leaves, whole and interrupted at
// each write.
//
// Damage to any structure the repair mends (either sequence, an anchor, the integrity
// descriptor, the metadata entries, the file set) makes the volume inconsistent; the master
// sequence is the main one unless only the reserve one is valid. A medium without a Kiv volume
// gives no information at all (errno ENOTTY).
#include "engine/support/CardTestSupport.h"
#include "engine/support/DescriptorBuilderTestSupport.h"

#include "engine/udf/write/Command.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/exfat/exFatData.h"
#include "engine/fat/KIV_FAT_DATA.h"
#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "platform/sim/SimKivCard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

namespace k = kivutill;
namespace sim = platform::sim;
using buildertest::Bytes;
using buildertest::DescriptorEnum;
using buildertest::FormatData;
using Profile = sim::KivTransportProfile;
using E = DescriptorEnum;

constexpr std::uint32_t kSector = 2048;
const buildertest::Geometry kGeometry{1024, 16, 1572863};
constexpr std::uint64_t kLast = 1572863;
constexpr std::uint64_t kCardBytes = (kLast + 1) * kSector;

constexpr std::uint32_t kNoError = platform::MOUNT_STATUS_NO_ERROR;
constexpr std::uint32_t kInconsistent = platform::MOUNT_STATUS_INCONSISTED_VOLUME;

enum class Master { Main, Reserve, None };

// Members are public: the damage tables reach them through a reference to the fixture.
class KivVolumeStatusTest : public ::testing::Test {
public:
    void SetUp() override {
        // The drive controllers made here answer through the engine's check, as the engine's
        // entry points install it.
        k::installKivVolumeStatusReader();
        ASSERT_TRUE(FormatData::setVolumeLabel("STATUS"));
    }
    void TearDown() override { FormatData::setVolumeLabel(nullptr); }

    // The card on /dev/sdb; userClient: the card driver's user client serves it too.
    void attach(Profile profile = Profile::DeviceNode, const std::function<void(sim::KivCardSpec&)>& tweak = nullptr,
                bool userClient = false) {
        sim::KivCardSpec spec = cardtest::cardSpec(dir / "card.img");
        spec.capacityBytes = kCardBytes;
        spec.pageGroupPages = kGeometry.pageGroup;
        spec.eraseBlockPages = kGeometry.eraseBlock;
        if (tweak) tweak(spec);
        card = sim::SimKivCard::create(spec);
        sim::DiskSpec d = card->diskSpec("sdb");
        d.cardDriverClient = userClient;
        disk = &machine.addDisk(d);
        disk->setScsiResponder(card->responder(profile));
    }

    // Every area of the layout written into the image, the integrity sequence closed, as the
    // volume writer leaves it.
    void writeVolume() {
        layout = buildertest::makeLayout(kGeometry);
        for (E kind : {E::LSN0, E::MFFE, E::MBFE, E::MBB, E::MFB, E::USB, E::MFFE_MIRROR, E::MFB_MIRROR, E::VRS,
                       E::MVDS, E::RVDS, E::AVDP_256, E::AVDP_N_256, E::AVDP_N})
            put(location(kind), built[kind] = buildertest::buildArea(*layout, kind));
        put(location(E::LVID), built[E::LVID] = buildertest::buildIntegrity(*layout, false));
        const auto avdp = k::decodeAVDP(built[E::AVDP_256]);
        ASSERT_TRUE(avdp);
        mainExtent = avdp->mainVolumeDescriptorSequenceExtent;
        reserveExtent = avdp->reserveVolumeDescriptorSequenceExtent;
        // The file set descriptor is block 0 of the metadata partition, the first block of the
        // metadata file body; the root directory's entry is where the descriptor points.
        fsdSector = location(E::MFB);
        const auto fsd = k::decodeFSD(buildertest::sector(built[E::MFB], 0));
        ASSERT_TRUE(fsd);
        rootSector = fsdSector + fsd->rootDirectoryIcb.extentLocation.logicalBlockNumber;
    }

    std::uint32_t location(E kind) const { return buildertest::builder(*layout, kind).getAbsoluteLocation(); }

    void put(std::uint64_t sector, const Bytes& bytes) {
        const int fd = ::open(card->spec().image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * kSector)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    Bytes get(std::uint64_t sector, std::uint64_t count) const {
        Bytes out(static_cast<std::size_t>(count * kSector));
        const int fd = ::open(card->spec().image.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, out.data(), out.size(), static_cast<off_t>(sector * kSector)),
                  static_cast<ssize_t>(out.size()));
        ::close(fd);
        return out;
    }
    // Flips one byte of a descriptor's body, so that its CRC no longer matches.
    void corrupt(std::uint64_t sector, std::size_t at) {
        Bytes b = get(sector, 1);
        b[at] ^= 0xFF;
        put(sector, b);
    }
    void zero(std::uint64_t sector, std::uint64_t count = 1) { put(sector, Bytes(count * kSector, 0)); }

    // The mount information through a fresh drive controller, classified unless told not to;
    // none when it could not be had (errno in lastErrno).
    std::optional<platform::mountinfo_t> status(bool classify = true) {
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(false);
        if (classify) drive.getKind(false);
        platform::mountinfo_t info{};
        info.Reserved = 0xDEADBEEF;
        errno = 0;
        if (!drive.getMountInformation(info)) {
            lastErrno = errno;
            return std::nullopt;
        }
        return info;
    }

    void expectStatus(std::uint32_t mountStatus, Master master, std::uint32_t flags = 0) {
        const auto info = status();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->MountStatus, mountStatus);
        EXPECT_EQ(info->WriteProtectReasonFlags, flags);
        EXPECT_EQ(info->Reserved, 0u);
        EXPECT_EQ(info->MountFlags, master == Master::Reserve ? 1u : 0u);
        const k::UDF_EXTENT_ADR expected = master == Master::Main      ? mainExtent
                                           : master == Master::Reserve ? reserveExtent
                                                                       : k::UDF_EXTENT_ADR{};
        EXPECT_EQ(info->MasterVDSExtentLocation, expected.location);
        EXPECT_EQ(info->MasterVDSExtentLength, expected.length);
    }

    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine guard{machine};
    buildertest::FixedClock clock;
    std::shared_ptr<sim::SimKivCard> card;
    sim::SimDevice* disk = nullptr;
    std::unique_ptr<FormatData> layout;
    std::map<E, Bytes> built;
    k::UDF_EXTENT_ADR mainExtent{};
    k::UDF_EXTENT_ADR reserveExtent{};
    std::uint64_t fsdSector = 0;
    std::uint64_t rootSector = 0;
    int lastErrno = 0;
};

// A command of the card that fails with MEDIUM ERROR (3/11/00).
sim::KivCardFaults failing(const std::string& command) {
    sim::KivCommandFault f;
    f.match = *sim::KivCommandMatch::parse(command);
    f.kind = sim::KivFaultKind::Sense;
    f.key = 3;
    f.asc = 0x11;
    sim::KivCardFaults faults;
    faults.commands.push_back(f);
    return faults;
}

// Positions in a volume descriptor sequence (by sequence number) and byte offsets inside the
// CRC-covered bodies of the descriptors damaged below.
constexpr std::uint64_t kPdInSequence = 2;
constexpr std::uint64_t kLvdInSequence = 3;
constexpr std::size_t kInBody = 100;

TEST_F(KivVolumeStatusTest, DamageTable) {
    attach();
    struct Case {
        const char* what;
        std::function<void(KivVolumeStatusTest&)> damage;
        std::uint32_t status;
        Master master;
    };
    const Case cases[] = {
        {"sound volume", [](KivVolumeStatusTest&) {}, kNoError, Master::Main},
        {"main sequence: logical volume descriptor CRC",
         [](KivVolumeStatusTest& t) { t.corrupt(t.mainExtent.location + kLvdInSequence, 300); }, kInconsistent,
         Master::Reserve},
        {"main sequence zeroed",
         [](KivVolumeStatusTest& t) { t.zero(t.mainExtent.location, t.mainExtent.length / kSector); }, kInconsistent,
         Master::Reserve},
        {"main sequence holds the reserve's descriptors (tag locations)",
         [](KivVolumeStatusTest& t) {
             t.put(t.mainExtent.location, t.get(t.reserveExtent.location, t.reserveExtent.length / kSector));
         },
         kInconsistent, Master::Reserve},
        {"reserve sequence: partition descriptor CRC",
         [](KivVolumeStatusTest& t) { t.corrupt(t.reserveExtent.location + kPdInSequence, kInBody); }, kInconsistent,
         Master::Main},
        {"both sequences",
         [](KivVolumeStatusTest& t) {
             t.corrupt(t.mainExtent.location + kPdInSequence, kInBody);
             t.corrupt(t.reserveExtent.location + kLvdInSequence, 300);
         },
         kInconsistent, Master::Main},
        {"integrity descriptor open",
         [](KivVolumeStatusTest& t) { t.put(t.location(E::LVID), buildertest::buildIntegrity(*t.layout, true)); },
         kInconsistent, Master::Main},
        {"integrity descriptor CRC", [](KivVolumeStatusTest& t) { t.corrupt(t.location(E::LVID), 50); },
         kInconsistent, Master::Main},
        {"file set descriptor CRC", [](KivVolumeStatusTest& t) { t.corrupt(t.fsdSector, 200); }, kInconsistent,
         Master::Main},
        {"file set terminating descriptor", [](KivVolumeStatusTest& t) { t.zero(t.fsdSector + 1); }, kInconsistent,
         Master::Main},
        {"metadata file entry CRC", [](KivVolumeStatusTest& t) { t.corrupt(t.location(E::MFFE), kInBody); },
         kInconsistent, Master::Main},
        {"metadata mirror file entry zeroed", [](KivVolumeStatusTest& t) { t.zero(t.location(E::MFFE_MIRROR)); },
         kInconsistent, Master::Main},
        {"root directory entry CRC", [](KivVolumeStatusTest& t) { t.corrupt(t.rootSector, kInBody); }, kInconsistent,
         Master::Main},
        {"anchor at 256 zeroed", [](KivVolumeStatusTest& t) { t.zero(256); }, kInconsistent, Master::Main},
        {"anchor at N zeroed", [](KivVolumeStatusTest& t) { t.zero(kLast); }, kInconsistent, Master::Main},
        {"anchor at N - 256 CRC", [](KivVolumeStatusTest& t) { t.corrupt(kLast - 256, 20); }, kInconsistent,
         Master::Main},
        // The recognition sequence alone still marks a Kiv volume (a quick format clears the
        // anchors first).
        {"every anchor zeroed",
         [](KivVolumeStatusTest& t) {
             for (std::uint64_t s : {std::uint64_t{256}, kLast - 256, kLast}) t.zero(s);
         },
         kInconsistent, Master::None},
        {"recognition sequence zeroed, one anchor left",
         [](KivVolumeStatusTest& t) {
             t.zero(16, 4);
             t.zero(256);
             t.zero(kLast);
         },
         kInconsistent, Master::Main},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeVolume();
        c.damage(*this);
        expectStatus(c.status, c.master);
    }
}

// A medium that holds no Kiv UDF volume at all gives no mount information (as where the card
// file system is not mounted): blank, another file system written over a former Kiv volume
// (whose stale anchors and sequences must not make it "inconsistent", and so repairable), or
// a volume with neither an anchor nor a recognition sequence left.
TEST_F(KivVolumeStatusTest, MediaWithoutAKivVolumeGiveNoInformation) {
    const auto quickFat32 = [](KivVolumeStatusTest& t) {
        t.writeVolume();
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(true);
        k::KIV_FAT_DATA fat(k::KIV_FAT_DATA::TARGET_DISK, kSector, 0, kLast, "");
        ASSERT_TRUE(fat.Initialize());
        fat.FormatVolume(drive);
    };
    const auto quickExFat = [](KivVolumeStatusTest& t) {
        t.writeVolume();
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(true);
        const std::uint32_t unit = k::exFatData::kUnitBytes / kSector;
        k::exFatData exfat(kSector, unit, kLast / unit, 0, 0, nullptr, kLast);
        ASSERT_TRUE(exfat.initData());
        exfat.Format(drive);
    };
    struct Case {
        const char* what;
        std::function<void(KivVolumeStatusTest&)> prepare;
        bool anchorLeft;  // a former anchor survives: the case would be "inconsistent" without the boot record
    };
    const Case cases[] = {
        {"blank", [](KivVolumeStatusTest&) {}, false},
        {"FAT32 over a Kiv volume", quickFat32, true},
        {"exFAT over a Kiv volume", quickExFat, true},
        {"anchors and recognition sequence cleared",
         [](KivVolumeStatusTest& t) {
             t.writeVolume();
             for (std::uint64_t s : {std::uint64_t{256}, kLast - 256, kLast}) t.zero(s);
             t.zero(16, 4);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach();
        c.prepare(*this);
        if (c.anchorLeft) {
            const bool anchor = k::decodeAVDP(get(kLast - 256, 1)).has_value() || k::decodeAVDP(get(kLast, 1)).has_value();
            EXPECT_TRUE(anchor) << "no former anchor left to mislead the check";
        }
        EXPECT_FALSE(status());
        EXPECT_EQ(lastErrno, ENOTTY);
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(false);
        drive.getKind(false);
        platform::mountinfo_t info{};
        bool got = true;
        EXPECT_FALSE(drive.isRepairable(info, &got));
        EXPECT_FALSE(got);
        machine.removeDisk("sdb");
        ::unlink(card->spec().image.c_str());
    }

    // A medium too small to hold three anchors.
    sim::DiskSpec small;
    small.name = "sdb";
    small.image = dir / "small.img";
    small.sizeBytes = 512 * kSector;
    small.blockSize = kSector;
    machine.addDisk(small);
    EXPECT_FALSE(status(false));
    EXPECT_EQ(lastErrno, ENOTTY);
}

TEST_F(KivVolumeStatusTest, WriteProtectionReasons) {
    struct Case {
        const char* what;
        bool cardProtected;
        bool mountedReadOnly;
        bool classify;  // without a command set the media page is not read
        std::uint32_t flags;
    };
    const Case cases[] = {
        {"writable, not mounted", false, false, true, 0},
        {"card write protected", true, false, true, platform::WP_DEVICE_CONDITIONS},
        {"mounted read-only", false, true, true, platform::WP_DRIVER_RESTRICTION},
        {"both", true, true, true, platform::WP_DEVICE_CONDITIONS | platform::WP_DRIVER_RESTRICTION},
        {"card write protected, not classified", true, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach(Profile::DeviceNode, [&](sim::KivCardSpec& s) { s.writeProtected = c.cardProtected; });
        writeVolume();
        const std::string point = dir / "mnt";
        if (c.mountedReadOnly) machine.addMount({"/dev/sdb", point, "udf", "", true});
        const auto info = status(c.classify);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->MountStatus, kNoError);
        EXPECT_EQ(info->WriteProtectReasonFlags, c.flags);
        machine.removeMount(point);
        machine.removeDisk("sdb");
    }
}

TEST_F(KivVolumeStatusTest, UnreadableDevicesGiveNoInformation) {
    attach();
    writeVolume();
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::function<void()> clear;
    };
    const Case cases[] = {
        {"sector reads come back short",
         [&] {
             sim::Faults f;
             f.shortReads = 1000;
             disk->setFaults(f);
         },
         [&] { disk->setFaults(sim::Faults{}); }},
        {"READ CAPACITY fails", [&] { card->setFaults(failing("0x25")); },
         [&] { card->setFaults(sim::KivCardFaults{}); }},
        {"MODE SENSE fails", [&] { card->setFaults(failing("0x5A/0x20")); },
         [&] { card->setFaults(sim::KivCardFaults{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(false);
        drive.getKind(false);
        c.fault();
        platform::mountinfo_t info{};
        errno = 0;
        EXPECT_FALSE(drive.getMountInformation(info));
        EXPECT_EQ(errno, EIO);
        bool got = true;
        EXPECT_FALSE(drive.isRepairable(info, &got));
        EXPECT_FALSE(got);
        c.clear();
    }
    expectStatus(kNoError, Master::Main);
}

TEST_F(KivVolumeStatusTest, AScriptedCardFileSystemAnswersFirst) {
    attach();  // nothing written: the engine would find no volume
    disk->setMountInfoResponder([](platform::mountinfo_t& info) {
        info = {0, 0, 0, 0, 0x8000, 0x101};
        return 0;
    });
    disk->clearLog();
    const auto info = status();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->MountStatus, kNoError);
    EXPECT_EQ(info->MasterVDSExtentLocation, 0x101u);
    for (const sim::LogEntry& e : disk->log()) EXPECT_NE(e.op, "read");  // the volume was not read

    // A card file system that fails is not second-guessed.
    disk->setMountInfoResponder([](platform::mountinfo_t&) { return EIO; });
    EXPECT_FALSE(status());
    EXPECT_EQ(lastErrno, EIO);
}

TEST_F(KivVolumeStatusTest, EveryTransportWithoutACardFileSystem) {
    // By the card driver's user client (the node's own open refused): the driver says the
    // request is not supported and the engine reads the volume through the same client.
    attach(Profile::DeviceNode, nullptr, true);
    writeVolume();
    sim::Faults refused;
    refused.openErrno = EACCES;
    disk->setFaults(refused);
    machine.setHelperRefuses("/dev/sdb", true);
    {
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(false);
        ASSERT_EQ(drive.device().mode(), k::CDevice::kModeUserClient);
        drive.getKind(false);
        platform::mountinfo_t info{};
        ASSERT_TRUE(drive.getMountInformation(info));
        EXPECT_EQ(info.MountStatus, kNoError);
        EXPECT_EQ(info.MasterVDSExtentLocation, mainExtent.location);
    }
    disk->setFaults(sim::Faults{});

    // Through the driver extension the card file system's answer is all there is: without one
    // the information cannot be had.
    const platform::ServiceHandle service =
        machine.addDriverExtensionService("sdb", card->responder(Profile::DriverExtension));
    k::DriveCtrl drive("/dev/sdb", false, service);
    drive.open(false);
    platform::mountinfo_t info{};
    EXPECT_FALSE(drive.getMountInformation(info));
}

// The volume steps of a quick card format on an open drive (as the format flow runs them).
void quickFormat(k::DriveCtrl& drive) {
    FormatData layout(kSector, kGeometry.eraseBlock, kGeometry.pageGroup, kGeometry.lastLBA, "Kiv-PRO", 0x11, false,
                      k::makeKivBuilderFactory());
    layout.init();
    k::Command command(&drive, &layout);
    k::ReasultRead found;
    command.readData(found);
    layout.setSerialNo(found.bValid ? static_cast<std::uint16_t>(found.usSerialNo + 1) : 1);
    layout.init();
    layout.initDescData();
    command.doPart2Format(false, found);
}

TEST_F(KivVolumeStatusTest, VolumesOfTheWriterWholeAndInterrupted) {
    attach();
    // A whole format is consistent; count its device writes.
    {
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(true);
        quickFormat(drive);
    }
    const auto formatted = status();
    ASSERT_TRUE(formatted);
    EXPECT_EQ(formatted->MountStatus, kNoError);
    EXPECT_EQ(formatted->MountFlags, 0u);
    EXPECT_NE(formatted->MasterVDSExtentLength, 0u);

    disk->clearLog();
    {
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(true);
        quickFormat(drive);
    }
    int writes = 0;
    for (const sim::LogEntry& e : disk->log()) writes += e.op == "write" ? 1 : 0;
    ASSERT_GT(writes, 3);

    // A format that fails at its n-th write leaves either the former volume untouched (n = 1)
    // or a volume that is reported inconsistent, never a consistent one.
    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE(::testing::Message() << "failing write " << n << " of " << writes);
        {
            k::DriveCtrl drive("/dev/sdb", false, 0);
            drive.open(true);
            sim::Faults f;
            f.failWriteAt = n;
            disk->setFaults(f);
            EXPECT_THROW(quickFormat(drive), k::KivUtilityException);
            disk->setFaults(sim::Faults{});
        }
        const auto info = status();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->MountStatus, n == 1 ? kNoError : kInconsistent);
        // The next round starts from a whole volume again.
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(true);
        quickFormat(drive);
    }
}

} // namespace

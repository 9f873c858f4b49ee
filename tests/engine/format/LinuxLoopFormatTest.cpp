// End to end on the real machine: the engine's format flows on loop devices through the linux
// backend (byte I/O and zero ranges on the block nodes, the partition-table re-read, the erase
// step's sfdisk, and disk arbitration: udisks2 where it answers, else mount(2)/umount2(2) as
// root), judged by fsck.fat, fsck.exfat and udfinfo. Each test skips, saying why, without root,
// without a loop device or without the tools it needs; the mounted state is checked only where
// the kernel has the file system's driver.
#include "engine/support/DeviceTestSupport.h"
#include "engine/support/UdfWriteTestSupport.h"
#include "engine/support/ZeroRangeSupport.h"
#include "platform/support/LoopDeviceSupport.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/base/EngineTypes.h"
#include "engine/exfat/exFatData.h"
#include "engine/fat/KIV_FAT_DATA.h"
#include "engine/format/KivUtility.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UTF16StringInformation.h"
#include "platform/DiskSession.h"
#include "platform/Machine.h"
#include "platform/Records.h"
#include "platform/linux/LinuxMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace k = kivutill;
using looptest::LoopDevice;
using looptest::quote;
using looptest::run;
using looptest::tool;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

class Reports final : public quelnkiv::ProcessCallback {
public:
    std::vector<unsigned> percents;
    bool progress(unsigned percent) override {
        percents.push_back(percent);
        return true;
    }
    std::string text() const {
        std::string out;
        for (unsigned p : percents) out += (out.empty() ? "" : " ") + std::to_string(p);
        return out;
    }
};

// The type of partition 1 in a disk's table, as sfdisk prints it ("c", "83").
std::string entryType(const std::string& disk) {
    const auto r = run(tool("sfdisk") + " --part-type " + quote(disk) + " 1");
    std::istringstream words(r.output);
    std::string type;
    words >> type;
    return r.rc == 0 ? type : "(sfdisk failed: " + r.output + ")";
}

class LinuxLoopFormatTest : public ::testing::Test {
protected:
    // Some tests ask a drive controller made here for the mount information, which the
    // engine's entry points would have wired to the engine's check.
    LinuxLoopFormatTest() { k::installKivVolumeStatusReader(); }

    // Attaches a loop device over a sparse image; the reason when there is none.
    std::optional<std::string> attach(std::uint64_t sizeBytes, std::uint32_t sectorSize = 512) {
        loop = std::make_unique<LoopDevice>(dir / "disk.img", sizeBytes, sectorSize);
        if (!loop->attached()) return loop->skipReason();
        scoped = std::make_unique<platform::ScopedMachine>(machine);
        return std::nullopt;
    }
    static std::optional<std::string> missing(std::initializer_list<const char*> tools) {
        return looptest::missingTool(tools);
    }

    void TearDown() override {
        scoped.reset();
        loop.reset();  // lazy unmounts, then the device goes
    }

    // The volume on node after a flow mounted it: mounted below the mount folder where the
    // kernel has the type's driver (then unmounted again through the service, and the mount
    // point goes with it); else the service's mount is refused, naming the type.
    void checkMountedState(const std::string& node, const char* kernelType) {
        SCOPED_TRACE(node);
        platform::DiskSession session;
        const auto disk = session.diskFromBsdName(node);
        ASSERT_TRUE(disk) << "the disk-arbitration service knows " << node;
        if (!looptest::kernelMounts(kernelType)) {
            std::cout << "[ NOTE     ] mount checks skipped: this kernel cannot mount " << kernelType << " volumes\n";
            RecordProperty("mount_checks", std::string("skipped: no ") + kernelType + " driver in the kernel");
            EXPECT_TRUE(looptest::mountPointsOf(looptest::deviceNumber(node)).empty());
            if (platform::diskArbitration().describe(platform::DiskArbitration::bsdNameOf(node)) &&
                ::geteuid() == 0) {
                const auto r = session.mountAndWait(*disk, 0, 20s);
                ASSERT_TRUE(r.answered);
                ASSERT_TRUE(r.dissenter) << "no driver, no mount";
                EXPECT_NE(r.dissenter->text.value_or("").find(kernelType), std::string::npos) << *r.dissenter->text;
            }
            return;
        }
        const auto mounted = session.copyDescription(*disk);
        ASSERT_TRUE(mounted);
        ASSERT_TRUE(mounted->volumePath) << "the flow mounted the volume";
        const std::string point = *mounted->volumePath;
        EXPECT_EQ(looptest::mountPointsOf(looptest::deviceNumber(node)), std::vector<std::string>{point});
        EXPECT_TRUE(session.unmountAndWait(*disk, 0, 20s).succeeded());
        EXPECT_TRUE(looptest::mountPointsOf(looptest::deviceNumber(node)).empty());
        const auto after = session.copyDescription(*disk);
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->volumePath);
        const auto again = session.unmountAndWait(*disk, 0, 20s);
        EXPECT_TRUE(again.answered && platform::isNotMountedDissenter(again.dissenter));
    }

    devtest::TempDir dir;
    platform::linuxhost::LinuxMachine machine;
    std::unique_ptr<LoopDevice> loop;
    std::unique_ptr<platform::ScopedMachine> scoped;
};

// A whole disk formatted through the facade as FAT32 or exFAT: the flow unmounts, writes the
// MBR and the volume with O_DIRECT, has the kernel re-read the table, and mounts partition 1.
TEST_F(LinuxLoopFormatTest, WholeDiskFormatsPassTheCheckers) {
    struct Case {
        const char* what;
        k::FileSystem type;
        bool zeroFill;
        std::uint64_t size;
        const char* checker;
        const char* kernelType;
        const char* volumeKind;
        const char* reports;
    };
    const Case cases[] = {
        {"FAT32 quick", k::FS_FAT32, false, kGiB, "fsck.fat", "vfat", "msdos", "0 5 15 30 60 80 100"},
        {"FAT32 zero-fill", k::FS_FAT32, true, 64 * kMiB, "fsck.fat", "vfat", "msdos", "0 5 10 90 95 100"},
        {"exFAT quick", k::FS_EXFAT, false, kGiB, "fsck.exfat", "exfat", "exfat", "0 5 15 30 60 80 100"},
    };
    if (auto why = missing({"fsck.fat", "fsck.exfat"})) GTEST_SKIP() << *why;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (auto why = attach(c.size)) GTEST_SKIP() << *why;
        const std::string node = loop->node();
        const std::string part = loop->partition(1);
        ASSERT_TRUE(looptest::deviceNumber(part).empty()) << "a fresh image has no partition";

        Reports reports;
        k::KivUtility facade(nullptr);
        facade.setCallback(&reports);
        const std::uint64_t lastLBA = c.size / 512 - 1;
        const std::u16string label = u"LOOPEX";
        const k::UTF16StringInformation label16{label.data(), static_cast<std::uint32_t>(label.size() * 2),
                                                static_cast<std::uint32_t>(label.size())};
        if (c.type == k::FS_FAT32)
            facade.doFormatDisk(node, c.zeroFill, "loopfat", k::FS_FAT32, 512, lastLBA);
        else
            facade.doFormatDisk(node, c.zeroFill, &label16, k::FS_EXFAT, 512, lastLBA);
        EXPECT_EQ(reports.text(), c.reports);
        EXPECT_FALSE(facade.isTaskCanceled());

        ASSERT_FALSE(looptest::deviceNumber(part).empty()) << "the kernel knows the new partition";
        const auto described = platform::diskArbitration().describe(platform::DiskArbitration::bsdNameOf(part));
        ASSERT_TRUE(described);
        EXPECT_EQ(described->volumeKind, c.volumeKind);
        EXPECT_EQ(described->volumeName, c.type == k::FS_FAT32 ? "LOOPFAT" : "LOOPEX");
        EXPECT_EQ(described->mediaWhole, false);
        const auto whole = platform::diskArbitration().describe(loop->name());
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->mediaContent, "FDisk_partition_scheme");

        checkMountedState(part, c.kernelType);
        const auto fsck = run(tool(c.checker) + " -n " + quote(part));
        EXPECT_EQ(fsck.rc, 0) << fsck.output;
        loop.reset();
        scoped.reset();
    }
}

// Zero ranges of a block device (BLKZEROOUT through the linux backend) leave the bytes that plain
// writes leave: each writer formats a loop device twice over the same old contents, once with
// zero ranges and once through a seam that refuses them, and every byte the writer touches
// (learnt from the same format on the simulated machine) hashes the same.
TEST_F(LinuxLoopFormatTest, ZeroRangesOfALoopDeviceLeaveTheBytesOfPlainWrites) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint32_t sectorSize;
        zerotest::Format format;
    };
    const Case cases[] = {
        {"FAT32 disk ending inside a cluster", 64 * kMiB + 7 * 512, 512,
         [](k::DriveCtrl& drive) {
             k::KIV_FAT_DATA fat(k::KIV_FAT_DATA::TARGET_DISK, 512, 0, (64 * kMiB + 7 * 512) / 512 - 1, "");
             ASSERT_TRUE(fat.Initialize());
             fat.FormatVolume(drive);
         }},
        {"exFAT disk ending inside a cluster", 64 * kMiB + 5 * 512, 512,
         [](k::DriveCtrl& drive) {
             const std::uint64_t last = (64 * kMiB + 5 * 512) / 512 - 1;
             const std::uint32_t unit = k::exFatData::kUnitBytes / 512;
             const std::uint8_t label[] = {'L', 0, 'O', 0, 'O', 0, 'P', 0};
             k::exFatData exfat(512, unit, last / unit, 4, sizeof label, label, last);
             ASSERT_TRUE(exfat.initData());
             exfat.Format(drive);
         }},
        {"Kiv UDF card", 3 * kGiB, 2048,
         [](k::DriveCtrl& drive) { udfwritetest::VolumeFormat(drive, {1024, 16, 3 * kGiB / 2048 - 1}).write(false); }},
    };
    buildertest::FixedClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<zerotest::Range> touched = zerotest::merged(
            zerotest::runOnce(dir / "sim.img", {c.size, c.sectorSize, std::nullopt}, c.format, 0, {}, {}).transfers);
        std::vector<std::uint64_t> hashes[2];
        std::size_t zeroRanges = 0;
        for (const bool refuse : {false, true}) {
            LoopDevice device(dir / "loop.img", c.size, c.sectorSize);
            if (!device.attached()) GTEST_SKIP() << device.skipReason();
            zerotest::seed(device.image(), touched);
            devtest::TestMachine hooked(machine);
            platform::DeviceNodes& nodes = hooked.hooks().base();
            hooked.hooks().onZeroRange = [&](int fd, std::uint64_t offset, std::size_t len) -> ssize_t {
                if (refuse) {
                    errno = EOPNOTSUPP;
                    return -1;
                }
                const ssize_t zeroed = nodes.zeroRange(fd, offset, len);
                zeroRanges += zeroed > 0 ? 1 : 0;
                return zeroed;
            };
            platform::ScopedMachine installed(hooked);
            {
                k::DriveCtrl drive(device.node(), false, 0);
                drive.open(true);
                c.format(drive);
                drive.close();
            }
            for (const zerotest::Range& r : touched) hashes[refuse ? 1 : 0].push_back(zerotest::hashOf(device.image(), r));
        }
        EXPECT_GT(zeroRanges, 0u) << "the device zeroed no range";
        EXPECT_EQ(hashes[0], hashes[1]);
    }
}

// A disk formatted again: the new volume is what its partition node shows (the node's cache of
// the old volume, read before, does not outlive the partition-table re-read).
TEST_F(LinuxLoopFormatTest, FormatAgainIsSeenThroughThePartitionNode) {
    if (auto why = missing({"fsck.fat"})) GTEST_SKIP() << *why;
    if (auto why = attach(64 * kMiB)) GTEST_SKIP() << *why;
    const std::string part = loop->name() + "p1";
    for (const char* label : {"FIRST", "SECOND"}) {
        SCOPED_TRACE(label);
        k::KivUtility facade(nullptr);
        facade.doFormatDisk(loop->node(), false, label, k::FS_FAT32, 512, 64 * kMiB / 512 - 1);
        const auto described = platform::diskArbitration().describe(part);
        ASSERT_TRUE(described);
        EXPECT_EQ(described->volumeName, label);
        const auto fsck = run(tool("fsck.fat") + " -n " + quote(loop->partition(1)));
        EXPECT_EQ(fsck.rc, 0) << fsck.output;
    }
}

// One volume of a disk whose table sfdisk made: the erase step turns the entry into FAT32 LBA
// (0x0C) without touching the volume, and the engine writes the volume through its node.
TEST_F(LinuxLoopFormatTest, VolumeFormatSetsTheEntryTypeAndPassesFsck) {
    if (auto why = missing({"fsck.fat", "sfdisk", "partx"})) GTEST_SKIP() << *why;
    if (auto why = attach(kGiB)) GTEST_SKIP() << *why;
    const std::string node = loop->node();
    const std::string part = loop->partition(1);
    const auto made = run("printf 'label: dos\\nstart=2048, size=1048576, type=83\\n' | " + tool("sfdisk") +
                          " --no-reread --no-tell-kernel " + quote(node));
    ASSERT_EQ(made.rc, 0) << made.output;
    const auto added = run(tool("partx") + " -a " + quote(node));
    ASSERT_FALSE(looptest::deviceNumber(part).empty()) << added.output;
    ASSERT_EQ(entryType(node), "83");

    Reports reports;
    k::KivUtility facade(nullptr);
    facade.setCallback(&reports);
    // A loop device has no storage-drive command set to tell the volume's place: the caller
    // gives it, as the storage objects do.
    facade.doFormatVolume(part, false, "loopvol", k::FS_FAT32, 512, 2048, 2048 + 1048576 - 1);
    EXPECT_EQ(reports.text(), "0 10 10 15 30 60 80 100");

    EXPECT_EQ(entryType(node), "c") << "FAT32 LBA, was 83";
    const auto described = platform::diskArbitration().describe(loop->name() + "p1");
    ASSERT_TRUE(described);
    EXPECT_EQ(described->volumeKind, "msdos");
    EXPECT_EQ(described->volumeName, "LOOPVOL");
    EXPECT_EQ(described->mediaContent, "Windows_FAT_32");
    EXPECT_EQ(described->mediaSize, static_cast<std::int64_t>(1048576 * 512));

    checkMountedState(part, "vfat");
    const auto fsck = run(tool("fsck.fat") + " -n " + quote(part));
    EXPECT_EQ(fsck.rc, 0) << fsck.output;
}

// A loop device cannot answer the card's SCSI commands, so the card flow cannot run on it:
// kivformat writes the Kiv UDF volume through the linux backend instead, and the engine's own
// mount-status check, through a drive controller on the node, finds it sound.
TEST_F(LinuxLoopFormatTest, KivUdfVolumeOnALoopDeviceIsConsistent) {
    if (auto why = missing({"udfinfo"})) GTEST_SKIP() << *why;
    if (auto why = attach(3 * kGiB, 2048)) GTEST_SKIP() << *why;  // a card's 2048-byte sectors
    const std::string node = loop->node();
    // A loop device is not the maker's: --force.
    const auto written =
        run(std::string(ORLUNE_KIVFORMAT) + " udf " + quote(node) + " --backend=linux --label LOOPUDF --force");
    ASSERT_EQ(written.rc, 0) << written.output;

    {
        k::DriveCtrl drive(node, false, 0);
        drive.open(false);
        platform::mountinfo_t info{};
        ASSERT_TRUE(drive.getMountInformation(info)) << "no card file system on Linux: the engine's check answers";
        EXPECT_EQ(info.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
        EXPECT_EQ(info.WriteProtectReasonFlags, 0u);
        EXPECT_EQ(info.MountFlags, 0u);
        EXPECT_EQ(info.MasterVDSExtentLength, 65536u);
        EXPECT_EQ(info.MasterVDSExtentLocation, 257u);
        platform::mountinfo_t direct{};
        ASSERT_TRUE(k::checkKivVolumeStatus(drive, direct));
        EXPECT_EQ(direct.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
        drive.close();
    }

    const auto info = run(tool("udfinfo") + " " + quote(node));
    EXPECT_EQ(info.rc, 0) << info.output;
    EXPECT_NE(info.output.find("label=LOOPUDF\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("integrity=closed\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("blocksize=2048\n"), std::string::npos) << info.output;

    const auto described = platform::diskArbitration().describe(loop->name());
    ASSERT_TRUE(described);
    EXPECT_EQ(described->volumeKind, "kivudf");
    EXPECT_EQ(described->volumeName, "LOOPUDF");
    EXPECT_EQ(described->mediaBlockSize, 2048);

    if (!looptest::kernelMounts("udf")) {
        std::cout << "[ NOTE     ] mount checks skipped: this kernel cannot mount udf volumes\n";
        RecordProperty("mount_checks", "skipped: no udf driver in the kernel");
    } else {
        // Mounted through the service and unmounted again, the volume stays consistent.
        platform::DiskSession session;
        const auto disk = session.diskFromBsdName(node);
        ASSERT_TRUE(disk);
        ASSERT_TRUE(session.mountAndWait(*disk, 0, 20s, {"ro"}).succeeded());
        const auto mounted = session.copyDescription(*disk);
        ASSERT_TRUE(mounted && mounted->volumePath);
        EXPECT_TRUE(session.unmountAndWait(*disk, 0, 20s).succeeded());
        k::DriveCtrl drive(node, false, 0);
        drive.open(false);
        platform::mountinfo_t after{};
        ASSERT_TRUE(drive.getMountInformation(after));
        EXPECT_EQ(after.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
    }

    // The check reads the medium, not a cache of it: the last anchor cleared through the
    // buffered node makes the volume inconsistent.
    const std::uint64_t lastSector = 3 * kGiB / 2048 - 1;
    const auto cleared = run("dd if=/dev/zero of=" + quote(node) + " bs=2048 count=1 conv=notrunc,fsync seek=" +
                             std::to_string(lastSector));
    ASSERT_EQ(cleared.rc, 0) << cleared.output;
    k::DriveCtrl drive(node, false, 0);
    drive.open(false);
    platform::mountinfo_t damaged{};
    ASSERT_TRUE(drive.getMountInformation(damaged));
    EXPECT_EQ(damaged.MountStatus, platform::MOUNT_STATUS_INCONSISTED_VOLUME);
}

} // namespace

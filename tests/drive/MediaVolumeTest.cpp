// Media and volumes on the simulated machine: the timed unmount on the manual clock, eject,
// volume information of mounted and unmounted volumes, and the file-system type.
#include "drive/MSIOObjectFactory.h"
#include "drive/MSMedia.h"
#include "drive/MSVolume.h"
#include "drive/MSRegistry.h"

#include "drive/support/DriveTreeSupport.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using drivetest::DiskShape;
using drivetest::Fs;
using HXB::MSIOObjectFactory;
using platform::DiskOp;
using platform::sim::SimDiskAnswer;

class MediaVolumeTest : public drivetest::DriveTest {
protected:
    // Counts the unmount requests since the last clearCalls(), so a test has to clear the list
    // before the action it measures.
    int UnmountRequests() {
        int n = 0;
        for (const auto& c : arb().calls()) n += c.op == DiskOp::Unmount ? 1 : 0;
        return n;
    }
};

TEST_F(MediaVolumeTest, TimedUnmountPausesAnEighthOfTheTimeOut) {
    AddDisk("sdb");
    auto media = MSIOObjectFactory::CreateMediaInstance(Media("sdb"));
    ASSERT_TRUE(media);

    // Refused at once: four attempts, a pause of one second after each.
    arb().setAnswer(DiskOp::Unmount, "sdb", SimDiskAnswer::refuse(platform::kDiskStatusBusy, "in use"));
    arb().clearCalls();
    EXPECT_FALSE(media->Unmount(8.0, false));
    // A refusal comes back without delay, so the time slept is made up of pauses alone: 8 s / 8 =
    // 1 s, four times. The last failed attempt is followed by a pause too.
    EXPECT_EQ(UnmountRequests(), 4);
    EXPECT_EQ(clock.sleepCount(), 4);
    EXPECT_EQ(clock.slept(), 4s);

    // Never answered: each attempt waits the given 8 seconds, then the pause.
    arb().setAnswer(DiskOp::Unmount, "sdb", SimDiskAnswer::never());
    // The clock adds up everything slept during the test, so each part measures the difference
    // from its own starting point.
    const auto before = clock.slept();
    EXPECT_FALSE(media->Unmount(8.0, true));
    // 32 seconds of waiting plus 4 seconds of pauses, 36 in all; the manual clock makes the sum
    // exact.
    EXPECT_EQ(clock.slept() - before, 4 * 8s + 4 * 1s);
    // A medium is unmounted with all its volumes, hence the whole-disk option; the second argument
    // adds the force option.
    EXPECT_EQ(arb().calls().back().options, platform::kDiskUnmountOptionWhole | platform::kDiskUnmountOptionForce);

    // The session's own time-out (5 seconds) is back for the plain unmount.
    const auto beforePlain = clock.slept();
    EXPECT_FALSE(media->Unmount(false));
    // Exactly 5 seconds also means one attempt without a pause: the plain unmount does not retry.
    EXPECT_EQ(clock.slept() - beforePlain, 5s);

    // Success at the first attempt: no pause; the repeat makes it two requests.
    arb().clearAnswers();
    arb().clearCalls();
    const int sleeps = clock.sleepCount();
    EXPECT_TRUE(media->Unmount(8.0, false));
    EXPECT_EQ(clock.sleepCount(), sleeps);
    EXPECT_EQ(UnmountRequests(), 2);
}

TEST_F(MediaVolumeTest, TimedUnmountStopsWhenTheDiskIsGone) {
    AddDisk("sdb");
    auto media = MSIOObjectFactory::CreateMediaInstance(Media("sdb"));
    auto volume = MSIOObjectFactory::CreateVolumeInstance(Media("sdb1"));
    ASSERT_TRUE(media);
    ASSERT_TRUE(volume);
    // The objects outlive the disk they were made for. With no disk left there is nothing to wait
    // for, so both calls must fail without a single pause instead of going through four attempts.
    machine.removeDisk("sdb");
    arb().clearCalls();

    EXPECT_FALSE(media->Unmount(8.0, false));
    EXPECT_FALSE(volume->Unmount(8.0, false));
    EXPECT_EQ(clock.sleepCount(), 0);
    EXPECT_FALSE(media->IsValid());
    EXPECT_FALSE(volume->IsValid());
}

// Objects made directly over entries of another kind (the factory would give none) are
// invalid and answer as empty ones: no getter or action reaches a missing implementation.
TEST_F(MediaVolumeTest, ObjectsOfTheWrongKindAnswerEmpty) {
    AddDisk("sdb");
    const platform::DeviceEntry drive = platform::deviceTree().parent(Media("sdb"));
    ASSERT_TRUE(drive);
    HXB::MSMedia media(Media("sdb1"));  // a partition: no medium
    HXB::MSVolume volume(drive);        // a drive: no volume
    EXPECT_FALSE(media.IsValid());
    EXPECT_FALSE(volume.IsValid());
    // The empty answer depends on the getter: names and the mounted path give an empty string,
    // sizes give 0, and the drive and media paths give a null pointer, which callers have to
    // check.
    EXPECT_STREQ(media.GetVendorName(), "");
    EXPECT_EQ(media.GetWholeSize(), 0);
    EXPECT_EQ(media.GetDrivePath(), nullptr);
    EXPECT_TRUE(media.GetVolumePaths().empty());
    EXPECT_FALSE(media.Unmount(false));
    EXPECT_FALSE(media.Eject());
    EXPECT_STREQ(volume.GetMountedPath(), "");
    EXPECT_EQ(volume.GetTotalBytes(), 0u);
    EXPECT_EQ(volume.GetMediaPath(), nullptr);
    EXPECT_FALSE(volume.Mount(nullptr));
    EXPECT_FALSE(volume.RenameLabel("X"));
}

TEST_F(MediaVolumeTest, VolumeTimedUnmountRetriesWithItsTimeOut) {
    AddDisk("sdb");
    auto volume = MSIOObjectFactory::CreateVolumeInstance(Media("sdb1"));
    ASSERT_TRUE(volume);
    arb().setAnswer(DiskOp::Unmount, "sdb1", SimDiskAnswer::never());
    EXPECT_FALSE(volume->Unmount(2.0, false));
    // The pause follows the given time-out: 2 s / 8 = 250 ms, so four attempts take 8 s + 1 s = 9
    // s.
    EXPECT_EQ(clock.slept(), 4 * 2s + 4 * 250ms);
    arb().clearAnswers();
    EXPECT_TRUE(volume->Unmount(2.0, true));
    // A volume is unmounted by itself, so the whole-disk option that a medium's unmount sets is
    // absent here.
    EXPECT_EQ(arb().calls().back().options, platform::kDiskUnmountOptionForce);
}

TEST_F(MediaVolumeTest, EjectLeavesTheMediumInvalid) {
    AddDisk("sdb");
    auto media = MSIOObjectFactory::CreateMediaInstance(Media("sdb"));
    ASSERT_TRUE(media);
    ASSERT_TRUE(media->IsValid());

    // Refused while its volume is mounted: still valid.
    EXPECT_FALSE(media->Eject());
    // A failed eject must not invalidate the object, or the caller could not unmount the volume
    // and try again as below.
    EXPECT_TRUE(media->IsValid());

    ASSERT_TRUE(media->Unmount(false));
    EXPECT_TRUE(media->Eject());
    EXPECT_FALSE(media->IsValid());
    // The entry has left the device tree too, so a new lookup by name finds nothing.
    EXPECT_FALSE(Media("sdb"));
}

TEST_F(MediaVolumeTest, MountedAndUnmountedVolume) {
    AddDisk("sdb");
    auto volume = MSIOObjectFactory::CreateVolumeInstance(Media("sdb1"));
    ASSERT_TRUE(volume);

    // Removable media are mounted as they arrive.
    ASSERT_TRUE(volume->IsMounted());
    const std::string mounted = volume->GetMountedPath();
    EXPECT_EQ(mounted, dir.file("volumes") + "/sdb1");
    EXPECT_GT(volume->GetTotalBytes(), 0u);
    EXPECT_LE(volume->GetFreeBytes(), volume->GetTotalBytes());
    EXPECT_STREQ(volume->GetVolumeLabel(), "CARD");
    HXB::VolumeInfo info;
    ASSERT_TRUE(volume->GetVolumeInfo(info));
    EXPECT_EQ(info.mountedPath, mounted);
    EXPECT_EQ(info.volumeLabel, "CARD");
    // This is the size of the partition, not the capacity the file system reports in totalBytes.
    EXPECT_EQ(info.partitionSize, static_cast<std::int64_t>(drivetest::kPartitionBytes));
    EXPECT_EQ(info.blockSize, 512);
    EXPECT_EQ(info.deviceFilePath, "/dev/sdb1");
    EXPECT_GT(info.totalBytes, 0u);

    ASSERT_TRUE(volume->Unmount(false));
    EXPECT_FALSE(volume->IsMounted());
    EXPECT_STREQ(volume->GetMountedPath(), "");
    EXPECT_EQ(volume->GetTotalBytes(), 0u);
    EXPECT_EQ(volume->GetFreeBytes(), 0u);
    HXB::VolumeInfo unmounted;
    // Stale values are put in first, so the empty path and the zero sizes below prove that the
    // call overwrites the fields instead of skipping them.
    unmounted.mountedPath = "stale";
    unmounted.totalBytes = 1;
    // An unmounted volume still has information, so the call succeeds; only the path and the byte
    // counts are empty, while the label is kept.
    ASSERT_TRUE(volume->GetVolumeInfo(unmounted));
    EXPECT_EQ(unmounted.mountedPath, "");
    EXPECT_EQ(unmounted.totalBytes, 0u);
    EXPECT_EQ(unmounted.freeBytes, 0u);
    EXPECT_EQ(unmounted.volumeLabel, "CARD");

    // A null path gives no mount point of its own, and the volume is still mounted.
    ASSERT_TRUE(volume->Mount(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(volume->IsMounted());
    ASSERT_TRUE(volume->RenameLabel("NEWNAME"));
    EXPECT_STREQ(volume->GetVolumeLabel(), "NEWNAME");
}

TEST_F(MediaVolumeTest, PartitionWithoutFileSystemHasNoVolumeInfo) {
    AddDisk("sdb", DiskShape{.fs = Fs::None});
    auto volume = MSIOObjectFactory::CreateVolumeInstance(Media("sdb1"));
    // The factory makes a volume object for any such partition, formatted or not; the missing file
    // system shows only in the answers below.
    ASSERT_TRUE(volume);
    HXB::VolumeInfo info;
    EXPECT_FALSE(volume->GetVolumeInfo(info));
    EXPECT_FALSE(volume->IsMounted());
    EXPECT_EQ(volume->GetFilesystemType(), HXB::kMSFilesystemUnknown);
}

// The type follows from the pair of partition content and file-system kind, both compared with
// regard to case. Windows_NTFS with exfat gives exFAT, but the same content with ntfs or msdos is
// unknown, and so is msdos written in capitals.
TEST(FilesystemTypeTest, ContentAndKindTable) {
    struct Case {
        const char* content;
        const char* kind;
        int type;
    } cases[] = {
        {"DOS_FAT_32", "msdos", HXB::kMSFilesystemFAT32},
        {"Windows_FAT_32", "msdos", HXB::kMSFilesystemFAT32},
        {"Windows_NTFS", "exfat", HXB::kMSFilesystemExFAT},
        {"Apple_HFS", "hfs", HXB::kMSFilesystemHFS},
        {"Windows_NTFS", "ntfs", HXB::kMSFilesystemUnknown},
        {"Windows_NTFS", "msdos", HXB::kMSFilesystemUnknown},
        {"Windows_FAT_32", "exfat", HXB::kMSFilesystemUnknown},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "exfat", HXB::kMSFilesystemUnknown},
        {"windows_fat_32", "msdos", HXB::kMSFilesystemUnknown},
        {"Windows_FAT_32", "MSDOS", HXB::kMSFilesystemUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.content) + " / " + c.kind);
        EXPECT_EQ(HXB::FilesystemTypeOf(c.content, c.kind), c.type);
    }
}

// Runs the same rule from the disk upwards: the partition type byte and the real file system must
// agree. 0x0B and 0x0C with FAT give FAT32, and 0x07 gives exFAT only with exFAT on it.
TEST_F(MediaVolumeTest, FilesystemTypeFromTheDescription) {
    struct Case {
        const char* disk;
        std::uint8_t mbrType;
        Fs fs;
        int type;
    } cases[] = {
        {"sdb", 0x0C, Fs::Fat, HXB::kMSFilesystemFAT32},
        {"sdc", 0x0B, Fs::Fat, HXB::kMSFilesystemFAT32},
        {"sdd", 0x07, Fs::ExFat, HXB::kMSFilesystemExFAT},
        {"sde", 0x07, Fs::Fat, HXB::kMSFilesystemUnknown},
        {"sdf", 0x83, Fs::Fat, HXB::kMSFilesystemUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        // The disks stay on the machine until the test ends, so each case needs a name of its own.
        AddDisk(c.disk, DiskShape{.mbrType = c.mbrType, .fs = c.fs});
        auto volume = MSIOObjectFactory::CreateVolumeInstance(Media(std::string(c.disk) + "1"));
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->GetFilesystemType(), c.type);
    }
}

}  // namespace

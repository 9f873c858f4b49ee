/*
 * Checks the static volume queries of Func_Class: mount path, volume name, file system, partition
 * table kind, waiting for a mount and free space. Most tests build a fresh simulated machine with
 * one card, add disks to it where needed, call the queries and compare both the answers and the
 * captured log lines. The queries take no machine argument, so what they see depends on the
 * machine installed at the time. The expected logs also depend on call order, because a disk's
 * failure is logged when its state changes and not again while it stays the same.
 */
#include "model/utility/Func_Class.h"

#include "model/support/ModelTestSupport.h"
#include "drive/support/DriveTestSupport.h"
#include "support/ShellCommand.h"

#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using modeltest::LogCapture;

// The card "sdb" (MBR, a FAT volume "CARD" on sdb1, mounted on arrival) and disks made here.
class FuncClassVolumesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no test reaches the card pointer
        // while it is still null.
        if (drivetest::cardTemplate().empty()) GTEST_SKIP() << "mkfs.fat is not installed";
        card = std::make_unique<drivetest::CardMachine>();
    }

    // A blank disk named name of 8 MiB; with a GPT written by sfdisk when script is given.
    void addDisk(const std::string& name, const std::string& gptScript = std::string()) {
        // The image lies in the card's own folder, so added disks share that folder with the card.
        // 8ULL << 20 is 8388608 bytes.
        platform::sim::DiskSpec spec;
        spec.name = name;
        spec.image = card->dir.file(name + ".img");
        spec.sizeBytes = 8ULL << 20;
        spec.model = "Blank";
        card->machine.addDisk(spec);
        if (gptScript.empty()) return;
        // The script is printf's format string inside single quotes: a quote or a percent sign in
        // it would change what sfdisk reads. Line breaks may be passed as real ones or as
        // backslash-n, since printf turns the latter into the former. The trailing echo makes the
        // output sfdisk's exit status.
        const auto r = testsupport::runShell("printf '" + gptScript + "' | PATH=\"$PATH:/usr/sbin:/sbin\" sfdisk -q " +
                                             testsupport::shellQuote(spec.image) + " >/dev/null 2>&1; echo $?");
        // A failed ASSERT here leaves only this helper; the calling test goes on, with the failure
        // recorded.
        ASSERT_EQ(r.output, "0\n");
        // The disk was added while still blank, so the table has to be read again before names
        // such as sdc1 exist.
        ASSERT_EQ(card->machine.systemTools().rereadPartitionTable("/dev/" + name), 0);
    }

    std::unique_ptr<drivetest::CardMachine> card;
};

TEST_F(FuncClassVolumesTest, VolumePathAndName) {
    const QString mounted = Func_Class::volumeNameWithBSDPath(QStringLiteral("sdb1"));
    EXPECT_EQ(mounted, QString::fromStdString(card->arb().volumesFolder() + "/sdb1"));
    EXPECT_TRUE(std::filesystem::is_directory(mounted.toStdString()));
    EXPECT_EQ(Func_Class::volumeNameWithBSDPath(QStringLiteral("/dev/sdb1")), mounted);
    EXPECT_EQ(Func_Class::VolumeNameOfBSDPath(QStringLiteral("sdb1")), QStringLiteral("CARD"));

    // Capture starts after the successful queries. The whole disk sdb is known but has no volume,
    // which gives null without a log line; sdz is unknown, which is logged.
    LogCapture log;
    EXPECT_TRUE(Func_Class::volumeNameWithBSDPath(QStringLiteral("sdb")).isNull());  // the whole disk: no volume
    EXPECT_TRUE(Func_Class::VolumeNameOfBSDPath(QStringLiteral("sdb")).isNull());
    EXPECT_TRUE(Func_Class::volumeNameWithBSDPath(QStringLiteral("sdz")).isNull());
    EXPECT_TRUE(Func_Class::VolumeNameOfBSDPath(QStringLiteral("sdz")).isNull());
    // Both queries fail alike: the disk's state is logged once.
    EXPECT_EQ(log.lines, (QStringList{
                             QStringLiteral("volumeNameWithBSDPath :  DADiskCreateFromBSDName() error  (BSD Name = sdz)"),
                         }));
}

// A card without a volume is polled: each failure is logged when the disk's state changes to
// it, not at every poll; once the disk is described again, a later failure is news again.
TEST_F(FuncClassVolumesTest, APollLogsADisksStateOnceWhenItChanges) {
    // Twelve polls of three queries make 36 failing calls but three lines, one for each query's
    // own message. The middle query names the disk with its /dev/ prefix.
    LogCapture log;
    for (int poll = 0; poll < 12; ++poll) {
        EXPECT_TRUE(Func_Class::volumeNameWithBSDPath(QStringLiteral("sdy1")).isNull());
        EXPECT_EQ(Func_Class::filesystemWithBSDPath(QStringLiteral("/dev/sdy1")), QStringLiteral("-"));
        EXPECT_EQ(Func_Class::isPartitionTableVolume(QStringLiteral("sdy1")), -1);
    }
    const QStringList once{
        QStringLiteral("volumeNameWithBSDPath :  DADiskCreateFromBSDName() error  (BSD Name = sdy1)"),
        QStringLiteral("DADiskCreateFromBSDName failed"),
        QStringLiteral("isPartitionTableVolume :  DADiskCreateFromBSDName() error  (BSD Name = sdy1)"),
    };
    EXPECT_EQ(log.lines, once);

    // The partition starts 2048 sectors in and spans 4096; with 512-byte sectors that is 1 MiB to
    // 3 MiB of the 8 MiB disk.
    addDisk("sdy", "label: gpt\nstart=2048, size=4096\n");
    // This success comes from a different query than the one polled after the removal, so being
    // described once must renew the news for the other queries too.
    EXPECT_EQ(Func_Class::isPartitionTableVolume(QStringLiteral("sdy1")), 1);
    card->machine.removeDisk("sdy");
    log.lines.clear();
    for (int poll = 0; poll < 3; ++poll) EXPECT_TRUE(Func_Class::volumeNameWithBSDPath(QStringLiteral("sdy1")).isNull());
    EXPECT_EQ(log.lines, QStringList{once.front()}) << "gone again: logged again, once";
}

TEST_F(FuncClassVolumesTest, MountPathsAreDecodedOnlyOnce) {
    // A folder whose name holds what looks like escapes: it comes back exactly as mounted.
    addDisk("sdc", "label: gpt\\nstart=2048, size=4096\\n");
    // Decoding the path once too often would turn %2520 into %20 and %25 into a bare percent sign;
    // the lone percent before the blank is no valid escape at all.
    const std::string folder = card->dir.file("vol %2520 and%25 100% x");
    std::filesystem::create_directories(folder);
    // The mount is entered directly and sdc1 is never formatted, so the volume name expected below
    // is the folder's last component, unlike the card, whose name CARD differs from its folder
    // sdb1.
    card->machine.addMount({"/dev/sdc1", folder, "vfat", "", false});
    EXPECT_EQ(Func_Class::volumeNameWithBSDPath(QStringLiteral("sdc1")).toStdString(), folder);
    EXPECT_EQ(Func_Class::VolumeNameOfBSDPath(QStringLiteral("sdc1")), QStringLiteral("vol %2520 and%25 100% x"));
}

TEST_F(FuncClassVolumesTest, FileSystemsAndPartitionTableVolumes) {
    // The partitions follow each other without gaps: 2048 to 4096, 4096 to 6144 and 6144 to 10240
    // sectors, ending at 5 MiB.
    addDisk("sdc", "label: gpt\\n"
                   "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                   "start=4096, size=2048, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n"
                   "start=6144, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n");
    addDisk("sdd");  // no partition scheme, no file system
    // The two answers are independent: sdc3 has no file system yet counts as a partition table
    // volume (1), while the system and reserved partitions give 0. -1 stands for a disk whose
    // content is not known, as well as for a failed lookup.
    const struct {
        const char* name;
        const char* filesystem;
        int partitionTable;
    } cases[] = {
        {"sdb1", "msdos", 1},  // FAT volume on an MBR partition
        {"sdb", "msdos", 1},   // whole disk with an MBR scheme
        {"sdc", "msdos", 1},   // unformatted whole disk with a GUID scheme
        {"sdc1", "-", 0},      // EFI system partition
        {"sdc2", "-", 0},      // Microsoft reserved partition
        {"sdc3", "-", 1},      // basic data partition without a file system
        {"sdd", "-", -1},      // no media content
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Func_Class::filesystemWithBSDPath(QString::fromLatin1(c.name)), QString::fromLatin1(c.filesystem));
        EXPECT_EQ(Func_Class::isPartitionTableVolume(QString::fromLatin1(c.name)), c.partitionTable);
    }

    const std::string mounted = card->arb().volumesFolder() + "/sdb1";
    // A folder inside the volume must answer like the mount point itself, so the lookup has to
    // find the volume that contains the path.
    std::filesystem::create_directories(mounted + "/DCIM");
    EXPECT_EQ(Func_Class::filesystemWithURL(QUrl::fromLocalFile(QString::fromStdString(mounted))), QStringLiteral("msdos"));
    EXPECT_EQ(Func_Class::filesystemWithURL(QUrl::fromLocalFile(QString::fromStdString(mounted + "/DCIM"))),
              QStringLiteral("msdos"));

    LogCapture log;
    EXPECT_EQ(Func_Class::filesystemWithBSDPath(QStringLiteral("sdz")), QStringLiteral("-"));
    EXPECT_EQ(Func_Class::filesystemWithURL(QUrl::fromLocalFile(QStringLiteral("/nowhere"))), QStringLiteral("-"));
    EXPECT_EQ(Func_Class::filesystemWithURL(QUrl(QStringLiteral("https://example.invalid/"))), QStringLiteral("-"));
    EXPECT_EQ(Func_Class::isPartitionTableVolume(QStringLiteral("sdz")), -1);
    // The two mount-table misses name no disk and are one state.
    EXPECT_EQ(log.lines, (QStringList{
                             QStringLiteral("DADiskCreateFromBSDName failed"),
                             QStringLiteral("DADiskCreateFromBSDName failed"),
                             QStringLiteral("isPartitionTableVolume :  DADiskCreateFromBSDName() error  (BSD Name = sdz)"),
                         }));
}

TEST_F(FuncClassVolumesTest, WaitsTwelveSecondsForAMount) {
    // Sleeps go to the manual clock, which counts them and adds up their length, so the twelve
    // seconds can be checked exactly.
    platform::ManualClock clock;
    platform::ScopedClock scopedClock(clock);
    EXPECT_TRUE(Func_Class::IsMountingVolumeAtPath(QStringLiteral("sdb1")));
    EXPECT_EQ(clock.sleepCount(), 0);

    // The blank sdc exists but never gets a volume, so the call uses up its whole wait: 12 sleeps
    // totalling 12 seconds.
    addDisk("sdc");
    LogCapture log;
    EXPECT_FALSE(Func_Class::IsMountingVolumeAtPath(QStringLiteral("sdc")));
    EXPECT_EQ(clock.sleepCount(), 12);
    EXPECT_EQ(clock.slept(), std::chrono::seconds(12));
    EXPECT_EQ(log.lines, QStringList{QStringLiteral("Wait mount voluem sdc")}) << "the wait is logged once";
    EXPECT_FALSE(Func_Class::IsMountingVolumeAtPath(QStringLiteral("sdc")));
    EXPECT_EQ(log.lines.size(), 1) << "still the same state at the next poll";

    log.lines.clear();
    EXPECT_FALSE(Func_Class::IsMountingVolumeAtPath(QStringLiteral("sdz")));
    EXPECT_EQ(log.lines, QStringList{QStringLiteral("IsMountingVolumeAtPath :  DADiskCreateFromBSDName() error  (BSD Name = sdz)")});
    // The count runs on over the whole test: 12 sleeps from the first sdc call, and 12 more from
    // the two calls after it together.
    EXPECT_EQ(clock.sleepCount(), 24);
}

// The unmount answers false without reaching the disk arbitration: no call is recorded and the
// card still has its mount path afterwards.
TEST_F(FuncClassVolumesTest, UnmountAsksNothing) {
    EXPECT_FALSE(Func_Class::UnmountWithBSDPath(QStringLiteral("sdb1")));
    EXPECT_TRUE(card->arb().calls().empty());
    EXPECT_FALSE(Func_Class::volumeNameWithBSDPath(QStringLiteral("sdb1")).isNull());
}

TEST(FuncClassVolumesNoMachine, EveryQueryFailsWithItsSessionMessage) {
    // The previous machine is kept and put back before the log is compared. The checks in between
    // are EXPECTs, which do not return early, so a failing one cannot leave later tests without a
    // machine.
    platform::Machine* previous = platform::setMachine(nullptr);
    LogCapture log;
    EXPECT_TRUE(Func_Class::volumeNameWithBSDPath(QStringLiteral("sdb1")).isNull());
    EXPECT_EQ(Func_Class::filesystemWithBSDPath(QStringLiteral("sdb1")), QStringLiteral("-"));
    EXPECT_EQ(Func_Class::filesystemWithURL(QUrl::fromLocalFile(QStringLiteral("/"))), QStringLiteral("-"));
    EXPECT_EQ(Func_Class::isPartitionTableVolume(QStringLiteral("sdb1")), -1);
    EXPECT_FALSE(Func_Class::IsMountingVolumeAtPath(QStringLiteral("sdb1")));
    platform::setMachine(previous);
    // Five queries give four lines, because the two file system queries share one message and the
    // second repeats the same state.
    EXPECT_EQ(log.lines, (QStringList{
                             QStringLiteral("volumeNameWithBSDPath : DASessionCreate() error"),
                             QStringLiteral("DASessionCreate failed"),
                             QStringLiteral("isPartitionTableVolume : DASessionCreate() error"),
                             QStringLiteral("IsMountingVolumeAtPath : DASessionCreate() error"),
                         }));
}

TEST(FuncClassFreeSize, AsDfReportsIt) {
    platformtest::TempDir tmp;
    // df prints a header and then the available bytes in units of one; tail keeps the number, and
    // stod skips the blanks before it.
    const auto df = testsupport::runShell("df --output=avail -B1 " + testsupport::shellQuote(tmp.path()) + " | tail -1");
    ASSERT_EQ(df.status, 0);
    const double expected = std::stod(df.output);
    const double actual = static_cast<double>(Func_Class::freeSizeWithVolumeName(QString::fromStdString(tmp.path())));
    EXPECT_NEAR(actual, expected, 64.0 * 1024 * 1024);  // other writers on the disk meanwhile
    EXPECT_GT(actual, 0);
    // A missing folder and a null name both give 0, so a caller cannot tell them from a full disk.
    EXPECT_EQ(Func_Class::freeSizeWithVolumeName(QString::fromStdString(tmp.path() + "/none")), 0u);
    EXPECT_EQ(Func_Class::freeSizeWithVolumeName(QString()), 0u);
}

} // namespace

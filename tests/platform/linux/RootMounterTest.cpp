// Disk arbitration without udisks2 (RootMounter): descriptions from a sysfs tree, libblkid and
// a mount table built in a temporary folder; mount(2) and umount2(2) on real loop devices as
// root. The kernel running the tests may lack the product's file systems (vfat, exfat, udf), so
// the mount tests widen the mounted types to ext4, which every kernel here has, and skip
// without mkfs.ext4 or an ext4 driver.
#include "platform/linux/RootMounter.h"

#include "platform/support/LoopDeviceSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using looptest::LoopDevice;
using looptest::quote;
using looptest::run;
using looptest::tool;
using platform::DiskOp;
using platform::DiskRequest;
using platform::Dissenter;
using platform::linuxhost::LinuxPaths;
using platform::linuxhost::RootMounter;

constexpr std::uint64_t kMiB = 1ULL << 20;

// Parent folders are made as needed, so SetUp can write attributes in any order. The trailing
// newline matches what sysfs attributes end with, so a reader has to strip it. The stream is a
// temporary and closes at the end of its statement, leaving the file complete on return.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// Leaves the label unset; a rename test fills it in afterwards.
DiskRequest request(DiskOp op, const std::string& name, std::uint32_t options = 0,
                    std::vector<std::string> arguments = {}) {
    DiskRequest r;
    r.op = op;
    r.bsdName = name;
    r.options = options;
    r.arguments = std::move(arguments);
    return r;
}

// ---- descriptions --------------------------------------------------------------------------

// A card reader's disk "sdx" (an MBR with one FAT32 LBA entry) and its partition "sdx1" (a
// FAT volume), as sysfs lays them out, with image files as their nodes.
class RootMounterSysfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path sys = dir.file("sys");
        // As in real sysfs, the disk's folder lies deep below devices and its partition's folder
        // lies inside it, while class/block holds just symlinks to both. The disk a partition
        // belongs to is thus found from the resolved path, not from class/block.
        const fs::path disk = sys / "devices/pci0000:00/usb1/1-1/host6/target6:0:0/6:0:0:0/block/sdx";
        writeText(disk / "dev", "8:16");
        writeText(disk / "removable", "1");
        writeText(disk / "ro", "0");
        // sysfs counts sizes in 512-byte units whatever the logical block size: 64 MiB / 512 =
        // 131072 here, and 81920 for the 40 MiB partition.
        writeText(disk / "size", std::to_string(64 * kMiB / 512));
        writeText(disk / "queue/logical_block_size", "512");
        // SCSI identity strings are padded with blanks to 8 and 16 characters. The padding is kept
        // here so that the expected "Tavo" and "MOLA-KR42 Card" prove it is trimmed.
        writeText(disk / "device/vendor", "Tavo    ");
        writeText(disk / "device/model", "MOLA-KR42 Card  ");
        writeText(disk / "sdx1/dev", "8:17");
        // The partition number, which comes back as the "@1" that ends the partition's media path.
        // The partition gets no "removable" file, so that property can only come from the disk.
        writeText(disk / "sdx1/partition", "1");
        writeText(disk / "sdx1/ro", "0");
        writeText(disk / "sdx1/size", std::to_string(40 * kMiB / 512));
        fs::create_directories(sys / "class/block");
        fs::create_symlink(disk, sys / "class/block/sdx");
        fs::create_symlink(disk / "sdx1", sys / "class/block/sdx1");

        dev = dir.file("dev");
        fs::create_directories(dev);
        // The disk's MBR: partition 1, type 0x0C, at sector 2048.
        std::vector<char> mbr(512, 0);
        // The partition table starts at byte 446. In a 16-byte entry the type is byte 4, the first
        // sector bytes 8 to 11 and the sector count bytes 12 to 15, low byte first: 00 40 01 00
        // reads as 0x14000, or 81920 sectors.
        mbr[446 + 4] = 0x0C;
        mbr[446 + 9] = 0x08;                  // first sector 2048, little-endian
        mbr[446 + 13] = 0x40;                 // 0x14000 sectors (40 MiB)
        mbr[446 + 14] = 0x01;
        // The boot signature 55 AA; a sector without it is not taken for an MBR, and the disk
        // would have no partition scheme to report.
        mbr[510] = 0x55;
        mbr[511] = static_cast<char>(0xAA);
        {
            // The inner scope closes the stream, so the 512 bytes are in the file before
            // resize_file extends it with zeros to the full size.
            std::ofstream image(dev + "/sdx", std::ios::binary);
            image.write(mbr.data(), static_cast<std::streamsize>(mbr.size()));
        }
        fs::resize_file(dev + "/sdx", 64 * kMiB);
        // The partition's node is an image of its own, not a window into the disk's image. Both
        // nodes are regular files without device numbers, so 8:16 and 8:17 exist only in the sysfs
        // tree.
        std::ofstream(dev + "/sdx1").close();
        fs::resize_file(dev + "/sdx1", 40 * kMiB);

        paths.sysfs = sys.string();
        paths.devRoot = dev;
        paths.mountinfo = dir.file("mountinfo");
        paths.mountRoot = dir.file("media");
        // The table names the source /dev/sdx1, which is not the node's path below devRoot, so
        // only 8:17 links the mount to the partition. Mountinfo writes a space in a path as the
        // octal escape \040.
        std::ofstream(paths.mountinfo)
            << "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
            << "97 22 8:17 / /media/CARD\\040ONE rw,nosuid,nodev - vfat /dev/sdx1 rw,fmask=0022\n";
    }

    platformtest::TempDir dir;
    std::string dev;
    LinuxPaths paths;
};

TEST_F(RootMounterSysfsTest, DescribesDisksFromSysfsLibblkidAndTheMountTable) {
    if (tool("mkfs.vfat").empty()) GTEST_SKIP() << "mkfs.vfat (dosfstools) is missing";
    const auto made = run(tool("mkfs.vfat") + " -F 32 -n CARDVOL " + quote(dev + "/sdx1"));
    ASSERT_EQ(made.rc, 0) << made.output;
    RootMounter mounter(paths);

    // The comparison depends on order: the disk comes before its partition.
    EXPECT_EQ(mounter.presentDisks(), (std::vector<std::string>{"sdx", "sdx1"}));
    // A leading "/dev/" is accepted as part of the name, yet the answer lies below the configured
    // devRoot.
    EXPECT_EQ(mounter.nodePath("/dev/sdx1"), dev + "/sdx1");

    const auto disk = mounter.describe("sdx");
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->mediaKind, "IOMedia");
    EXPECT_EQ(disk->mediaWhole, true);
    EXPECT_EQ(disk->mediaRemovable, true);
    // No attribute in the tree speaks of ejecting; the disk is expected to be ejectable with
    // nothing but "removable" set to 1.
    EXPECT_EQ(disk->mediaEjectable, true);
    EXPECT_EQ(disk->mediaWritable, true);
    EXPECT_EQ(disk->mediaSize, static_cast<std::int64_t>(64 * kMiB));
    EXPECT_EQ(disk->mediaBlockSize, 512);
    EXPECT_EQ(disk->deviceVendor, "Tavo");
    EXPECT_EQ(disk->deviceModel, "MOLA-KR42 Card");
    EXPECT_EQ(disk->mediaName, "Tavo MOLA-KR42 Card Media");
    EXPECT_EQ(disk->mediaContent, "FDisk_partition_scheme");
    EXPECT_EQ(disk->mediaPath, "IOService:/IOBlockStorageServices@sdx/Tavo MOLA-KR42 Card Media") << "its tree entry";
    EXPECT_FALSE(disk->volumeKind) << "a partitioned disk carries no volume itself";

    const auto volume = mounter.describe("/dev/sdx1");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->mediaWhole, false);
    EXPECT_EQ(volume->mediaRemovable, true) << "a partition inherits its disk's";
    EXPECT_EQ(volume->mediaSize, static_cast<std::int64_t>(40 * kMiB));
    EXPECT_EQ(volume->mediaName, "sdx1");
    // The partition's path is the disk's path extended by the scheme, the partition's name and its
    // number.
    EXPECT_EQ(volume->mediaPath,
              "IOService:/IOBlockStorageServices@sdx/Tavo MOLA-KR42 Card Media/FDisk_partition_scheme/sdx1@1");
    // libblkid calls this file system vfat; the description uses the name "msdos" instead. Other
    // types keep their name, as ext4 does in the loop tests.
    EXPECT_EQ(volume->volumeKind, "msdos");
    EXPECT_EQ(volume->volumeName, "CARDVOL");
    EXPECT_EQ(volume->volumePath, "/media/CARD ONE") << "by device number, escapes undone";
}

TEST_F(RootMounterSysfsTest, UnknownNodesAreNoDisks) {
    RootMounter mounter(paths);
    // Some of these would reach something real if simply joined to a path: ".." is a folder,
    // "sdx/../sdx" follows the symlink and comes back to the disk, and "class" exists at the root
    // of the tree. "" and "/dev/" leave no name at all.
    for (const char* name : {"sdz", "", "..", "sdx/../sdx", "/dev/", "class"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(mounter.describe(name));
        EXPECT_FALSE(mounter.nodePath(name));
    }
    // Rename is in the list on purpose: an unknown disk is reported as not found before the
    // operation is judged unsupported, which is the answer for a disk that exists.
    for (DiskOp op : {DiskOp::Mount, DiskOp::Unmount, DiskOp::Eject, DiskOp::Rename}) {
        const auto d = mounter.perform(request(op, "sdz"));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->status, platform::kDiskStatusNotFound);
    }
}

TEST_F(RootMounterSysfsTest, RenameIsLeftToUdisks) {
    RootMounter mounter(paths);
    DiskRequest r = request(DiskOp::Rename, "sdx1");
    r.label = "NEW";
    const auto d = mounter.perform(r);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, platform::kDiskStatusUnsupported);
    EXPECT_NE(d->text.value_or("").find("udisks2"), std::string::npos);
}

// ---- mount(2) and umount2(2) on loop devices -----------------------------------------------

class RootMounterLoopTest : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, but TearDown still runs, so it must cope with
    // loop and ext4 being null.
    void SetUp() override {
        if (tool("mkfs.ext4").empty()) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is missing";
        if (!looptest::kernelMounts("ext4")) GTEST_SKIP() << "this kernel cannot mount ext4";
        loop = std::make_unique<LoopDevice>(dir.file("disk.img"), 96 * kMiB);
        if (!loop->attached()) GTEST_SKIP() << loop->skipReason();
        // None of these three nested folders exists yet; the mounter has to create them, and the
        // first test checks the modes they get.
        paths.mountRoot = dir.file("run/media/orlune");
        ext4 = std::make_unique<RootMounter>(paths, std::vector<std::string>{"ext4"});
    }
    void TearDown() override {
        // The mounter goes first because it answers submitted requests from another thread and
        // works on the device that loop detaches.
        ext4.reset();
        loop.reset();
    }

    // Two partitions of 32 MiB; their nodes.
    void partition() {
        // The first partition takes sectors 2048 to 67583 (65536 * 512 = 32 MiB). The second gives
        // no start and follows it, ending at about 65 MiB of the 96 MiB image. sfdisk is told to
        // leave the kernel alone, since partx announces the partitions next.
        const auto made = run("printf 'label: dos\\nstart=2048, size=65536\\nsize=65536\\n' | " + tool("sfdisk") +
                              " --no-reread --no-tell-kernel " + quote(loop->node()));
        // A failed ASSERT in this helper ends only the helper; the test that called it goes on.
        ASSERT_EQ(made.rc, 0) << made.output;
        // partx reads the table itself and adds the partitions one by one, so this also works on a
        // kernel without an MBR parser.
        const auto added = run(tool("partx") + " -a " + quote(loop->node()));
        // Success is judged by the second partition having a device number, not by the exit status
        // of partx.
        ASSERT_FALSE(looptest::deviceNumber(loop->partition(2)).empty()) << added.output;
    }
    // -F makes mkfs.ext4 go ahead without asking, even on a whole disk. An empty label omits -L,
    // which gives a volume with no name.
    static void makeExt4(const std::string& node, const std::string& label) {
        const auto made = run(tool("mkfs.ext4") + " -q -F" + (label.empty() ? "" : " -L " + quote(label)) + " " +
                              quote(node));
        ASSERT_EQ(made.rc, 0) << made.output;
    }
    // Looks mounts up by device number without asking the mounter, so its claims are checked
    // against an independent source.
    static std::vector<std::string> mountsOf(const std::string& node) {
        return looptest::mountPointsOf(looptest::deviceNumber(node));
    }
    // For a folder that is no mount point, statvfs answers for the file system around it, so a
    // test should first make sure that the volume is mounted there.
    static unsigned long flagsOf(const std::string& point) {
        struct statvfs st {};
        EXPECT_EQ(::statvfs(point.c_str(), &st), 0) << point;
        return st.f_flag;
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits. lstat does
    // not follow a symlink put in the folder's place.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    platformtest::TempDir dir;
    std::unique_ptr<LoopDevice> loop;
    LinuxPaths paths;
    std::unique_ptr<RootMounter> ext4;
};

TEST_F(RootMounterLoopTest, MountsBelowItsOwnFolderAndUnmounts) {
    // The slash cannot be part of a folder name, so the folder becomes CARD_1, while the
    // description further down still reports the label as CARD/1.
    makeExt4(loop->node(), "CARD/1");
    const std::string name = loop->name();
    const std::string point = paths.mountRoot + "/CARD_1";

    // perform returns a dissenter only on refusal, so a false result means success. Requests take
    // the node's path, as here, or the bare name, as below.
    EXPECT_FALSE(ext4->perform(request(DiskOp::Mount, loop->node())));
    EXPECT_EQ(mountsOf(loop->node()), std::vector<std::string>{point}) << "named after the label";
    // Only the mount root itself is closed to other users; the parent created on the way to it
    // stays open for passage.
    EXPECT_EQ(modeOf(paths.mountRoot), 0700u);
    EXPECT_EQ(modeOf(dir.file("run/media")), 0755u);
    // nosuid and nodev are set although the request named no options.
    const unsigned long flags = flagsOf(point);
    EXPECT_TRUE(flags & ST_NOSUID);
    EXPECT_TRUE(flags & ST_NODEV);
    EXPECT_FALSE(flags & ST_RDONLY);
    const auto described = ext4->describe(name);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->volumePath, point);
    EXPECT_EQ(described->volumeKind, "ext4");
    EXPECT_EQ(described->volumeName, "CARD/1");

    EXPECT_FALSE(ext4->perform(request(DiskOp::Mount, name))) << "mounted already counts as done";
    EXPECT_EQ(mountsOf(loop->node()).size(), 1u);

    EXPECT_FALSE(ext4->perform(request(DiskOp::Unmount, name)));
    EXPECT_TRUE(mountsOf(loop->node()).empty());
    EXPECT_FALSE(fs::exists(point)) << "its own mount point goes with the volume";
    EXPECT_FALSE(ext4->describe(name)->volumePath);
    // Unlike a repeated mount, a repeated unmount is refused, with a status that callers can tell
    // from a real failure.
    const auto again = ext4->perform(request(DiskOp::Unmount, name));
    EXPECT_TRUE(platform::isNotMountedDissenter(again));

    // Arguments: flags, refused flags, and options for the file system.
    EXPECT_FALSE(ext4->perform(request(DiskOp::Mount, name, 0, {"ro", "noexec"})));
    // Fatal, because without the mount flagsOf would report the flags of the file system below.
    ASSERT_EQ(mountsOf(loop->node()).size(), 1u);
    EXPECT_TRUE(flagsOf(point) & ST_RDONLY);
    EXPECT_TRUE(flagsOf(point) & ST_NOEXEC);
    // Force also works on an idle volume. It has to be unmounted here, or the mounts below might
    // count as already done instead of being refused.
    EXPECT_FALSE(ext4->perform(request(DiskOp::Unmount, name, platform::kDiskUnmountOptionForce)));
    // These would lift the nosuid and nodev that a mount gets by default, so they are rejected as
    // bad arguments.
    for (const char* refused : {"suid", "dev"}) {
        const auto d = ext4->perform(request(DiskOp::Mount, name, 0, {refused}));
        ASSERT_TRUE(d) << refused;
        EXPECT_EQ(d->status, platform::kDiskStatusBadArgument);
    }
    // A word that is no known flag is handed to the file system as its own option, and ext4 fails
    // the mount. The message must name the node.
    const auto bad = ext4->perform(request(DiskOp::Mount, name, 0, {"no_such_option"}));
    ASSERT_TRUE(bad) << "the file system refuses what it does not know";
    EXPECT_NE(bad->text.value_or("").find(loop->node()), std::string::npos) << bad->text.value_or("");
    EXPECT_TRUE(mountsOf(loop->node()).empty());
    EXPECT_FALSE(fs::exists(point)) << "no mount point left behind by a failed mount";
}

// A volume the kernel refuses to mount for writing (here a device set read-only, as a UDF
// revision the kernel only reads is refused) is mounted read-only instead, unless the caller
// asked for "rw" itself.
TEST_F(RootMounterLoopTest, AVolumeTheKernelWillNotWriteIsMountedReadOnly) {
    if (tool("blockdev").empty()) GTEST_SKIP() << "blockdev (util-linux) is missing";
    // The file system has to be made before the device is set read-only, since mkfs writes to it.
    makeExt4(loop->node(), "RO");
    const auto setro = run(tool("blockdev") + " --setro " + quote(loop->node()));
    ASSERT_EQ(setro.rc, 0) << setro.output;
    const std::string point = paths.mountRoot + "/RO";

    const auto d = ext4->perform(request(DiskOp::Mount, loop->name()));
    // The streamed text is evaluated only when the check fails, and then d holds a value, so the
    // dereference is valid.
    EXPECT_FALSE(d) << d->text.value_or("");
    ASSERT_EQ(mountsOf(loop->node()), std::vector<std::string>{point});
    EXPECT_TRUE(flagsOf(point) & ST_RDONLY);
    EXPECT_TRUE(flagsOf(point) & ST_NOSUID) << "the other flags stay";
    const auto described = ext4->describe(loop->name());
    ASSERT_TRUE(described);
    EXPECT_EQ(described->volumePath, point);
    // The volume must be gone before "rw" is tried, or that request could be met by the read-only
    // mount still in place.
    EXPECT_FALSE(ext4->perform(request(DiskOp::Unmount, loop->name())));

    const auto asked = ext4->perform(request(DiskOp::Mount, loop->name(), 0, {"rw"}));
    ASSERT_TRUE(asked) << "rw asked for: no fallback";
    EXPECT_EQ(asked->status, platform::kDiskStatusNotPermitted) << asked->text.value_or("");
    EXPECT_TRUE(mountsOf(loop->node()).empty());
    EXPECT_FALSE(fs::exists(point));
    (void)run(tool("blockdev") + " --setrw " + quote(loop->node()));
}

TEST_F(RootMounterLoopTest, RefusesWhatItDoesNotMount) {
    RootMounter products(paths);  // vfat, exfat, udf only
    // The image is still blank here. This refusal and the next share one status, so the text has
    // to tell "no file system" from a type that is not mounted.
    auto d = products.perform(request(DiskOp::Mount, loop->name()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, platform::kDiskStatusUnsupported);
    EXPECT_NE(d->text.value_or("").find("no file system"), std::string::npos) << d->text.value_or("");

    makeExt4(loop->node(), "");
    d = products.perform(request(DiskOp::Mount, loop->name()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, platform::kDiskStatusUnsupported);
    EXPECT_NE(d->text.value_or("").find("ext4"), std::string::npos) << d->text.value_or("");
    EXPECT_TRUE(mountsOf(loop->node()).empty());
    // An unlabelled volume would be mounted in a folder named after the device, so this is where a
    // leftover would show.
    EXPECT_FALSE(fs::exists(paths.mountRoot + "/" + loop->name()));
}

TEST_F(RootMounterLoopTest, MountPointNamesStepAroundFoldersInUse) {
    partition();
    makeExt4(loop->partition(1), "VOL");
    makeExt4(loop->partition(2), "");
    fs::create_directories(paths.mountRoot + "/VOL");
    writeText(paths.mountRoot + "/VOL/kept", "a file someone left");
    fs::create_directories(paths.mountRoot + "/VOL 1");  // an empty leftover: taken again

    // The label asks for "VOL", which holds a file, so the next candidate "VOL 1" is used; being
    // empty, it can be taken over.
    EXPECT_FALSE(ext4->perform(request(DiskOp::Mount, loop->name() + "p1")));
    EXPECT_EQ(mountsOf(loop->partition(1)), std::vector<std::string>{paths.mountRoot + "/VOL 1"});
    EXPECT_FALSE(ext4->perform(request(DiskOp::Mount, loop->name() + "p2")));
    EXPECT_EQ(mountsOf(loop->partition(2)), std::vector<std::string>{paths.mountRoot + "/" + loop->name() + "p2"})
        << "no label: the node's name";
    EXPECT_TRUE(fs::exists(paths.mountRoot + "/VOL/kept"));
}

TEST_F(RootMounterLoopTest, BusyVolumeStaysMountedUntilReleased) {
    makeExt4(loop->node(), "BUSY");
    ASSERT_FALSE(ext4->perform(request(DiskOp::Mount, loop->name())));
    // at(0) throws if nothing is mounted, which fails the test instead of reading past an empty
    // list.
    const std::string point = mountsOf(loop->node()).at(0);
    // An open file on the volume makes umount2 fail with EBUSY for as long as the descriptor
    // lives.
    const int fd = ::open((point + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Force does not override an open file either. The mount must still be listed after each try,
    // which rules out a lazy detach that hides the volume while it is in use.
    for (std::uint32_t options : {0u, platform::kDiskUnmountOptionForce}) {
        const auto d = ext4->perform(request(DiskOp::Unmount, loop->name(), options));
        ASSERT_TRUE(d) << options;
        EXPECT_EQ(d->status, platform::kDiskStatusBusy);
        EXPECT_EQ(mountsOf(loop->node()), std::vector<std::string>{point});
    }
    ::close(fd);
    EXPECT_FALSE(ext4->perform(request(DiskOp::Unmount, loop->name())));
    EXPECT_TRUE(mountsOf(loop->node()).empty());
}

TEST_F(RootMounterLoopTest, WholeDiskRequestsCoverEveryVolume) {
    partition();
    makeExt4(loop->partition(1), "ONE");
    makeExt4(loop->partition(2), "TWO");
    const std::string p1 = loop->name() + "p1";

    // The request names partition 1, but the whole option extends it to the disk and so to
    // partition 2. The disk's own node holds no volume and stays unmounted.
    EXPECT_FALSE(ext4->perform(request(DiskOp::Mount, p1, platform::kDiskMountOptionWhole)));
    EXPECT_EQ(mountsOf(loop->partition(1)).size(), 1u);
    EXPECT_EQ(mountsOf(loop->partition(2)).size(), 1u);
    EXPECT_TRUE(mountsOf(loop->node()).empty());

    auto d = ext4->perform(request(DiskOp::Eject, p1));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, platform::kDiskStatusBusy) << "never ejected under a mounted volume";

    EXPECT_FALSE(ext4->perform(request(DiskOp::Unmount, loop->name(), platform::kDiskUnmountOptionWhole)));
    EXPECT_TRUE(mountsOf(loop->partition(1)).empty());
    EXPECT_TRUE(mountsOf(loop->partition(2)).empty());
    // A whole-disk unmount that finds nothing mounted is refused just like one for a single
    // volume.
    EXPECT_TRUE(platform::isNotMountedDissenter(
        ext4->perform(request(DiskOp::Unmount, p1, platform::kDiskUnmountOptionWhole))));

    // The same request was busy while volumes were mounted; with none left it gets past that check
    // and fails only for want of a drive.
    d = ext4->perform(request(DiskOp::Eject, loop->name()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, platform::kDiskStatusUnsupported) << "a loop device has no drive to eject";
}

TEST_F(RootMounterLoopTest, SubmittedRequestsAreAnsweredOnceFromItsThread) {
    makeExt4(loop->node(), "ASYNC");
    std::promise<std::optional<Dissenter>> mounted;
    std::atomic<int> answers{0};
    std::thread::id answeredOn;
    ext4->submit(request(DiskOp::Mount, loop->name()), [&](std::optional<Dissenter> d) {
        // Written before set_value and read after get() has returned, so the promise orders the
        // two threads and a plain variable is enough. The counter is atomic because it is changed
        // outside the test's thread.
        answeredOn = std::this_thread::get_id();
        ++answers;
        mounted.set_value(std::move(d));
    });
    auto result = mounted.get_future();
    // The time limit turns an answer that never comes into a failure instead of a hang.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_NE(answeredOn, std::this_thread::get_id());
    // A promise can be set only once, so the second request needs its own.
    std::promise<std::optional<Dissenter>> unmounted;
    ext4->submit(request(DiskOp::Unmount, loop->name()), [&](std::optional<Dissenter> d) {
        ++answers;
        unmounted.set_value(std::move(d));
    });
    auto second = unmounted.get_future();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(second.get());
    // One answer for each of the two requests; a repeated answer would raise the count.
    EXPECT_EQ(answers, 2);
}

} // namespace

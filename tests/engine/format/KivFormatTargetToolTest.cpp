// What kivformat refuses to format, tried as a careless user would: each target is refused with
// the sentence that names what it is or holds, and not one of its bytes changes; what the tool
// itself wrote before is formatted again without --force. The loop-device cases skip, saying
// why, without root or losetup. Loop devices are also asked for their backing files, and a
// partition's whole disk is checked too.
#include "engine/support/FatImageSupport.h"
#include "engine/support/KivFormatToolSupport.h"
#include "platform/support/LoopDeviceSupport.h"

#include <gtest/gtest.h>

#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fattest::quote;
using tooltest::digest;
using tooltest::kivformat;

constexpr std::uint64_t kMiB = 1ull << 20;

// A loop device over an image of its own, made read-only when asked; its mount undone and the
// device detached with the object.
class Loop {
public:
    Loop(const std::string& image, std::uint64_t bytes, bool readOnly) : m_device(image, bytes) {
        if (m_device.attached() && readOnly)
            m_setReadOnly = looptest::run(looptest::tool("blockdev") + " --setro " + quote(m_device.node())).rc == 0;
    }
    ~Loop() {
        if (!m_mountPoint.empty()) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        if (!m_stacked.empty()) (void)looptest::run(looptest::tool("losetup") + " -d " + quote(m_stacked));
        // The flag outlives the attachment: the next user of the device would find it read-only.
        if (m_setReadOnly) (void)looptest::run(looptest::tool("blockdev") + " --setrw " + quote(m_device.node()));
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    std::optional<std::string> skipReason(bool readOnly) const {
        if (!m_device.attached()) return m_device.skipReason();
        if (readOnly && !m_setReadOnly) return std::string("blockdev --setro failed");
        return std::nullopt;
    }
    const std::string& node() const { return m_device.node(); }
    const std::string& image() const { return m_device.image(); }
    // ext4 on the device, mounted read-only (its bytes stay as they are) at point.
    void mountExt4(const std::string& point) {
        const auto made = looptest::run(looptest::tool("mkfs.ext4") + " -q -F " + quote(node()));
        ASSERT_EQ(made.rc, 0) << made.output;
        std::filesystem::create_directories(point);
        ASSERT_EQ(::mount(node().c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr), 0) << std::strerror(errno);
        m_mountPoint = point;
    }
    // A second loop device over this one, with ext4 on it mounted read-only at point.
    void stackMountedExt4(const std::string& point) {
        const auto attached = looptest::run(looptest::tool("losetup") + " --find --show " + quote(node()));
        ASSERT_EQ(attached.rc, 0) << attached.output;
        m_stacked = attached.output.substr(0, attached.output.find('\n'));
        const auto made = looptest::run(looptest::tool("mkfs.ext4") + " -q -F " + quote(m_stacked));
        ASSERT_EQ(made.rc, 0) << made.output;
        std::filesystem::create_directories(point);
        ASSERT_EQ(::mount(m_stacked.c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr), 0) << std::strerror(errno);
        m_mountPoint = point;
    }
    const std::string& stacked() const { return m_stacked; }

private:
    looptest::LoopDevice m_device;
    bool m_setReadOnly = false;
    std::string m_mountPoint;
    std::string m_stacked;  // the loop device over this one
};

// How a refused target is made.
enum class Make {
    Loop,          // a loop device (512-byte sectors) over an image of nonzero bytes
    MountedLoop,   // the same with ext4 on it, mounted read-only
    StackedLoop,   // a loop device over it holding ext4, mounted read-only
    LinkToLoop,    // a symbolic link to a loop device
    ReadOnlyLoop,  // a loop device set read-only
    BackingFile,   // the image file of an attached loop device
    NewlineBackingFile,  // the same, with a line break in its name
    Ext4Image,     // an image file holding ext4
    OtherData,     // a file of text
    LinkOut,       // a symbolic link to a file in another folder
    Fifo,
};

struct Refusal {
    const char* name;
    Make make;
    const char* arguments;  // TARGET stands for the target
    const char* sentence;   // the refusal names this
};

const Refusal kRefusals[] = {
    {"a loop device that is not the maker's", Make::Loop, "disk TARGET --backend=linux --fs fat32",
     "is not the maker's card or drive: --force formats it anyway"},
    {"a mounted loop device, even with --force", Make::MountedLoop, "disk TARGET --backend=linux --fs fat32 --force",
     "is mounted on "},
    {"a read-only device", Make::ReadOnlyLoop, "disk TARGET --backend=linux --fs fat32 --force",
     "is read-only: the device refuses writes"},
    {"4096-byte sectors asked of a 512-byte device", Make::Loop,
     "disk TARGET --backend=linux --fs exfat --sector-size 4096 --force",
     "has sectors of 512 bytes: a volume of 4096-byte sectors on it could not be read"},
    {"the backing file of an attached loop device", Make::BackingFile, "disk TARGET --fs fat32 --force",
     "is the backing file of the loop device "},
    {"a backing file whose name holds a line break", Make::NewlineBackingFile, "disk TARGET --fs fat32 --force",
     "is the backing file of the loop device "},
    {"a device another mounted loop device stacks on, even with --force", Make::StackedLoop,
     "disk TARGET --backend=linux --fs fat32 --force", "is in use by /dev/loop"},
    {"a symbolic link to a device", Make::LinkToLoop, "disk TARGET --backend=linux --fs fat32 --force",
     "is a symbolic link to /dev/loop"},
    {"an ext4 image", Make::Ext4Image, "disk TARGET --fs fat32", "holds a volume of type ext4: --force formats it anyway"},
    {"a file of other data", Make::OtherData, "udf TARGET --size 3G", "holds data that is no volume this tool writes"},
    {"a symbolic link to a file in another folder", Make::LinkOut, "exfat TARGET --size 64M --force",
     "is a symbolic link to "},
    {"a FIFO", Make::Fifo, "fat32 TARGET --size 64M --backend=linux --force",
     "is a FIFO, not an image file or a block device"},
};

TEST(KivFormatTargetToolTest, TargetsTheUserDidNotMeanAreRefusedUntouched) {
    const bool haveExt4 = !looptest::tool("mkfs.ext4").empty();
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.name);
        devtest::TempDir dir;
        devtest::TempDir elsewhere;
        // A name with a line break once read the backing file as two lines.
        const std::string image = dir / (c.make == Make::NewlineBackingFile ? "target\nline.img" : "target.img");
        std::string target = image;  // what the command names
        std::string watched = image;  // whose bytes must not change
        std::unique_ptr<Loop> loop;
        std::string skip;
        const bool onLoop = c.make == Make::Loop || c.make == Make::MountedLoop || c.make == Make::ReadOnlyLoop ||
                            c.make == Make::BackingFile || c.make == Make::NewlineBackingFile ||
                            c.make == Make::StackedLoop || c.make == Make::LinkToLoop;
        const bool onExt4 = c.make == Make::MountedLoop || c.make == Make::Ext4Image || c.make == Make::StackedLoop;
        const bool mounts = c.make == Make::MountedLoop || c.make == Make::StackedLoop;
        if (onExt4 && !haveExt4) skip = "mkfs.ext4 is missing";
        if (mounts && !looptest::kernelMounts("ext4")) skip = "this kernel cannot mount ext4";
        if (skip.empty() && onLoop) {
            loop = std::make_unique<Loop>(image, 64 * kMiB, c.make == Make::ReadOnlyLoop);
            if (auto why = loop->skipReason(c.make == Make::ReadOnlyLoop)) skip = *why;
        }
        if (!skip.empty()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << skip << "\n";
            continue;
        }
        switch (c.make) {
        case Make::Loop:
        case Make::ReadOnlyLoop:
            fattest::SparseImage::patch(image, 0, std::vector<std::uint8_t>(512, 0x5A));
            target = loop->node();
            break;
        case Make::MountedLoop:
            loop->mountExt4(dir / "mnt");
            target = loop->node();
            break;
        case Make::StackedLoop:
            loop->stackMountedExt4(dir / "mnt");
            target = loop->node();
            break;
        case Make::LinkToLoop:
            target = dir / "link";
            ASSERT_EQ(::symlink(loop->node().c_str(), target.c_str()), 0);
            break;
        case Make::BackingFile:
        case Make::NewlineBackingFile: break;
        case Make::Ext4Image: {
            fattest::SparseImage made(dir / "made.img", 64 * kMiB);
            ASSERT_EQ(::link(made.path().c_str(), image.c_str()), 0);
            const auto r = fattest::run(looptest::tool("mkfs.ext4") + " -q -F " + quote(image));
            ASSERT_EQ(r.rc, 0) << r.output;
            break;
        }
        case Make::OtherData: std::ofstream(image) << "notes that are no volume\n"; break;
        case Make::LinkOut:
            watched = elsewhere / "elsewhere.img";
            std::ofstream(watched) << "";
            ASSERT_EQ(::symlink(watched.c_str(), image.c_str()), 0);
            break;
        case Make::Fifo: ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0); break;
        }
        if (::testing::Test::HasFatalFailure()) return;

        std::string arguments = c.arguments;
        arguments.replace(arguments.find("TARGET"), 6, quote(target));
        const std::string before = digest(watched);
        // A FIFO opened for reading would block the tool: the time limit tells.
        const fattest::ToolResult r = fattest::run("timeout 20 " + kivformat(arguments));
        EXPECT_EQ(r.rc, 2) << r.output;
        EXPECT_NE(r.output.find(c.sentence), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("code="), std::string::npos) << "the engine ran: " << r.output;
        EXPECT_EQ(digest(watched), before) << "the target changed";
    }
}

// Images this tool wrote are its own: formatted again (as another file system, too) without
// --force.
TEST(KivFormatTargetToolTest, WhatTheToolWroteIsFormattedAgainWithoutForce) {
    if (fattest::tool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
    devtest::TempDir dir;
    const std::string image = quote(dir / "again.img");
    struct Case {
        std::string first;
        std::string second;
    };
    const Case cases[] = {
        {"disk " + image + " --fs fat32 --size 64M", "disk " + image + " --fs exfat"},
        {"exfat " + image + " --size 64M --label ONE", "fat32 " + image + " --size 64M"},
        {"fat32 " + image + " --size 1G --sector-size 4096 --first-lba 256", "fat32 " + image + " --size 1G"},
        {"udf " + image + " --size 3G", "udf " + image + " --size 3G --label AGAIN"},
        {"disk " + image + " --fs fat32 --size 72M", "volume " + image + " --label VOLUME"},
        {"hfsplus " + image + " --size 64M --label ONE", "exfat " + image + " --size 64M --volume"},
        {"exfat " + image + " --size 3T --volume", "hfsplus " + image + " --size 3T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        ::unlink((dir / "again.img").c_str());
        const fattest::ToolResult first = fattest::run(kivformat(c.first));
        ASSERT_EQ(first.rc, 0) << first.output;
        const fattest::ToolResult second = fattest::run(kivformat(c.second));
        EXPECT_EQ(second.rc, 0) << second.output;
    }
}

// Above 2 TiB: a whole disk's exFAT (MBR) is refused with its reason and nothing written; the
// volume alone is exFAT or Mac OS Extended, judged by fsck.exfat, blkid and 7zz.
TEST(KivFormatTargetToolTest, VolumesAboveTwoTiB) {
    for (const char* t : {"fsck.exfat", "blkid", "7zz"})
        if (fattest::tool(t).empty()) GTEST_SKIP() << t << " is missing";
    devtest::TempDir dir;
    const std::string path = dir / "big.img";
    const std::string image = quote(path);
    const fattest::ToolResult refused = fattest::run(kivformat("exfat " + image + " --size 3T --label BIG"));
    EXPECT_EQ(refused.rc, 1) << refused.output;
    EXPECT_NE(refused.output.find("more than 2^32 sectors"), std::string::npos) << refused.output;
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "refused before the image was made";

    ASSERT_EQ(fattest::run(kivformat("exfat " + image + " --size 3T --label BIG --volume")).rc, 0);
    const fattest::ToolResult fsck = fattest::run(fattest::tool("fsck.exfat") + " -n " + image);
    EXPECT_EQ(fsck.rc, 0) << fsck.output;
    const std::string blkid = fattest::tool("blkid") + " -p -o value -s ";
    EXPECT_EQ(fattest::run(blkid + "LABEL " + image).output, "BIG\n");

    ::unlink(path.c_str());
    ASSERT_EQ(fattest::run(kivformat("hfsplus " + image + " --size 3T --label 'Big Mac'")).rc, 0);
    EXPECT_EQ(fattest::run(blkid + "TYPE " + image).output, "hfsplus\n");
    EXPECT_EQ(fattest::run(blkid + "LABEL " + image).output, "Big Mac\n");
    const fattest::ToolResult list = fattest::run(fattest::tool("7zz") + " l " + image);
    EXPECT_NE(list.output.find("  Big Mac\n"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("0 files, 1 folders"), std::string::npos) << list.output;
}

// A device that is not the maker's is formatted with --force when nothing of it is mounted;
// where the kernel cannot mount the new volume, the format is still done (status 0) and the
// failed remount is a warning with its reason.
TEST(KivFormatTargetToolTest, ForcedDeviceIsFormattedAndAFailedRemountIsAWarning) {
    devtest::TempDir dir;
    looptest::LoopDevice loop(dir / "forced.img", 64 * kMiB);
    if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
    const fattest::ToolResult r =
        fattest::run(kivformat("disk " + loop.node() + " --backend=linux --fs fat32 --label FORCED --force"));
    ASSERT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("disk " + loop.node() + ": FAT32"), std::string::npos) << r.output;
    if (!looptest::kernelMounts("vfat")) {
        EXPECT_NE(r.output.find("warning: the format is complete, but the new volume was not mounted again:"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("cannot mount vfat"), std::string::npos) << r.output;
    }
}

} // namespace

// Loop devices that the names in sysfs no longer lead to, and a partition whose disk is in use:
// each is asked of the loop devices themselves (their backing file's device and inode), so
// that a relinked image, a loop device stacked through a node since removed, and a loop device
// over a partition's whole disk are all seen; nothing is written. Skipped, saying why, without
// loop devices or where the kernel cannot add partitions to one.
TEST(KivFormatTargetToolTest, LoopUsersAreAskedOfTheLoopDevices) {
    devtest::TempDir dir;
    // A loop device over a second one (its node named by path, removed once attached when
    // asked), detached with the object.
    struct Stacked {
        std::string node;
        ~Stacked() {
            if (!node.empty()) (void)looptest::run(looptest::tool("losetup") + " -d " + quote(node));
        }
        void attach(const std::string& backing) {
            const auto r = looptest::run(looptest::tool("losetup") + " --find --show " + quote(backing));
            ASSERT_EQ(r.rc, 0) << r.output;
            node = r.output.substr(0, r.output.find('\n'));
        }
    };
    {
        SCOPED_TRACE("a deleted and relinked backing file");
        looptest::LoopDevice loop(dir / "gone.img", 64 * kMiB);
        if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
        const std::string relinked = dir / "relinked.img";
        ASSERT_EQ(::link(loop.image().c_str(), relinked.c_str()), 0);
        ASSERT_EQ(::unlink(loop.image().c_str()), 0);  // sysfs names ".../gone.img (deleted)"
        const std::string before = digest(relinked);
        const auto r = fattest::run(kivformat("fat32 " + quote(relinked) + " --size 64M --force"));
        EXPECT_EQ(r.rc, 2) << r.output;
        EXPECT_NE(r.output.find("is the backing file of the loop device " + loop.node()), std::string::npos)
            << r.output;
        EXPECT_EQ(digest(relinked), before);
        ::unlink(relinked.c_str());
    }
    {
        SCOPED_TRACE("a loop device stacked through a removed node");
        looptest::LoopDevice loop(dir / "under.img", 64 * kMiB);
        ASSERT_TRUE(loop.attached()) << loop.skipReason();
        fattest::SparseImage::patch(loop.image(), 0, std::vector<std::uint8_t>(512, 0x5A));
        struct stat st{};
        ASSERT_EQ(::stat(loop.node().c_str(), &st), 0);
        const std::string alias = dir / "alias";
        ASSERT_EQ(::mknod(alias.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
        Stacked over;
        over.attach(alias);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(::unlink(alias.c_str()), 0);
        const std::string before = digest(loop.image());
        const auto r = fattest::run(kivformat("disk " + loop.node() + " --backend=linux --fs fat32 --force"));
        EXPECT_EQ(r.rc, 2) << r.output;
        EXPECT_NE(r.output.find("is in use by " + over.node + " (on " + loop.node() + ")"), std::string::npos)
            << r.output;
        EXPECT_EQ(digest(loop.image()), before);
    }
    {
        SCOPED_TRACE("a partition whose whole disk another loop device stacks on");
        looptest::LoopDevice loop(dir / "parted.img", 64 * kMiB);
        ASSERT_TRUE(loop.attached()) << loop.skipReason();
        // The partition is added as a partition table's reader would add it, which also works
        // where the kernel reads no table itself.
        const int fd = ::open(loop.node().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        blkpg_partition part{};
        part.start = 1 << 20;
        part.length = 32 << 20;
        part.pno = 1;
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_ADD_PARTITION;
        arg.datalen = static_cast<int>(sizeof part);
        arg.data = &part;
        const int added = ::ioctl(fd, BLKPG, &arg);
        const int err = errno;
        ::close(fd);
        if (added != 0) GTEST_SKIP() << "the kernel adds no partition to a loop device: " << std::strerror(err);
        for (int i = 0; i < 50 && ::access(loop.partition(1).c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(::access(loop.partition(1).c_str(), F_OK), 0) << "no node " << loop.partition(1);
        Stacked over;
        over.attach(loop.node());
        if (::testing::Test::HasFatalFailure()) return;
        const std::string before = digest(loop.image());
        const auto r = fattest::run(kivformat("volume " + loop.partition(1) + " --backend=linux --force"));
        EXPECT_EQ(r.rc, 2) << r.output;
        EXPECT_NE(r.output.find("is in use by " + over.node + " (on " + loop.node() + ")"), std::string::npos)
            << r.output;
        EXPECT_EQ(digest(loop.image()), before);
    }
}

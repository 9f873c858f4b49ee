/*
 * Checks the lookup of disks, partitions, sg nodes and mounts against a made-up sysfs tree, device
 * directory and mount table in a temporary directory, so the disks of the machine do not matter.
 * The fixture builds the tree and fills in the paths; a test then writes whatever device images or
 * mount table it needs before it queries a LinuxTopology made from those paths. Lookups by mount
 * point still use real device numbers, because the temporary directory lies on a real file system.
 * The last test leaves the fixture aside and runs on the default paths of the running system.
 */
#include "platform/Records.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace platform;
using namespace platform::linuxhost;
using platformtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates missing parent directories first, since opening a stream does not, and replaces any
// earlier content of the file.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

void writeBytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A sysfs tree laid out as the kernel lays it out: device directories under devices/, a
// partition inside its disk's directory, and class/block and dev/block symlinks to them.
class FakeSysfs {
public:
    explicit FakeSysfs(const std::string& root) : m_root(root) {}

    // Returns the disk's directory, which addPartition needs to nest the partition inside it. An
    // empty sg name makes a disk without a SCSI generic node.
    fs::path addDisk(const std::string& name, int major, int minor, const std::string& sg = {}) {
        const fs::path dir = m_root / "devices" / "platform" / ("host-" + name) / "block" / name;
        writeFile(dir / "dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        fs::create_directories(dir / "device");
        if (!sg.empty()) {
            // The sg name is entered twice: below the disk, where it ties the node to that disk,
            // and in the class directory, where it exists under its own name.
            fs::create_directories(dir / "device" / "scsi_generic" / sg);
            fs::create_directories(m_root / "class" / "scsi_generic" / sg);
        }
        link(dir, name, major, minor);
        return dir;
    }

    // The number is passed apart from the name because naming differs: partition 1 is sdb1 on one
    // disk and mmcblk0p1 on another. The "partition" file is what sets this directory apart from a
    // whole disk's.
    void addPartition(const fs::path& diskDir, const std::string& name, int number, int major, int minor) {
        const fs::path dir = diskDir / name;
        writeFile(dir / "dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        writeFile(dir / "partition", std::to_string(number) + "\n");
        link(dir, name, major, minor);
    }

    std::string path() const { return m_root.string(); }

private:
    // The targets are relative, so class/block/sdb points to
    // ../../devices/platform/host-sdb/block/sdb and the tree works under any root. The link
    // directories must exist before the links are made. Adding the same name or device number
    // twice throws, because the link is already there.
    void link(const fs::path& dir, const std::string& name, int major, int minor) {
        fs::create_directories(m_root / "class" / "block");
        fs::create_directories(m_root / "dev" / "block");
        fs::create_directory_symlink(fs::relative(dir, m_root / "class" / "block"), m_root / "class" / "block" / name);
        fs::create_directory_symlink(fs::relative(dir, m_root / "dev" / "block"),
                                     m_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)));
    }

    fs::path m_root;
};

// googletest constructs the fixture anew for each test, so a test may change the paths or add
// files without affecting the others.
class LinuxTopologyTest : public ::testing::Test {
protected:
    LinuxTopologyTest() : sysfs(tmp.file("sys")) {
        const auto sdb = sysfs.addDisk("sdb", 8, 16, "sg1");
        // Created out of order: the listing must follow the partition numbers.
        sysfs.addPartition(sdb, "sdb10", 10, 259, 9);
        sysfs.addPartition(sdb, "sdb2", 2, 8, 18);
        sysfs.addPartition(sdb, "sdb1", 1, 8, 17);
        // A disk with an sg node but no partitions, to keep the two lookups apart.
        sysfs.addDisk("sdc", 8, 32, "sg2");
        const auto mmc = sysfs.addDisk("mmcblk0", 179, 0);
        sysfs.addPartition(mmc, "mmcblk0p1", 1, 179, 1);
        const auto nvme = sysfs.addDisk("nvme0n1", 259, 0);
        sysfs.addPartition(nvme, "nvme0n1p1", 1, 259, 1);
        // The partitions have another major number than their disk, 259 against 7, so the disk
        // cannot be derived from a partition's device number. They are also added in reverse
        // order.
        const auto loop = sysfs.addDisk("loop0", 7, 0);
        sysfs.addPartition(loop, "loop0p2", 2, 259, 3);
        sysfs.addPartition(loop, "loop0p1", 1, 259, 2);
        paths.sysfs = sysfs.path();
        // Nothing is created at this path or at the mount table's path. The nodes are mere names
        // until a test writes a file there.
        paths.devRoot = tmp.file("dev");
        paths.mountinfo = tmp.file("mountinfo");
    }

    std::string dev(const std::string& name) const { return paths.devRoot + "/" + name; }

    // The order of these members matters: the tree's root is taken from the temporary directory,
    // which must therefore be constructed first.
    TempDir tmp;
    FakeSysfs sysfs;
    LinuxPaths paths;
};

} // namespace

TEST_F(LinuxTopologyTest, WholeDiskFirstPartitionAndSgNode) {
    LinuxTopology topo(paths);
    // A trailing digit does not make a partition: nvme0n1 is a whole disk, while nvme0n1p1 belongs
    // to it. A partition has no first partition of its own but shares its disk's sg node, so sdb10
    // leads to sdb and sg1.
    struct Case {
        const char* node;
        const char* whole;       // nullptr: unknown node
        const char* first;       // nullptr: none
        const char* sg;          // nullptr: none
    } cases[] = {
        {"sdb", "sdb", "sdb1", "sg1"},
        {"sdb1", "sdb", nullptr, "sg1"},
        {"sdb10", "sdb", nullptr, "sg1"},
        {"sdc", "sdc", nullptr, "sg2"},
        {"mmcblk0", "mmcblk0", "mmcblk0p1", nullptr},
        {"mmcblk0p1", "mmcblk0", nullptr, nullptr},
        {"nvme0n1", "nvme0n1", "nvme0n1p1", nullptr},
        {"nvme0n1p1", "nvme0n1", nullptr, nullptr},
        {"loop0", "loop0", "loop0p1", nullptr},
        {"loop0p2", "loop0", nullptr, nullptr},
        {"sdz", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const std::string node = dev(c.node);
        // Successful calls need not clear errno, so it is reset before each lookup; otherwise an
        // ENOENT from an earlier row could satisfy the check.
        errno = 0;
        auto whole = topo.wholeDisk(node);
        if (c.whole) {
            ASSERT_TRUE(whole.has_value());
            EXPECT_EQ(*whole, dev(c.whole));
        } else {
            EXPECT_FALSE(whole.has_value());
            EXPECT_EQ(errno, ENOENT);
        }
        errno = 0;
        auto first = topo.firstPartition(node);
        if (c.first) {
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(*first, dev(c.first));
        } else {
            EXPECT_FALSE(first.has_value());
            EXPECT_EQ(errno, ENOENT);
        }
        auto sg = topo.sgNode(node);
        if (c.sg) {
            ASSERT_TRUE(sg.has_value());
            EXPECT_EQ(*sg, dev(c.sg));
        } else {
            EXPECT_FALSE(sg.has_value());
        }
    }
}

// Sorting by name would put sdb10 before sdb2, so the order has to come from the partition number.
// An unknown node gives an empty list, just like a disk without partitions.
TEST_F(LinuxTopologyTest, PartitionsInNumberOrder) {
    LinuxTopology topo(paths);
    EXPECT_EQ(topo.partitions(dev("sdb")), (std::vector<std::string>{dev("sdb1"), dev("sdb2"), dev("sdb10")}));
    EXPECT_EQ(topo.partitions(dev("loop0")), (std::vector<std::string>{dev("loop0p1"), dev("loop0p2")}));
    EXPECT_EQ(topo.partitions(dev("mmcblk0")), (std::vector<std::string>{dev("mmcblk0p1")}));
    EXPECT_TRUE(topo.partitions(dev("sdc")).empty());
    EXPECT_TRUE(topo.partitions(dev("sdb1")).empty()) << "a partition has no partitions";
    EXPECT_TRUE(topo.partitions(dev("sdz")).empty());
}

TEST_F(LinuxTopologyTest, NamesOutsideTheDeviceRootAreNotLookedUp) {
    LinuxTopology topo(paths);
    errno = 0;
    // The last part of the path is a name the tree knows, yet it must not be found, because the
    // directory is not the device root.
    EXPECT_FALSE(topo.wholeDisk(tmp.file("elsewhere/sdb1")).has_value());
    EXPECT_EQ(errno, ENOENT);
    // An existing file that is no block device.
    writeFile(tmp.file("image"), "x");
    errno = 0;
    EXPECT_FALSE(topo.wholeDisk(tmp.file("image")).has_value());
    // A file that exists but is no block device is told apart from a missing one by ENOTBLK
    // instead of ENOENT.
    EXPECT_EQ(errno, ENOTBLK);
    // The sg node answers itself; its sibling names nothing.
    EXPECT_EQ(topo.sgNode(dev("sg1")), dev("sg1"));
    EXPECT_FALSE(topo.sgNode(dev("sg7")).has_value());
}

TEST_F(LinuxTopologyTest, SgNodeOfDeviceNumber) {
    LinuxTopology topo(paths);
    EXPECT_EQ(topo.sgNodeOfDevice(8, 16), dev("sg1"));
    // 8:17 is the partition sdb1, so the lookup has to climb to its disk to find sg1.
    EXPECT_EQ(topo.sgNodeOfDevice(8, 17), dev("sg1"));
    errno = 0;
    // 179:1 is a known partition whose disk has no sg node, whereas 99:99 below is not in the tree
    // at all.
    EXPECT_FALSE(topo.sgNodeOfDevice(179, 1).has_value());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(topo.sgNodeOfDevice(99, 99).has_value());
}

// Of the ten lines, four are dropped without failing the rest: the garbage, the one without the
// "-" separator, the one with a non-numeric major and the one that ends after the type. Between
// the options and the separator there may be no, one or two optional fields. Octal escapes are
// decoded, so \040 becomes a space, but \9zz stays as it is because 9 is no octal digit.
TEST(LinuxMountInfo, ParsesFieldsEscapesAndReadOnly) {
    const std::string text =
        "21 1 8:17 / /media/user/My\\040Card rw,nosuid shared:3 - vfat /dev/sdb1 rw,fmask=0022\n"
        "22 1 8:18 / /mnt/ro ro,relatime - exfat /dev/sdb2 rw\n"
        "23 1 8:19 / /mnt/sbro rw - ext4 /dev/sdb3 ro,errors=continue\n"
        "24 1 0:50 / /run/user/1000 rw shared:1 master:2 - tmpfs tmpfs rw,size=100k\n"
        "25 1 259:1 / /mnt/tab\\011back\\134slash rw - fuseblk /dev/disk/by-label/A\\040B rw\n"
        "garbage line\n"
        "26 1 8:20 / /mnt/nosep rw vfat /dev/sdb4 rw\n"
        "27 1 x:1 / /mnt/baddev rw - vfat /dev/sdb5 rw\n"
        "28 1 8:21 / /mnt/short rw - vfat\n"
        "29 1 8:22 / /mnt/\\9zz rw - vfat /dev/sdb6 rw";  // no final newline; a bad escape kept
    const auto entries = LinuxTopology::parseMountInfo(text);
    // This must stop the test on a mismatch, because the loop below uses the entry index on a
    // table of six rows.
    ASSERT_EQ(entries.size(), 6U);
    struct Want {
        const char* mountPoint;
        const char* fsType;
        const char* source;
        std::uint32_t major, minor;
        bool readOnly;
    } want[] = {
        {"/media/user/My Card", "vfat", "/dev/sdb1", 8, 17, false},
        {"/mnt/ro", "exfat", "/dev/sdb2", 8, 18, true},
        {"/mnt/sbro", "ext4", "/dev/sdb3", 8, 19, true},
        {"/run/user/1000", "tmpfs", "tmpfs", 0, 50, false},
        {"/mnt/tab\tback\\slash", "fuseblk", "/dev/disk/by-label/A B", 259, 1, false},
        {"/mnt/\\9zz", "vfat", "/dev/sdb6", 8, 22, false},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(want[i].mountPoint);
        EXPECT_EQ(entries[i].mountPoint, want[i].mountPoint);
        EXPECT_EQ(entries[i].fsType, want[i].fsType);
        EXPECT_EQ(entries[i].source, want[i].source);
        EXPECT_EQ(entries[i].devMajor, want[i].major);
        EXPECT_EQ(entries[i].devMinor, want[i].minor);
        EXPECT_EQ(entries[i].readOnly, want[i].readOnly);
        EXPECT_TRUE(entries[i].device.empty()) << "the parser knows no sysfs";
    }
}

TEST_F(LinuxTopologyTest, MountsResolveDevicesAndVolumeKinds) {
    // mmcblk0p1: a UDF volume written by our engine; loop0p1: UDF of someone else;
    // loop0p2: UDF whose device is missing (unreadable); nvme0n1p1: a FAT volume served by
    // FUSE; sdc: FUSE over a device blkid does not recognise.
    platformtest::CraftedUdf ours;
    // This identifier is the one difference from the default volume written to loop0p1, and it
    // alone turns the expected kind from "udf" into kKivUdfVolumeKind.
    ours.pvdImplementation = kEngineUdfImplementationId;
    writeBytes(dev("mmcblk0p1"), ours.build());
    writeBytes(dev("loop0p1"), platformtest::CraftedUdf{}.build());
    writeBytes(dev("sdc"), std::vector<std::uint8_t>(64 * 1024, 0));
    const char* mkfs = nullptr;
    for (const char* p : {"/usr/sbin/mkfs.vfat", "/sbin/mkfs.vfat"})
        if (::access(p, X_OK) == 0)
            mkfs = p;
    // Kept apart from the tool's presence: if mkfs.vfat exists but fails, the row for nvme0n1p1
    // expects the plain "fuseblk" instead.
    bool haveFat = false;
    if (mkfs) {
        // The tool formats an existing file, so the image is first written at its full size of 2
        // MiB.
        writeBytes(dev("nvme0n1p1"), std::vector<std::uint8_t>(2 * 1024 * 1024, 0));
        haveFat = std::system((std::string(mkfs) + " -n CARD " + dev("nvme0n1p1") + " >/dev/null 2>&1").c_str()) == 0;
    }
    writeFile(paths.mountinfo,
              "21 1 8:17 / /media/a rw - vfat /dev/sdb1 rw\n"
              "22 1 179:1 / /media/kiv rw - udf /dev/mmcblk0p1 rw\n"
              "23 1 259:2 / /media/other rw - udf /dev/loop0p1 rw\n"
              "24 1 259:3 / /media/gone ro - udf /dev/loop0p2 ro\n"
              "25 1 259:1 / /media/fuse rw - fuseblk /dev/nvme0n1p1 rw\n"
              "26 1 8:32 / /media/unknown rw - fuseblk /dev/sdc rw\n"
              "27 1 0:44 / /media/ssh rw - fuse.sshfs me@host:/ rw\n"
              "28 1 0:45 / /tmp rw - tmpfs tmpfs rw\n");
    LinuxTopology topo(paths);
    const auto mounts = topo.mounts();
    ASSERT_TRUE(mounts.has_value());
    ASSERT_EQ(mounts->size(), 8U);
    // The devices are expected under the test's device root although the table's sources say /dev.
    // Entries with major 0 have no block device and so an empty device name. Where the content
    // cannot be read, as for sdb1 and loop0p2, the kind falls back to the type in the table.
    struct Want {
        const char* device;  // name under devRoot, "" for none
        const char* kind;
    } want[] = {
        {"sdb1", "vfat"},   {"mmcblk0p1", kKivUdfVolumeKind}, {"loop0p1", "udf"}, {"loop0p2", "udf"},
        {"nvme0n1p1", haveFat ? "vfat" : "fuseblk"}, {"sdc", "fuseblk"}, {"", "fuse.sshfs"}, {"", "tmpfs"},
    };
    for (std::size_t i = 0; i < mounts->size(); ++i) {
        SCOPED_TRACE((*mounts)[i].mountPoint);
        EXPECT_EQ((*mounts)[i].device, *want[i].device ? dev(want[i].device) : "");
        EXPECT_EQ((*mounts)[i].volumeKind, want[i].kind);
    }
    EXPECT_EQ((*mounts)[1].fsType, "udf") << "the mount table's type is kept";
    EXPECT_EQ((*mounts)[4].fsType, "fuseblk");
    // The skip comes last because it ends the test; by then the other rows have been checked.
    if (!mkfs)
        GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed: the FUSE probe was not checked";
}

TEST_F(LinuxTopologyTest, UnreadableMountTable) {
    // Has to be set before the topology is built from the paths.
    paths.mountinfo = tmp.file("no-such-table");
    LinuxTopology topo(paths);
    errno = 0;
    EXPECT_FALSE(topo.mounts().has_value());
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // "/" itself exists, so the ENOENT here can only come from the missing table.
    EXPECT_FALSE(topo.mountOf("/").has_value());
    EXPECT_EQ(errno, ENOENT);
}

// Only entries with the device number of the queried path count, hence the made-up table carries
// the real number of the temporary directory. Entry 5 matches the path best by text, but its 0:99
// rules it out, and entry 3 wins over "/" as the deeper mount point. For the temporary directory
// itself entries 1 and 2 tie, and the later one is taken. Entry 4 comes later still but does not
// contain the path.
TEST_F(LinuxTopologyTest, MountOfPrefersTheDeepestContainingAndTheLastEntry) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
    const std::string devnum = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // The directory must really exist, as mountOf fails with ENOENT for a missing path.
    fs::create_directories(tmp.file("inner/deeper"));
    writeFile(paths.mountinfo,
              "1 0 " + devnum + " / / rw - ext4 /dev/first rw\n" +
              "2 1 " + devnum + " / / rw - ext4 /dev/second rw\n" +  // shadows entry 1
              "3 1 " + devnum + " /x " + tmp.file("inner") + " ro - ext4 /dev/bound rw\n" +
              "4 1 " + devnum + " /hosts /etc/hosts rw - ext4 /dev/hosts rw\n" +  // a later bind elsewhere
              "5 1 0:99 / " + tmp.file("inner/deeper") + " rw - tmpfs other rw\n");
    LinuxTopology topo(paths);
    auto m = topo.mountOf(tmp.file("inner/deeper"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->source, "/dev/bound") << "the device number decides, not the text";
    EXPECT_TRUE(m->readOnly);
    m = topo.mountOf(tmp.path());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->source, "/dev/second");
    errno = 0;
    EXPECT_FALSE(topo.mountOf(tmp.file("missing")).has_value());
    EXPECT_EQ(errno, ENOENT);
}

// Compares the answers with what stat reports, since the mounts of the machine are not known
// beforehand.
TEST(LinuxTopologyRealMachine, MountOfRealPaths) {
    LinuxTopology topo(LinuxPaths{});
    auto root = topo.mountOf("/");
    ASSERT_TRUE(root.has_value()) << "errno " << errno;
    EXPECT_EQ(root->mountPoint, "/");
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    EXPECT_EQ(root->devMajor, major(st.st_dev));
    EXPECT_EQ(root->devMinor, minor(st.st_dev));
    EXPECT_FALSE(root->fsType.empty());

    TempDir tmp;
    ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
    auto m = topo.mountOf(tmp.path());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->devMajor, major(st.st_dev));
    EXPECT_EQ(m->devMinor, minor(st.st_dev));
    // A match at position 0 means the path starts with the mount point. The added slash keeps /tmp
    // from matching /tmpfoo; for "/" it is left out, as "//" would match nothing.
    EXPECT_EQ(tmp.path().rfind(m->mountPoint == "/" ? "/" : m->mountPoint + "/", 0), 0U)
        << m->mountPoint << " does not contain " << tmp.path();

    writeFile(tmp.file("file"), "x");
    errno = 0;
    // A path below a regular file fails with ENOTDIR, so the caller can tell it from a name that
    // is merely missing.
    EXPECT_FALSE(topo.mountOf(tmp.file("file/below")).has_value());
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_FALSE(topo.mountOf(tmp.file("missing")).has_value());
    EXPECT_EQ(errno, ENOENT);

    auto all = topo.mounts();
    ASSERT_TRUE(all.has_value());
    EXPECT_FALSE(all->empty());
}

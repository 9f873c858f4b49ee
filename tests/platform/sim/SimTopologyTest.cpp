/*
 * Checks how the simulated machine answers questions about block devices: the whole disk behind a
 * node, its partitions, its sg node, the mount table and the mount that holds a path. Each test
 * builds its own SimMachine over a temporary folder, adds disks made by one shared helper, adds
 * mounts where it needs them, and then queries topology(). Failed lookups are judged twice where
 * the reason matters, by the empty result and by errno.
 */
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace platformtest;
using platform::sim::DiskSpec;
using platform::sim::MountSpec;
using platform::sim::SimMachine;

namespace {

// Partition i starts at (i + 1) MiB and is 1 MiB long. The image is 4 MiB, so three partitions
// fill it exactly (the third covers 3 to 4 MiB) and a fourth would start at its end.
DiskSpec disk(const TempDir& dir, const std::string& name, int partitions, const std::string& sg = {}) {
    DiskSpec s;
    s.name = name;
    s.image = dir.file(name + ".img");
    s.sizeBytes = 4 << 20;
    for (int i = 0; i < partitions; ++i)
        s.partitions.push_back({static_cast<std::uint64_t>(i + 1) << 20, 1 << 20});
    s.sgName = sg;
    return s;
}

} // namespace

TEST(SimTopology, NodeNamesAndRelations) {
    TempDir dir;
    SimMachine sim;
    sim.addDisk(disk(dir, "sdb", 2, "sg1"));
    sim.addDisk(disk(dir, "mmcblk0", 1));
    sim.addDisk(disk(dir, "nvme0n1", 2));
    sim.addDisk(disk(dir, "sdc", 0));
    auto& topo = sim.topology();

    // The failing rows differ in kind. sdb3 is a well-formed name, but the disk has two
    // partitions; mmcblk01 lacks the "p" that separates a partition number from a disk name ending
    // in a digit; sg1 belongs to sdb but is no block device, hence ENOTBLK.
    struct Whole {
        const char* node;
        const char* disk;  // null: none (with errno)
        int err;
    } const wholes[] = {
        {"/dev/sdb", "/dev/sdb", 0},         {"/dev/sdb2", "/dev/sdb", 0},
        {"/dev/mmcblk0p1", "/dev/mmcblk0", 0}, {"/dev/nvme0n1p2", "/dev/nvme0n1", 0},
        {"/dev/sdb3", nullptr, ENOENT},      {"/dev/mmcblk01", nullptr, ENOENT},
        {"/dev/sg1", nullptr, ENOTBLK},
    };
    for (const Whole& w : wholes) {
        SCOPED_TRACE(w.node);
        // Cleared for each row, so that an errno left by the row before cannot satisfy the check
        // below.
        errno = 0;
        auto got = topo.wholeDisk(w.node);
        if (w.disk) {
            EXPECT_EQ(got, std::optional<std::string>(w.disk));
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(errno, w.err);
        }
    }

    EXPECT_EQ(topo.partitions("/dev/sdb"), (std::vector<std::string>{"/dev/sdb1", "/dev/sdb2"}));
    EXPECT_EQ(topo.partitions("/dev/nvme0n1"), (std::vector<std::string>{"/dev/nvme0n1p1", "/dev/nvme0n1p2"}));
    EXPECT_TRUE(topo.partitions("/dev/sdc").empty());
    // A partition asked for its own partitions gives the same empty list as a disk without a
    // table, not its siblings.
    EXPECT_TRUE(topo.partitions("/dev/sdb1").empty());
    EXPECT_EQ(topo.firstPartition("/dev/mmcblk0"), std::optional<std::string>("/dev/mmcblk0p1"));
    EXPECT_EQ(topo.firstPartition("/dev/sdb"), std::optional<std::string>("/dev/sdb1"));
    EXPECT_FALSE(topo.firstPartition("/dev/sdc"));
    EXPECT_FALSE(topo.firstPartition("/dev/sdb1"));
    // A partition is answered with the sg node of its disk.
    EXPECT_EQ(topo.sgNode("/dev/sdb2"), std::optional<std::string>("/dev/sg1"));
    EXPECT_EQ(topo.sgNode("/dev/sdb"), std::optional<std::string>("/dev/sg1"));
    EXPECT_FALSE(topo.sgNode("/dev/sdc"));
    EXPECT_FALSE(topo.sgNode("/dev/nope"));
}

TEST(SimTopology, MountTableAndVolumeKinds) {
    TempDir dir;
    SimMachine sim;
    DiskSpec spec = disk(dir, "sdb", 3);
    sim.addDisk(spec);
    // Partition 2 carries a UDF volume written by the engine, partition 3 a foreign one.
    const std::uint64_t starts[] = {2 << 20, 3 << 20};
    // Both volumes are mounted as "udf" below; only this implementation id in the volume differs,
    // and it makes the volume kind "kivudf" for the first and "udf" for the second.
    const std::string ids[] = {platform::kEngineUdfImplementationId, "*Linux UDFFS"};
    for (int i = 0; i < 2; ++i) {
        CraftedUdf u;
        u.blocks = 400;
        u.lvdImplementation = ids[i];
        auto img = u.build();
        // Cut or padded to the partition's 1 MiB: the first write covers 2 to 3 MiB and stops
        // where the second one starts.
        img.resize(1 << 20);
        // Opened without O_CREAT, so addDisk must have run before this point to create the image.
        const int fd = ::open(spec.image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, img.data(), img.size(), static_cast<off_t>(starts[i])), static_cast<ssize_t>(img.size()));
        ::close(fd);
    }
    std::filesystem::create_directories(dir.file("m1"));
    std::filesystem::create_directories(dir.file("m2"));
    std::filesystem::create_directories(dir.file("m3"));
    sim.addMount({"/dev/sdb1", dir.file("m1"), "vfat", "", true});
    sim.addMount({"/dev/sdb2", dir.file("m2"), "udf", "", false});
    sim.addMount({"/dev/sdb3", dir.file("m3"), "udf", "", false});
    sim.addMount({"/dev/fuse", dir.file("m4"), "fuseblk", "exfat-source", false});

    auto mounts = sim.topology().mounts();
    ASSERT_TRUE(mounts);
    ASSERT_EQ(mounts->size(), 4U);
    const auto& m = *mounts;
    EXPECT_EQ(m[0].device, "/dev/sdb1");
    EXPECT_EQ(m[0].source, "/dev/sdb1");
    EXPECT_EQ(m[0].fsType, "vfat");
    EXPECT_EQ(m[0].volumeKind, "vfat");
    EXPECT_TRUE(m[0].readOnly);
    EXPECT_EQ(m[1].volumeKind, "kivudf");
    EXPECT_EQ(m[1].fsType, "udf");
    EXPECT_EQ(m[2].volumeKind, "udf");
    EXPECT_EQ(m[3].device, "");  // no node of the machine
    EXPECT_EQ(m[3].source, "exfat-source");
    EXPECT_EQ(m[3].volumeKind, "fuseblk");
    // Device numbers tell the volumes apart.
    EXPECT_NE(std::make_pair(m[0].devMajor, m[0].devMinor), std::make_pair(m[1].devMajor, m[1].devMinor));

    // Mounts are removed by their mount folder, not by their device.
    sim.removeMount(dir.file("m4"));
    EXPECT_EQ(sim.topology().mounts()->size(), 3U);
}

TEST(SimTopology, MountOfPicksTheDeepestMountComponentWise) {
    TempDir dir;
    SimMachine sim;
    sim.addDisk(disk(dir, "sdb", 2));
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("vol/inner/deep"));
    fs::create_directories(dir.file("vol/innerx"));
    fs::create_symlink(dir.file("vol/inner"), dir.file("alias"));
    sim.addMount({"/dev/sdb1", dir.file("vol"), "vfat", "", false});
    sim.addMount({"/dev/sdb2", dir.file("vol/inner"), "exfat", "", false});

    // vol/inner/deep lies below both mounts and goes to the deeper one, sdb2. alias/deep and the
    // path with ".." match the right mount only after links and dots are resolved. The temporary
    // folder itself exists but lies under no simulated mount, while vol/missing lies under one but
    // does not exist; both give ENOENT.
    struct Case {
        std::string path;
        const char* device;  // null: none
    } const cases[] = {
        {dir.file("vol"), "/dev/sdb1"},
        {dir.file("vol/inner"), "/dev/sdb2"},
        {dir.file("vol/inner/deep"), "/dev/sdb2"},
        {dir.file("vol/innerx"), "/dev/sdb1"},  // a text prefix is no parent folder
        {dir.file("alias/deep"), "/dev/sdb2"},
        {dir.file("vol/inner/../innerx"), "/dev/sdb1"},
        {dir.path(), nullptr},
        {dir.file("vol/missing"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        auto got = sim.topology().mountOf(c.path);
        if (c.device) {
            // Fatal, because the next line dereferences the result.
            ASSERT_TRUE(got);
            EXPECT_EQ(got->device, c.device);
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

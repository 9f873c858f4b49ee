// Device-path helpers in both naming schemes: BSD-style names through a scripted mount table,
// Linux names through the simulated machine and through the Linux topology on a fake sysfs.
#include "engine/support/DeviceTestSupport.h"

#include "engine/device/DevicePath.h"
#include "engine/base/ErrorCodes.h"
#include "engine/device/KivUserClientLink.h"
#include "engine/base/KivUtilityException.h"
#include "platform/linux/LinuxMachine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using Strings = std::vector<std::string>;

TEST(DevicePath, RawPath) {
    // The "r" is added only to a BSD disk name directly under /dev/. A bare "disk4s1" and an
    // already raw path come back unchanged, so applying the function twice does no harm.
    const std::map<std::string, std::string> table = {
        {"/dev/disk4s1", "/dev/rdisk4s1"},
        {"/dev/disk4", "/dev/rdisk4"},
        {"/dev/rdisk4", "/dev/rdisk4"},  // already raw
        {"disk4s1", "disk4s1"},
        {"/Volumes/CARD", "/Volumes/CARD"},
        {"/dev", "/dev"},
        {"", ""},
        // Linux has no raw nodes: the block node is the raw path.
        {"/dev/sdb1", "/dev/sdb1"},
        {"/dev/mmcblk0p1", "/dev/mmcblk0p1"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(kivutill::RawDevicePathFromDevicePath(in), out) << in;
}

TEST(DevicePath, DiskNameOfTheUserClient) {
    // The directory and the raw "r" go, the partition suffix stays: "/dev/rdisk12s1" gives
    // "disk12s1". An empty result is how the function says that the path names no disk.
    const std::map<std::string, std::string> table = {
        {"/dev/rdisk12s1", "disk12s1"},
        {"/dev/disk4", "disk4"},
        {"disk2", "disk2"},
        {"/dev/sdb", "sdb"},
        {"/dev/mmcblk0p1", "mmcblk0p1"},
        {"/tmp/card.img", ""},  // names no disk
        {"dis", ""},
        {"/dev/", ""},
        {"", ""},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(kivutill::KivUserClientLink::bsdNameFromPath(in), out) << in;
}

platform::MountEntry volume(std::string device, std::string mountPoint, std::string fsType, std::string source) {
    platform::MountEntry e;
    e.device = std::move(device);
    e.mountPoint = std::move(mountPoint);
    e.fsType = std::move(fsType);
    e.source = std::move(source);
    // Copies from e.fsType, because the parameter has already been moved from.
    e.volumeKind = e.fsType;
    return e;
}

TEST(DevicePath, DeviceOfAVolume) {
    struct Case {
        platform::MountEntry entry;
        std::string device;
    };
    const std::vector<Case> table = {
        {volume("", "/Volumes/A", "lifs", "msdos://disk4s1/CARD"), "/dev/disk4s1"},
        // No "/" after the prefix: the source as it stands.
        {volume("", "/Volumes/B", "lifs", "exfat://disk5s2"), "exfat://disk5s2"},
        {volume("", "/Volumes/B2", "lifs", "msdos://"), "msdos://"},
        {volume("", "/Volumes/C", "lifs", "no-scheme"), "no-scheme"},
        {volume("/dev/disk6s1", "/Volumes/D", "kivudf", "/dev/disk6s1"), "/dev/disk6s1"},
        // The canonical node, not the name the table gives (a link or a mapper name).
        {volume("/dev/sdb1", "/media/E", "vfat", "/dev/disk/by-uuid/1234-ABCD"), "/dev/sdb1"},
        {volume("", "/run", "tmpfs", "tmpfs"), "tmpfs"},
    };
    for (const Case& c : table) EXPECT_EQ(kivutill::getDevicePathForUserFS(c.entry), c.device) << c.entry.source;
}

// A mount table in BSD names, as the original platform reports it.
class ScriptedTopology final : public platform::BlockTopology {
public:
    // Left empty, it plays a mount table that cannot be read, which differs from a readable table
    // without entries.
    std::optional<std::vector<platform::MountEntry>> table;
    std::map<std::string, platform::MountEntry> mountedAt;  // mountOf answers

    // The four lookups by disk find nothing, so in these tests partitions have to be worked out
    // from the mount table.
    std::optional<std::string> wholeDisk(const std::string&) override { return std::nullopt; }
    std::vector<std::string> partitions(const std::string&) override { return {}; }
    std::optional<std::string> firstPartition(const std::string&) override { return std::nullopt; }
    std::optional<std::string> sgNode(const std::string&) override { return std::nullopt; }
    std::optional<std::vector<platform::MountEntry>> mounts() override {
        if (!table) errno = EIO;
        return table;
    }
    std::optional<platform::MountEntry> mountOf(const std::string& path) override {
        auto it = mountedAt.find(path);
        if (it == mountedAt.end()) {
            // This value ends up in the exception text: the test for "/Volumes/GONE" expects
            // "errno=2", which is ENOENT.
            errno = ENOENT;
            return std::nullopt;
        }
        return it->second;
    }
};

class BsdPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: SetUp takes the CARD entry by its index, and the partition test
        // expects the devices in table order. CARD has an empty device field, so its node has to
        // come out of the source text.
        topology.table = std::vector<platform::MountEntry>{
            volume("/dev/disk1s1", "/", "apfs", "/dev/disk1s1"),
            volume("/dev/disk10s1", "/Volumes/TEN", "kivudf", "/dev/disk10s1"),
            volume("", "/Volumes/CARD", "lifs", "msdos://disk1s2/CARD"),
            volume("/dev/disk1s3", "/Volumes/THIRD", "exfat", "/dev/disk1s3"),
            volume("/dev/disk2", "/Volumes/WHOLE", "msdos", "/dev/disk2"),
        };
        // Index 2 is the CARD entry; inserting a volume before it means changing this number.
        topology.mountedAt["/Volumes/CARD"] = topology.table->at(2);
        machine.setTopology(&topology);
    }

    // Declared before the machine that is given its address, so it is destroyed after it. In the
    // same way base outlives machine, and machine outlives scoped.
    ScriptedTopology topology;
    sim::SimMachine base;
    devtest::TestMachine machine{base};
    platform::ScopedMachine scoped{machine};
};

TEST_F(BsdPathTest, PartitionsOfADisk) {
    // "/dev/disk1" is a text prefix of "/dev/disk10s1", so a plain prefix test would give disk1 a
    // partition too many.
    const std::map<std::string, Strings> table = {
        {"/dev/disk1", {"/dev/disk1s1", "/dev/disk1s2", "/dev/disk1s3"}},  // not disk10s1
        {"/dev/disk10", {"/dev/disk10s1"}},
        {"/dev/disk2", {}},  // mounted whole, no partition
        {"/dev/disk3", {}},
    };
    for (const auto& [disk, expected] : table) {
        // The old entry shows that the function replaces the contents of the vector, even when it
        // finds no partition.
        Strings got = {"left over"};
        kivutill::GetPartitionFromDevicePath(disk, got);
        EXPECT_EQ(got, expected) << disk;
    }
}

TEST_F(BsdPathTest, UnreadableMountTableGivesNoPartitions) {
    // mounts() now returns nothing and sets errno to EIO. The caller gets an empty list and no
    // exception.
    topology.table.reset();
    Strings got = {"left over"};
    kivutill::GetPartitionFromDevicePath("/dev/disk1", got);
    EXPECT_TRUE(got.empty());
}

TEST_F(BsdPathTest, MountPathAndDeviceOfAMountPath) {
    EXPECT_EQ(kivutill::GetMountPathFromDevicePath("/dev/disk1s2"), "/Volumes/CARD");
    EXPECT_EQ(kivutill::GetMountPathFromDevicePath("/dev/disk10s1"), "/Volumes/TEN");
    EXPECT_EQ(kivutill::DeviceFilePathFromMountPath("/Volumes/CARD", false), "/dev/disk1s2");
    // The flag asks for the raw node, which in BSD names adds the "r".
    EXPECT_EQ(kivutill::DeviceFilePathFromMountPath("/Volumes/CARD", true), "/dev/rdisk1s2");
    try {
        kivutill::GetMountPathFromDevicePath("/dev/disk1s9");
        FAIL() << "no exception";
    } catch (const kivutill::KivUtilityException& e) {
        EXPECT_EQ(e.code(), kivutill::KIV_ERR_MOUNT_PATH_NOT_FOUND);
        EXPECT_STREQ(e.what(), "Error: mount path not found for \"/dev/disk1s9\"");
    }
    try {
        kivutill::DeviceFilePathFromMountPath("/Volumes/GONE", false);
        FAIL() << "no exception";
    } catch (const kivutill::KivUtilityException& e) {
        // A failed mountOf has its own error code, apart from the one for a device that is not
        // mounted anywhere.
        EXPECT_EQ(e.code(), kivutill::KIV_ERR_STATFS);
        EXPECT_STREQ(e.what(), "statfs error: mountPath=\"/Volumes/GONE\" errno=2");
    }
}

// --- Linux names -------------------------------------------------------------------------

// Disks whose names are text prefixes of other disks' partitions: "sdb" / "sdba1",
// "mmcblk1" / "mmcblk10p1".
struct LinuxDisk {
    const char* name;
    int major;
    int minor;
    // Partitions are numbered from 1, and partition p gets the disk's minor plus p: sdb is 8:16,
    // so sdb2 is 8:18.
    int partitions;
};
// The minors lie far enough apart that no two devices share a number. addBlock names a symlink
// after the number, and a duplicate would make it throw.
const std::vector<LinuxDisk> kDisks = {
    {"sdb", 8, 16, 2}, {"sdba", 65, 160, 1}, {"mmcblk1", 179, 8, 1}, {"mmcblk10", 179, 80, 1}, {"nvme0n1", 259, 0, 1},
};

std::string partitionName(const std::string& disk, int n) {
    // A name ending in a digit needs the "p" to keep the numbers apart: mmcblk1 gives mmcblk1p1,
    // sdb gives sdb1. The cast is there because isdigit is undefined for negative char values.
    return disk + (std::isdigit(static_cast<unsigned char>(disk.back())) ? "p" : "") + std::to_string(n);
}

// The machine under test: the simulated one, or the Linux one over a fake sysfs and mount table.
class LinuxNamesTest : public ::testing::TestWithParam<const char*> {
protected:
    // Builds the same disks, partitions and mount points for either machine, so the tests can hold
    // both to one table of expected results.
    void SetUp() override {
        std::vector<std::pair<std::string, std::string>> mounted;  // partition, mount point
        for (const LinuxDisk& d : kDisks)
            for (int p = 1; p <= d.partitions; ++p) {
                const std::string part = partitionName(d.name, p);
                const std::string point = dir / ("mnt_" + part);
                fs::create_directories(point);
                mounted.emplace_back(part, point);
            }

        // The parameter is a char pointer; wrapping it in std::string makes == compare the text
        // and not the addresses.
        if (std::string(GetParam()) == "sim") {
            for (const LinuxDisk& d : kDisks) {
                sim::DiskSpec spec;
                spec.name = d.name;
                spec.image = dir / (std::string(d.name) + ".img");
                spec.sizeBytes = 8 << 20;
                // The first value is p + 1 MiB, so the two partitions of sdb get 1 MiB and 2 MiB,
                // well inside the 8 MiB image.
                for (int p = 0; p < d.partitions; ++p)
                    spec.partitions.push_back({std::uint64_t(p + 1) << 20, 1 << 20});
                simMachine.addDisk(spec);
            }
            for (const auto& [part, point] : mounted) simMachine.addMount({"/dev/" + part, point, "vfat", "", false});
            devRoot = "/dev";
            scoped.emplace(simMachine);
            return;
        }

        // sysfs: devices/.../block/<disk>[/<part>], class/block/<name>, dev/block/<maj:min>.
        const std::string sys = dir / "sys";
        // Device names on this machine start with the fake root and not with /dev, which is why
        // the tests build them through node(). The directory stays empty; no node files are
        // created in it.
        devRoot = dir / "dev";
        fs::create_directories(devRoot);
        fs::create_directories(sys + "/class/block");
        fs::create_directories(sys + "/dev/block");
        std::string mountinfo;
        int id = 100;
        for (const LinuxDisk& d : kDisks) {
            // A partition's directory is created inside its disk's directory, as in the real
            // sysfs, so the nesting shows which disk it belongs to.
            const std::string diskDir = sys + "/devices/host/" + d.name + "/block/" + d.name;
            addBlock(sys, diskDir, d.name, d.major, d.minor, 0);
            for (int p = 1; p <= d.partitions; ++p) {
                const std::string part = partitionName(d.name, p);
                addBlock(sys, diskDir + "/" + part, part, d.major, d.minor + p, p);
                // For sdb1 the line starts "100 1 8:17 / " and goes on with the mount point. The
                // source is a by-label name that exists nowhere in the fake tree, so 8:17 is what
                // ties the mount to the partition.
                mountinfo += std::to_string(id++) + " 1 " + std::to_string(d.major) + ":" +
                             std::to_string(d.minor + p) + " / " + (dir / ("mnt_" + part)) +
                             " rw,relatime - vfat /dev/disk/by-label/" + part + " rw\n";
            }
        }
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the machine is created.
        std::ofstream(dir / "mountinfo") << mountinfo;
        platform::linuxhost::LinuxPaths paths;
        paths.sysfs = sys;
        paths.devRoot = devRoot;
        paths.mountinfo = dir / "mountinfo";
        linuxMachine.emplace(paths);
        scoped.emplace(*linuxMachine);
    }

    static void addBlock(const std::string& sys, const std::string& deviceDir, const std::string& name, int major,
                         int minor, int partition) {
        fs::create_directories(deviceDir);
        const std::string number = std::to_string(major) + ":" + std::to_string(minor);
        std::ofstream(deviceDir + "/dev") << number << "\n";
        // Partition number 0 stands for a whole disk, which gets no "partition" file; in sysfs the
        // presence of that file marks a partition.
        if (partition) std::ofstream(deviceDir + "/partition") << partition << "\n";
        // The two links lead to the same directory, one by name and one by number, so sdb1 can be
        // reached from "sdb1" and from "8:17".
        fs::create_directory_symlink(deviceDir, sys + "/class/block/" + name);
        fs::create_directory_symlink(deviceDir, sys + "/dev/block/" + number);
    }

    std::string node(const std::string& name) const { return devRoot + "/" + name; }

    // Declared first and so destroyed last: the files stay in place until the scope and both
    // machines are gone.
    devtest::TempDir dir;
    std::string devRoot;
    sim::SimMachine simMachine;
    std::optional<platform::linuxhost::LinuxMachine> linuxMachine;
    // Optional because the machine is chosen in SetUp. As the last member it is destroyed before
    // either machine it may refer to.
    std::optional<platform::ScopedMachine> scoped;
};

TEST_P(LinuxNamesTest, PartitionsComeFromTheTopology) {
    // "sdb" is a prefix of "sdba1" and "mmcblk1" of "mmcblk10p1", so matching names by their text
    // would return partitions of the wrong disk.
    const std::map<std::string, Strings> table = {
        {"sdb", {"sdb1", "sdb2"}},    // not sdba1
        {"sdba", {"sdba1"}},
        {"mmcblk1", {"mmcblk1p1"}},   // not mmcblk10p1
        {"mmcblk10", {"mmcblk10p1"}},
        {"nvme0n1", {"nvme0n1p1"}},
        {"sdb1", {}},                 // a partition has none
        {"sdz", {}},                  // no such disk
    };
    for (const auto& [disk, names] : table) {
        Strings expected;
        for (const auto& n : names) expected.push_back(node(n));
        Strings got = {"left over"};
        kivutill::GetPartitionFromDevicePath(node(disk), got);
        EXPECT_EQ(got, expected) << disk;
    }
}

TEST_P(LinuxNamesTest, MountPathOfADevice) {
    EXPECT_EQ(kivutill::GetMountPathFromDevicePath(node("sdb2")), dir / "mnt_sdb2");
    EXPECT_EQ(kivutill::GetMountPathFromDevicePath(node("mmcblk10p1")), dir / "mnt_mmcblk10p1");
    // Partitions of sdb are mounted but the disk itself is not, so the call throws and does not
    // answer with a partition's mount point.
    EXPECT_THROW(kivutill::GetMountPathFromDevicePath(node("sdb")), kivutill::KivUtilityException);
}

// Runs the suite once for each machine. The lambda uses the parameter as the test name suffix, so
// a new value may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Machines, LinuxNamesTest, ::testing::Values("sim", "linux"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

TEST(DevicePathSim, DeviceOfAMountPath) {
    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    sim::DiskSpec spec;
    spec.name = "sdb";
    spec.image = dir / "sdb.img";
    spec.sizeBytes = 8 << 20;
    spec.partitions = {{1 << 20, 4 << 20}};
    machine.addDisk(spec);
    // A real directory below the mount point, used to check that a path inside a volume leads to
    // the same device as the mount point.
    fs::create_directories(dir / "card/DCIM");
    machine.addMount({"/dev/sdb1", dir / "card", "vfat", "", false});

    EXPECT_EQ(kivutill::DeviceFilePathFromMountPath(dir / "card", false), "/dev/sdb1");
    // Asks for the raw path and still gets the block node, because Linux names have no raw form.
    EXPECT_EQ(kivutill::DeviceFilePathFromMountPath(dir / "card/DCIM", true), "/dev/sdb1");
    try {
        // This directory was never created, so the lookup fails with ENOENT, the 2 in the expected
        // text.
        kivutill::DeviceFilePathFromMountPath(dir / "missing", false);
        FAIL() << "no exception";
    } catch (const kivutill::KivUtilityException& e) {
        EXPECT_EQ(e.code(), kivutill::KIV_ERR_STATFS);
        EXPECT_EQ(std::string(e.what()), "statfs error: mountPath=\"" + (dir / "missing") + "\" errno=2");
    }
}

} // namespace

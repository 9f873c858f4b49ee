// The Linux system tools on a loop device with partitions (root and loop devices needed;
// skipped otherwise): the erase tool changes the partition's type in an MBR and in a GPT and
// nothing of the volume, and refuses a whole disk, a file and a partition in use; the
// partition-table re-read makes the kernel's partitions those of the table on the disk.
#include "platform/support/SimTestSupport.h"

#include "platform/linux/LinuxDeviceNodes.h"
#include "platform/linux/LinuxSystemTools.h"
#include "platform/linux/LinuxUserClients.h"
#include "platform/linux/LinuxTopology.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A disk-arbitration service that answers unmount requests as told: by unmounting the
// volume (as the desktop's service would) or by refusing.
class ScriptedArbitration final : public platform::DiskArbitration {
public:
    ScriptedArbitration(platform::DeviceNodes& nodes, platform::UserClients& clients)
        : DiskArbitration(nodes, clients) {}
    bool unmounts = false;
    std::string mountPoint;  // what an unmount takes away
    int unmountRequests = 0;

    std::optional<platform::DiskDescription> describe(const std::string& bsdName) override {
        platform::DiskDescription d;
        d.bsdName = bsdName;
        return d;
    }
    std::vector<std::string> presentDisks() override { return {}; }
    std::optional<std::string> nodePath(const std::string& bsdName) override { return "/dev/" + bsdName; }
    void submit(const platform::DiskRequest& request, platform::DiskAnswer answer) override {
        if (request.op != platform::DiskOp::Unmount) {
            answer(platform::Dissenter{});
            return;
        }
        ++unmountRequests;
        if (unmounts && ::umount2(mountPoint.c_str(), 0) == 0) {
            answer(std::nullopt);
            return;
        }
        answer(platform::Dissenter{platform::kDiskStatusBusy, std::string("busy")});
    }
};

using platform::linuxhost::LinuxDeviceNodes;
using platform::linuxhost::LinuxPaths;
using platform::linuxhost::LinuxUserClients;
using platform::linuxhost::LinuxSystemTools;
using platform::linuxhost::LinuxTopology;
using platformtest::TempDir;

constexpr std::uint64_t kImageBytes = 64ULL << 20;
constexpr std::uint64_t kP1Start = 2048;  // 512-byte sectors
constexpr std::uint64_t kP1Sectors = 40000;
constexpr std::uint64_t kP2Start = 43008;
constexpr std::uint64_t kP2Sectors = 40000;

std::string sfdiskPath() {
    for (const char* p : {"/usr/sbin/sfdisk", "/sbin/sfdisk"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// The first line a shell command prints; empty when it fails.
std::string firstLine(const std::string& cmd) {
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    if (::pclose(p) != 0 || !got) return {};
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<std::uint8_t> readFile(const std::string& path, std::uint64_t offset, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, out.data(), len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len)) out.clear();
    if (fd >= 0) ::close(fd);
    return out;
}

std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t seed) {
    std::vector<std::uint8_t> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 509);
    return out;
}

class SystemToolsLinux : public ::testing::Test {
protected:
    // A loop device over an image with the table of script (sfdisk syntax), each partition's
    // first MiB filled with a pattern of its own, and its partition nodes present.
    void attach(const std::string& script) {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        const std::string sfdisk = sfdiskPath();
        if (sfdisk.empty()) GTEST_SKIP() << "sfdisk (fdisk package) is not installed";
        image = tmp.file("disk.img");
        {
            std::ofstream(image).close();
        }
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(kImageBytes)), 0);
        const std::string write = "printf '" + script + "' | " + sfdisk + " -q " + image + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(write.c_str()), 0);
        const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (auto [start, seed] : {std::pair{kP1Start, 0x11}, std::pair{kP2Start, 0x22}}) {
            const auto bytes = pattern(1 << 20, static_cast<std::uint8_t>(seed));
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(start * 512)),
                      static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
        loop = firstLine("losetup -f --show -P " + image + " 2>/dev/null");
        if (loop.empty()) GTEST_SKIP() << "no loop device available (losetup -f --show -P failed)";
        // A kernel without the table's parser makes no partitions by itself: the re-read
        // under test brings them.
        ASSERT_EQ(tools.rereadPartitionTable(loop), 0);
        ASSERT_TRUE(awaitNode(part(1))) << part(1);
    }
    void TearDown() override {
        if (!mountPoint.empty()) ::umount2(mountPoint.c_str(), MNT_DETACH);
        if (!loop.empty()) (void)std::system(("losetup -d " + loop).c_str());
    }

    std::string part(int n) const { return loop + "p" + std::to_string(n); }
    std::string sysfs(int n) const { return "/sys/class/block/" + part(n).substr(5) + "/"; }
    static bool awaitNode(const std::string& node) {
        for (int i = 0; i < 100; ++i) {
            if (::access(node.c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static std::uint64_t sysfsNumber(const std::string& file) {
        std::ifstream in(file);
        std::uint64_t v = 0;
        in >> v;
        return in ? v : ~0ULL;
    }
    void expectVolumesUnchanged() {
        EXPECT_EQ(readFile(image, kP1Start * 512, 1 << 20), pattern(1 << 20, 0x11));
        EXPECT_EQ(readFile(image, kP2Start * 512, 1 << 20), pattern(1 << 20, 0x22));
    }

    TempDir tmp;
    std::string image;
    std::string loop;
    std::string mountPoint;
    LinuxTopology topology{LinuxPaths{}};
    LinuxDeviceNodes nodes{topology};
    LinuxUserClients clients;
    ScriptedArbitration arbitration{nodes, clients};
    LinuxSystemTools tools{LinuxPaths{}, topology, arbitration};
};

// The two partitions as sfdisk script lines of one type each.
std::string partitionLines(const std::string& type) {
    return std::to_string(kP1Start) + "," + std::to_string(kP1Sectors) + "," + type + "\\n" +
           std::to_string(kP2Start) + "," + std::to_string(kP2Sectors) + "," + type + "\\n";
}
const std::string kDosScript = "label: dos\\n" + partitionLines("83");
const std::string kGptScript = "label: gpt\\n" + partitionLines("0FC63DAF-8483-4772-8E79-3D69D8477DE4");

TEST_F(SystemToolsLinux, EraseSetsTheMbrTypeAndLeavesTheVolume) {
    attach(kDosScript);
    EXPECT_EQ(tools.eraseVolumeAsFat32(part(1), "UNTITLED"), 0);
    const auto mbr = readFile(image, 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    EXPECT_EQ(mbr[446 + 4], 0x0C);
    EXPECT_EQ(mbr[446 + 16 + 4], 0x83);  // the other entry stays
    expectVolumesUnchanged();
    // The kernel's partitions were left in place.
    EXPECT_EQ(::access(part(1).c_str(), F_OK), 0);
    EXPECT_EQ(sysfsNumber(sysfs(1) + "start"), kP1Start);
}

TEST_F(SystemToolsLinux, EraseSetsTheGptBasicDataType) {
    attach(kGptScript);
    EXPECT_EQ(tools.eraseVolumeAsFat32(part(2), "UNTITLED"), 0);
    // Entry 2 of the array at LBA 2: the type GUID in its mixed-endian form.
    const std::vector<std::uint8_t> basicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    EXPECT_EQ(readFile(image, 2 * 512 + 128, 16), basicData);
    EXPECT_NE(readFile(image, 2 * 512, 16), basicData);  // entry 1 stays Linux data
    expectVolumesUnchanged();
}

TEST_F(SystemToolsLinux, EraseRefusesWhatIsNoFreePartition) {
    attach(kDosScript);
    struct Case {
        std::string node;
        int expected;
    };
    const Case cases[] = {{loop, EINVAL}, {image, ENOTBLK}, {tmp.file("missing"), ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        errno = 0;
        EXPECT_EQ(tools.eraseVolumeAsFat32(c.node, "X"), -1);
        EXPECT_EQ(errno, c.expected);
    }
    // A partition held exclusively.
    const int held = ::open(part(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0);
    errno = 0;
    EXPECT_EQ(tools.eraseVolumeAsFat32(part(1), "X"), -1);
    EXPECT_EQ(errno, EBUSY);
    ::close(held);
    EXPECT_EQ(readFile(image, 446 + 4, 1), std::vector<std::uint8_t>{0x83});
    expectVolumesUnchanged();
}

// Like the system erase step it stands in for, the tool unmounts a mounted volume first; one
// that stays mounted is never touched.
TEST_F(SystemToolsLinux, EraseUnmountsAMountedPartitionOrRefuses) {
    attach(kDosScript);
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 && ::access("/sbin/mkfs.ext4", X_OK) != 0)
        GTEST_SKIP() << "mkfs.ext4 is not installed: no volume to mount";
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + part(2) + " >/dev/null 2>&1").c_str()), 0);
    const std::string point = tmp.file("mnt");
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
    if (::mount(part(2).c_str(), point.c_str(), "ext4", 0, nullptr) != 0)
        GTEST_SKIP() << "this machine cannot mount ext4 (errno " << errno << ")";
    mountPoint = point;
    arbitration.mountPoint = point;

    errno = 0;
    EXPECT_EQ(tools.eraseVolumeAsFat32(part(2), "X"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(arbitration.unmountRequests, 1);
    EXPECT_EQ(readFile(image, 446 + 16 + 4, 1), std::vector<std::uint8_t>{0x83});

    arbitration.unmounts = true;
    EXPECT_EQ(tools.eraseVolumeAsFat32(part(2), "X"), 0);
    EXPECT_EQ(arbitration.unmountRequests, 2);
    EXPECT_EQ(readFile(image, 446 + 16 + 4, 1), std::vector<std::uint8_t>{0x0C});
}

TEST_F(SystemToolsLinux, RereadMakesTheKernelFollowTheTable) {
    attach(kDosScript);
    // A new table written without telling the kernel: one partition at 4096.
    const std::string cmd =
        "printf 'label: dos\\n4096,8192,c\\n' | " + sfdiskPath() + " -q --no-tell-kernel " + loop + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(sysfsNumber(sysfs(1) + "start"), kP1Start);

    // Refused while a partition is open; the kernel's partitions stay.
    const int open = ::open(part(2).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    EXPECT_EQ(tools.rereadPartitionTable(loop), EBUSY);
    ::close(open);
    EXPECT_EQ(sysfsNumber(sysfs(1) + "start"), kP1Start);

    EXPECT_EQ(tools.rereadPartitionTable(loop), 0);
    EXPECT_EQ(sysfsNumber(sysfs(1) + "start"), 4096u);
    EXPECT_EQ(sysfsNumber(sysfs(1) + "size"), 8192u);
    EXPECT_NE(::access(sysfs(2).c_str(), F_OK), 0);

    // Only a whole disk has a table.
    EXPECT_EQ(tools.rereadPartitionTable(part(1)), EINVAL);
    EXPECT_EQ(tools.rereadPartitionTable(tmp.file("missing")), ENOENT);
}

TEST(SystemToolsLinuxRun, ToolStatuses) {
    EXPECT_EQ(LinuxSystemTools::runTool("/bin/sh", {"sh", "-c", "exit 0"}, std::chrono::seconds(10)), 0);
    EXPECT_EQ(LinuxSystemTools::runTool("/bin/sh", {"sh", "-c", "exit 3"}, std::chrono::seconds(10)), 3);
    EXPECT_EQ(LinuxSystemTools::runTool("/bin/sh", {"sh", "-c", "kill -9 $$"}, std::chrono::seconds(10)), 128 + 9);
    // Nothing of ours but stdin, stdout and stderr reaches the tool, nor our environment.
    EXPECT_EQ(LinuxSystemTools::runTool("/bin/sh",
                                        {"sh", "-c", "test ! -e /proc/self/fd/3 && test -z \"$HOME\" && "
                                                     "test \"$LC_ALL\" = C"},
                                        std::chrono::seconds(10)),
              0);
    errno = 0;
    EXPECT_EQ(LinuxSystemTools::runTool("/nonexistent/tool", {"tool"}, std::chrono::seconds(10)), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(LinuxSystemTools::runTool("sh", {"sh"}, std::chrono::seconds(10)), -1);  // no PATH look-up
    EXPECT_EQ(errno, EINVAL);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(LinuxSystemTools::runTool("/bin/sh", {"sh", "-c", "sleep 29.7319; true"}, std::chrono::milliseconds(200)),
              -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // What the tool started went with it (it would hold our stderr open for 30 s otherwise).
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = std::system("pgrep -f 'sleep 29[.]7319' >/dev/null 2>&1") != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

} // namespace

// The system's FAT32 formatter and check on a partition: the new volume carries the label and
// the check finds it sound; a partition in use and a node that is no block device are refused
// without running either tool; the other partition is never touched.
TEST_F(SystemToolsLinux, Fat32FormatAndRepairOfAPartition) {
    attach(kDosScript);
    for (const char* tool : {"/usr/sbin/mkfs.fat", "/usr/sbin/fsck.fat"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    EXPECT_EQ(tools.formatFat32Volume(part(1), "UNTITLED"), 0);
    EXPECT_EQ(firstLine("blkid -p -o value -s LABEL " + part(1)), "UNTITLED");
    EXPECT_EQ(tools.repairFat32Volume(part(1)), 0);

    const int held = ::open(part(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0);
    errno = 0;
    EXPECT_EQ(tools.repairFat32Volume(part(1)), -1);
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_EQ(tools.formatFat32Volume(part(1), "OTHER"), -1);
    EXPECT_EQ(errno, EBUSY);
    ::close(held);
    EXPECT_EQ(firstLine("blkid -p -o value -s LABEL " + part(1)), "UNTITLED");
    for (const std::string& node : {image, tmp.file("missing")}) {
        errno = 0;
        EXPECT_EQ(tools.repairFat32Volume(node), -1) << node;
        EXPECT_EQ(tools.formatFat32Volume(node, "X"), -1) << node;
    }
    EXPECT_EQ(readFile(image, kP2Start * 512, 1 << 20), pattern(1 << 20, 0x22));
}

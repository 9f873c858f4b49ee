// After the disk writers put a new master boot record on a simulated disk through the drive
// controller, the machine's partition-table re-read replaces the disk's old partitions by the
// new one (FAT32 at sector 2048, exFAT at 2 MiB), and the drive controller mounts it as the
// disk's first partition.
#include "engine/support/DeviceTestSupport.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/fat/KIV_FAT_DATA.h"
#include "engine/exfat/exFatData.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace k = kivutill;
namespace sim = platform::sim;

// One test body runs over two cases that differ in the writer called, the expected first sector
// and the signature. Each case builds its own simulated machine and disk, writes an image through
// an opened DriveCtrl and closes it before the system tools re-read the table. The order matters:
// the node /dev/sdb1 that is compared and mounted afterwards belongs to the table taken in by that
// re-read.
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kDiskBytes = 128 * kMiB;
// An inclusive address counted from 0: 134217728 / 512 - 1 = 262143.
constexpr std::uint64_t kLastLBA = kDiskBytes / 512 - 1;

// The buffer starts zeroed and keeps its length, so after a failed open or read the caller still
// gets len bytes and the EXPECT lines record the cause.
std::vector<std::uint8_t> readNode(const std::string& node, std::uint64_t offset, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    const int fd = platform::nodes().open(node.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << node;
    EXPECT_EQ(platform::nodes().pread(fd, out.data(), len, offset), static_cast<ssize_t>(len));
    platform::nodes().close(fd);
    return out;
}

TEST(PartitionRereadTest, DiskWritersPartitionIsFoundAndMounted) {
    struct Case {
        const char* what;
        // A failed ASSERT inside one of these functions leaves only that function; the test body
        // goes on.
        std::function<void(k::DriveCtrl&)> write;
        std::uint64_t start;  // sectors
        std::size_t signatureAt;
        std::string signature;
    };
    const Case cases[] = {
        {"FAT32",
         [](k::DriveCtrl& drive) {
             k::KIV_FAT_DATA image(k::KIV_FAT_DATA::TARGET_DISK, 512, 0, kLastLBA, "");
             ASSERT_TRUE(image.Initialize());
             image.FormatVolume(drive);
         },
         2048, 82, "FAT32   "},
        {"exFAT",
         [](k::DriveCtrl& drive) {
             const std::uint32_t unit = k::exFatData::kUnitBytes / 512;
             // The unit count passed is the index of the unit holding the last address: 262143 /
             // 4096 = 63.
             k::exFatData image(512, unit, kLastLBA / unit, 0, 0, nullptr, kLastLBA);
             ASSERT_TRUE(image.initData());
             ASSERT_TRUE(image.MakeData());
             image.Format(drive);
         },
         2 * kMiB / 512, 3, "EXFAT   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        devtest::TempDir dir;
        sim::SimMachine machine;
        platform::ScopedMachine guard{machine};
        machine.diskArbitration().setVolumesFolder(dir / "volumes");
        sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = dir / "disk.img";
        spec.sizeBytes = kDiskBytes;
        // The first old partition starts at sector 2048, just where the FAT32 case puts its new
        // one, so there it is the missing second node that shows the table was replaced.
        spec.partitions = {{kMiB, 8 * kMiB}, {9 * kMiB, 8 * kMiB}};  // the table being replaced
        machine.addDisk(spec);

        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(true);
        c.write(drive);
        drive.close();

        ASSERT_EQ(platform::systemTools().rereadPartitionTable("/dev/sdb"), 0);
        EXPECT_EQ(platform::topology().partitions("/dev/sdb"), std::vector<std::string>{"/dev/sdb1"});
        const auto boot = readNode("/dev/sdb1", 0, 512);
        // Reading the same sector through the disk ties the node to its place: 4096 * 512 is 2 MiB
        // for exFAT.
        EXPECT_EQ(boot, readNode("/dev/sdb", c.start * 512, 512));
        EXPECT_EQ(std::string(boot.begin() + static_cast<std::ptrdiff_t>(c.signatureAt),
                              boot.begin() + static_cast<std::ptrdiff_t>(c.signatureAt + c.signature.size())),
                  c.signature);

        double timeout = 1.0;
        EXPECT_TRUE(drive.mountFAT(nullptr, timeout));
        const auto mounts = platform::topology().mounts();
        ASSERT_TRUE(mounts);
        EXPECT_TRUE(std::any_of(mounts->begin(), mounts->end(),
                                [](const platform::MountEntry& m) { return m.device == "/dev/sdb1"; }));
        // Mounted, the partition holds the table in place.
        EXPECT_EQ(platform::systemTools().rereadPartitionTable("/dev/sdb"), EBUSY);
    }
}

} // namespace

// The repair on a device that has no card command set (a plain disk or loop device holding a
// card's volume: no media page, no READ CAPACITY, no INQUIRY): the medium's size comes from the
// node, which must be whole 2048-byte blocks of a size the layout accepts, and the geometry from
// the volume's primary volume descriptor.
#include "engine/support/FormatterTestSupport.h"
#include "engine/support/UdfDamage.h"
#include "engine/support/UdfOracles.h"
#include "engine/support/UdfTreeFixture.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ProcessCallback.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/repair/RepairerImpl.h"
#include "platform/sim/SimDiskArbitration.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace k = kivutill;
namespace sim = platform::sim;
using udftree::kBlock;

constexpr std::uint64_t kGiB = 1ULL << 30;

using flowtest::logged;
using flowtest::tail;

// A plain simulated disk /dev/sdb (no SCSI command set) over image.
struct PlainDisk {
    PlainDisk(const std::string& image, std::uint32_t blockSize, std::uint64_t sizeBytes = 0) {
        machine.diskArbitration().setVolumesFolder(dir / "volumes");
        sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = image;
        spec.blockSize = blockSize;
        spec.sizeBytes = sizeBytes;
        disk = &machine.addDisk(spec);
    }
    std::size_t writes() const {
        const std::vector<sim::LogEntry> entries = disk->log();
        return static_cast<std::size_t>(
            std::count_if(entries.begin(), entries.end(), [](const sim::LogEntry& e) { return e.wrote(); }));
    }
    std::vector<std::string> arbiterCalls() { return flowtest::arbiterCalls(machine.diskArbitration()); }

    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    sim::SimDevice* disk = nullptr;
    foundationtest::RecordingLog log;
};

// A damaged generated volume (its integrity descriptor left open and its mirror's entry broken)
// is repaired: consistent again, closed with the tree's counts, nothing outside the metadata
// areas changed, every file's contents as made. The disk either answers INQUIRY as a plain disk
// of no card kind, or takes no SCSI commands at all (a loop device, an image).
TEST(RepairWithoutCommandSetTest, ADamagedVolumeOnAPlainDiskIsRepaired) {
    struct Case {
        const char* what;
        bool noScsi;
    };
    const Case cases[] = {{"a disk of no card kind", false}, {"a node that takes no SCSI commands", true}};
    const udftree::Tree tree = udftree::sampleTree();
    const udftree::Geometry g;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        devtest::TempDir tmp;
        const std::string image = tmp / "disk.img";
        const udftree::MetadataImage made = udftree::makeVolumeImage(image, tree, g);
        const udftree::Areas areas = udftree::areasOf(g);
        udftree::damageLvid(image, udftree::LvidDamage::Open);
        udftree::damageTagAt(image, areas.mirrorFE, udftree::TagDamage::Crc);
        const auto before = udftree::snapshotSectors(image, udftree::metadataAreas(g, made));
        platform::mountinfo_t status{};
        ASSERT_TRUE(udftree::volumeStatus(image, status));
        ASSERT_EQ(status.MountStatus, platform::MOUNT_STATUS_INCONSISTED_VOLUME);
        {
            PlainDisk d(image, kBlock);
            if (c.noScsi) {
                // Every control request is refused as not supported, the mount information too.
                sim::Faults f;
                f.ioctlErrno = ENOTTY;
                d.disk->setFaults(f);
            }
            ASSERT_NO_THROW(k::RepairerImpl().Repair("/dev/sdb", nullptr)) << tail(d.log, 40);
            EXPECT_EQ(logged(d.log, "the device takes no card commands: no command set"), c.noScsi);
            EXPECT_TRUE(logged(d.log, "getProductId=\"\""));
            EXPECT_TRUE(logged(d.log, "Last Logical Block Address=1572863"));
            EXPECT_GT(d.writes(), 0u);
            EXPECT_EQ(d.arbiterCalls(), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
            EXPECT_EQ(k::gProgressRepair.get(), nullptr);
        }
        ASSERT_TRUE(udftree::volumeStatus(image, status));
        EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
        const udftree::UdfInfo info = udftree::runUdfinfo(image);
        ASSERT_EQ(info.status, 0);
        EXPECT_EQ(info.field("integrity"), "closed");
        EXPECT_EQ(info.number("numfiles"), udftree::countTree(tree).files);
        EXPECT_EQ(info.number("numdirs"), udftree::countTree(tree).directories);
        EXPECT_TRUE(
            udftree::changedSectors(before, udftree::snapshotSectors(image, udftree::metadataAreas(g, made))).empty());
        const auto hashes = udftree::extractHashes(image, tmp / "x");
        ASSERT_TRUE(hashes.has_value());
        EXPECT_EQ(*hashes, udftree::expectedHashes(tree));
    }
}

// A node whose blocks or size the layout cannot take is refused after the unmount, before
// anything is written, and mounted again.
TEST(RepairWithoutCommandSetTest, ANodeOfTheWrongSizeIsRefused) {
    struct Case {
        const char* what;
        std::uint32_t blockSize;
        std::uint64_t sizeBytes;
        std::string text;
    };
    const Case cases[] = {
        {"512-byte blocks", 512, 3 * kGiB, "Error: Invalid Block Length 512 bytes (Last Logical Block Address 6291455)"},
        {"too small", kBlock, 2 * kGiB, "Error: Invalid Last Logical Block Address 1048575"},
        {"not whole blocks", kBlock, 3 * kGiB + 1024, "Error: Invalid Size 3221226496 bytes (Block Length 2048 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        devtest::TempDir tmp;
        PlainDisk d(tmp / "disk.img", c.blockSize, c.sizeBytes);
        // Whatever the medium holds, the volume is reported damaged and writable.
        d.disk->setMountInfoResponder([](platform::mountinfo_t& info) {
            info = platform::mountinfo_t{};
            info.MountStatus = platform::MOUNT_STATUS_INCONSISTED_VOLUME;
            info.MasterVDSExtentLength = 65536;
            info.MasterVDSExtentLocation = 257;
            return 0;
        });
        cardtest::expectKivError(k::KIV_ERR_LAST_LBA, {c.text}, [] { k::RepairerImpl().Repair("/dev/sdb", nullptr); });
        EXPECT_EQ(d.writes(), 0u);
        EXPECT_TRUE(logged(d.log, "mount in catch"));
        EXPECT_EQ(d.arbiterCalls(), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
    }
}

} // namespace

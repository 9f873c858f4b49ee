// A device that reports less than the volume on it records (a card that answers a smaller
// capacity): the repair would rebuild the volume smaller, with its end structures over the end
// of the old partition. It is refused before anything is written, naming both sizes, and the
// card is mounted again.
#include "engine/udf/repair/RepairTestSupport.h"

#include "engine/base/ErrorCodes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace repairtest;
using flowtest::logged;
using flowtest::tail;

TEST(SmallerDeviceTest, TheRepairRefusesBeforeWritingAndNamesBothSizes) {
    struct Case {
        const char* what;
        std::uint64_t lessSectors;
    };
    const Case cases[] = {
        {"10 MiB less", 5120},
        {"one erase block less (the partition would be one erase block shorter)", 1024},
    };
    const udftree::Tree tree = udftree::deepTree(3, 5000);
    // A volume 16 MiB larger than the smallest the layout takes, so that the smaller devices
    // are still of a size the repair accepts.
    Geometry g;
    g.lastLBA += 8 * g.eraseBlock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        devtest::TempDir tmp;
        const std::string image = tmp / "card.img";
        const udftree::MetadataImage made = udftree::makeVolumeImage(image, tree, g);
        const auto areas = udftree::metadataAreas(g, made);
        const udftree::SectorSnapshot before = udftree::snapshotSectors(image, areas);
        const std::uint64_t volumeSectors = std::uint64_t{g.lastLBA} + 1;
        const std::uint64_t deviceSectors = volumeSectors - c.lessSectors;
        flowtest::CardRig rig(flowtest::Transport::DeviceNode, [&](sim::KivCardSpec& s) {
            s.image = image;
            s.product = "Kiv-PRO";
            s.pageGroupPages = g.pageGroup;
            s.eraseBlockPages = g.eraseBlock;
            s.capacityBytes = deviceSectors * kBlock;
        });
        scriptMountInfo(*rig.disk, FirstAnswer{}, ENOTTY);
        const std::string text = "Error: Device smaller than the volume (device " + std::to_string(deviceSectors) +
                                 " sectors, volume " + std::to_string(volumeSectors) + " sectors of 2048 bytes)";
        rig.disk->clearLog();
        cardtest::expectKivError(k::KIV_ERR_REPAIR_DEVICE_SMALLER, {text},
                                 [&] { k::RepairerImpl().Repair("/dev/sdb", &rig.answers); });
        EXPECT_EQ(rig.writes(), 0u);
        EXPECT_TRUE(logged(rig.log, "mount in catch")) << tail(rig.log);
        EXPECT_TRUE(udftree::changedSectors(before, udftree::snapshotSectors(image, areas)).empty());
    }
}

} // namespace

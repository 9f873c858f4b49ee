// The storage volume object: its name with the retries while the system has none yet, its
// partition number from the device tree, and its text accessors.
#include "model/storage/StorageVolume.h"

#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/SimTestSupport.h"
#include "platform/support/TreeTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace {

using platformtest::mediaEntry;

TEST(StorageVolumeTest, NameRetriesPartitionIdAndAccessors) {
    platformtest::TempDir tmp;
    platform::sim::SimMachine machine;
    platform::ScopedMachine installed(machine);
    platform::ManualClock clock;
    platform::ScopedClock clocked(clock);
    platform::sim::DiskSpec spec;
    spec.name = "sdv";
    spec.image = tmp.file("disk.img");
    spec.sizeBytes = 8u << 20;
    spec.partitions = {{1u << 20, 2u << 20}, {3u << 20, 2u << 20}};
    machine.addDisk(spec);
    const std::string mountPoint = tmp.file("CLIPS");
    std::filesystem::create_directory(mountPoint);
    machine.addMount({"/dev/sdv1", mountPoint, "vfat", "", false});

    StorageVolume mounted(mediaEntry("sdv1"));
    mounted.setDevicePath(QStringLiteral("/dev/sdv1"));
    EXPECT_EQ(mounted.getDisplayName(), QStringLiteral("CLIPS"));
    EXPECT_EQ(clock.sleepCount(), 0);
    EXPECT_EQ(mounted.getPartitionID(), 1);

    // No name: asked again for 11 seconds on the process clock (woken by tree and disk changes;
    // on the manual clock one wait through the whole bound), then ''.
    const auto unnamed = StorageVolume::initWithVolume(mediaEntry("sdv2"));
    unnamed->setDevicePath(QStringLiteral("/dev/sdv2"));
    const QString name = unnamed->getDisplayName();
    EXPECT_TRUE(name.isEmpty() && !name.isNull());
    EXPECT_EQ(clock.slept(), std::chrono::seconds(11));
    EXPECT_EQ(unnamed->getPartitionID(), 2);

    StorageVolume bare;
    EXPECT_EQ(bare.getPartitionID(), 0);
    for (const QString& text : {bare.volumeLabel(), bare.devicePath(), bare.diskDevicePath()})
        EXPECT_TRUE(text.isEmpty() && !text.isNull());
    bare.Cancel();  // no format running: returns at once
    EXPECT_TRUE(bare.IsCanceled());
}

} // namespace

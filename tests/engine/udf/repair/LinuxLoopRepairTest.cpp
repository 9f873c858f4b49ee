// End to end on the real machine: the facade's repair of a damaged Kiv UDF volume on a loop
// device of 2048-byte sectors through the linux backend. A loop device has no card command set,
// so the repair measures the node and reads the geometry from the volume; the volume is judged
// by the engine's check, udfinfo on the node and 7zz on the device's backing image. Skips,
// saying why, without root, a loop device or the tools.
#include "engine/support/DeviceTestSupport.h"
#include "engine/support/UdfDamage.h"
#include "engine/support/UdfOracles.h"
#include "engine/support/UdfTreeFixture.h"
#include "platform/support/LoopDeviceSupport.h"

#include "engine/base/KivUtilityException.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/format/KivUtility.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "platform/Machine.h"
#include "platform/Records.h"
#include "platform/linux/LinuxMachine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

namespace {

namespace k = kivutill;
using looptest::LoopDevice;
using looptest::quote;
using looptest::run;
using looptest::tool;

// The engine's check of the volume on node, through a drive controller of the linux backend.
std::uint32_t mountStatusOf(const std::string& node) {
    k::DriveCtrl drive(node, false, 0);
    drive.open(false);
    platform::mountinfo_t info{};
    EXPECT_TRUE(drive.getMountInformation(info));
    return info.MountStatus;
}

TEST(LinuxLoopRepairTest, ADamagedVolumeOnALoopDeviceIsRepaired) {
    if (auto why = looptest::missingTool({"udfinfo", "7zz", "dd"})) GTEST_SKIP() << *why;
    k::installKivVolumeStatusReader();
    devtest::TempDir dir;

    // The volume is made and damaged on an image: its integrity descriptor left open, the
    // mirror's entry broken and a file's recorded lengths wrong, so the repair rewrites.
    const std::string made = dir / "made.img";
    const udftree::Tree tree = udftree::sampleTree();
    const udftree::Geometry g;
    const udftree::MetadataImage metadata = udftree::makeVolumeImage(made, tree, g, "LOOPFIX");
    const udftree::Areas areas = udftree::areasOf(g);
    udftree::damageLvid(made, udftree::LvidDamage::Open);
    udftree::damageTagAt(made, areas.mirrorFE, udftree::TagDamage::Crc);
    const std::string file = "/CONTENTS/CLIP/CLIP0002.MXF";
    ASSERT_GE(metadata.find(file), 0) << "the sample tree has " << file;
    udftree::damageMetadata(made, metadata, udftree::Copy::Both, [&](udftree::Partition& p) {
        udftree::setEntryLengths(p, metadata, file, 1, 1);
    });
    const auto exclusions = udftree::metadataAreas(g, metadata);
    const auto before = udftree::snapshotSectors(made, exclusions);

    LoopDevice loop(dir / "loop.img", (std::uint64_t{g.lastLBA} + 1) * udftree::kBlock, udftree::kBlock);
    if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
    const std::string node = loop.node();
    const auto copied = run(tool("dd") + " if=" + quote(made) + " of=" + quote(node) +
                            " bs=1M conv=sparse,notrunc,fsync status=none");
    ASSERT_EQ(copied.rc, 0) << copied.output;

    platform::linuxhost::LinuxMachine machine;
    platform::ScopedMachine scoped(machine);
    ASSERT_EQ(mountStatusOf(node), platform::MOUNT_STATUS_INCONSISTED_VOLUME);

    k::KivUtility facade(nullptr);
    try {
        facade.doRepair(node);
    } catch (const k::KivUtilityException& e) {
        FAIL() << "0x" << std::hex << e.code() << " " << e.what();
    }
    if (!looptest::kernelMounts("udf")) {
        std::cout << "[ NOTE     ] this kernel cannot mount udf volumes: the repaired volume stays unmounted\n";
        RecordProperty("remount", "skipped by the system: no udf driver in the kernel");
        EXPECT_TRUE(looptest::mountPointsOf(looptest::deviceNumber(node)).empty());
    }
    EXPECT_EQ(mountStatusOf(node), platform::MOUNT_STATUS_NO_ERROR);

    const auto info = run(tool("udfinfo") + " " + quote(node));
    ASSERT_EQ(info.rc, 0) << info.output;
    const udftree::Counts counts = udftree::countTree(tree);
    for (const std::string& line : {std::string("integrity=closed"), std::string("udfrev=2.50"),
                                   "numfiles=" + std::to_string(counts.files),
                                   "numdirs=" + std::to_string(counts.directories), std::string("label=LOOPFIX")})
        EXPECT_NE(info.output.find(line + "\n"), std::string::npos) << line << "\n" << info.output;

    // What the device stores: nothing outside the metadata areas changed, and every file reads
    // back as it was made.
    EXPECT_TRUE(udftree::changedSectors(before, udftree::snapshotSectors(loop.image(), exclusions)).empty());
    const auto hashes = udftree::extractHashes(loop.image(), dir / "x");
    ASSERT_TRUE(hashes.has_value());
    EXPECT_EQ(*hashes, udftree::expectedHashes(tree));
}

} // namespace

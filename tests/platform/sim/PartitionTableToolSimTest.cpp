// The simulated partition-table writer: sfdisk on the disk's image, the call log, scripted
// failures, and the refusals (a busy disk, a partition node).
#include "platform/support/SimTestSupport.h"

#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/LoopDeviceSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>

namespace {

namespace sim = platform::sim;

constexpr std::uint64_t kMiB = 1 << 20;

bool nodeExists(const std::string& node) {
    const int fd = platform::nodes().open(node.c_str(), O_RDONLY);
    if (fd < 0) return false;
    platform::nodes().close(fd);
    return true;
}

TEST(PartitionTableToolSimTest, WritesTheTableOnTheImageAndLogsTheCall) {
    if (looptest::tool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
    platformtest::TempDir tmp;
    sim::SimMachine machine;
    platform::ScopedMachine installed(machine);
    sim::DiskSpec spec;
    spec.name = "sdb";
    spec.image = tmp.file("sdb.img");
    spec.sizeBytes = 32 * kMiB;
    spec.partitions = {{kMiB, 8 * kMiB}, {9 * kMiB, 8 * kMiB}};
    machine.addDisk(spec);
    sim::SimSystemTools& tools = machine.systemTools();

    const std::string gpt = "label: gpt\n,16M,L\n";
    ASSERT_EQ(platform::systemTools().writePartitionTable("/dev/sdb", gpt), 0);
    EXPECT_TRUE(nodeExists("/dev/sdb1"));
    EXPECT_FALSE(nodeExists("/dev/sdb2"));
    const auto listed = looptest::run(looptest::tool("sfdisk") + " -J " + looptest::quote(spec.image));
    EXPECT_NE(listed.output.find("\"label\": \"gpt\""), std::string::npos) << listed.output;

    // An empty MBR over it: no partition is left, and no GPT header either.
    ASSERT_EQ(platform::systemTools().writePartitionTable("/dev/sdb", "label: dos\n"), 0);
    EXPECT_FALSE(nodeExists("/dev/sdb1"));
    const auto probed = looptest::run(looptest::tool("blkid") + " -p -o export " + looptest::quote(spec.image));
    EXPECT_NE(probed.output.find("PTTYPE=dos"), std::string::npos) << probed.output;

    // Scripted failures are answered without touching the image.
    tools.setPartitionTableResult(1);
    EXPECT_EQ(platform::systemTools().writePartitionTable("/dev/sdb", gpt), 1);
    tools.setPartitionTableResult(-1, EIO);
    errno = 0;
    EXPECT_EQ(platform::systemTools().writePartitionTable("/dev/sdb", gpt), -1);
    EXPECT_EQ(errno, EIO);
    tools.setPartitionTableResult(0);
    EXPECT_FALSE(nodeExists("/dev/sdb1"));

    // A partition node is no disk.
    ASSERT_EQ(platform::systemTools().writePartitionTable("/dev/sdb", gpt), 0);
    EXPECT_EQ(platform::systemTools().writePartitionTable("/dev/sdb1", gpt), -1);
    EXPECT_EQ(errno, EINVAL);

    // A mounted partition keeps the disk busy: refused, the table unchanged.
    const std::string mountPoint = tmp.file("mnt");
    std::filesystem::create_directory(mountPoint);
    machine.addMount({"/dev/sdb1", mountPoint, "vfat", "", false});
    EXPECT_EQ(platform::systemTools().writePartitionTable("/dev/sdb", "label: dos\n"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(nodeExists("/dev/sdb1"));

    const std::vector<sim::SimPartitionTableCall> expected = {
        {"/dev/sdb", gpt}, {"/dev/sdb", "label: dos\n"}, {"/dev/sdb", gpt}, {"/dev/sdb", gpt},
        {"/dev/sdb", gpt}, {"/dev/sdb1", gpt},          {"/dev/sdb", "label: dos\n"}};
    EXPECT_EQ(tools.partitionTableCalls(), expected);
}

} // namespace

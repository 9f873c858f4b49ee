// The partition-table writer of the linux backend on a loop device: sfdisk on the node, the
// kernel told of the new table, and the refusals (a partition, a busy disk).
#include "platform/support/LoopDeviceSupport.h"
#include "platform/support/SimTestSupport.h"

#include "backend/Backend.h"
#include "platform/Machine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <thread>

namespace {

bool appears(const std::string& node, bool present) {
    for (int i = 0; i < 100; ++i) {
        if ((::access(node.c_str(), F_OK) == 0) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(PartitionTableToolLinuxTest, WritesTheTableAndTheKernelFollows) {
    if (const auto missing = looptest::missingTool({"sfdisk", "blkid", "partx"})) GTEST_SKIP() << *missing;
    const std::unique_ptr<platform::Machine> machine = backend::makeMachine("linux");
    ASSERT_NE(machine, nullptr);
    platformtest::TempDir tmp;
    looptest::LoopDevice loop(tmp.file("disk.img"), 64u << 20);
    if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
    platform::SystemTools& tools = machine->systemTools();

    ASSERT_EQ(tools.writePartitionTable(loop.node(), "label: gpt\n,16M,L\n,16M,L\n"), 0);
    EXPECT_TRUE(appears(loop.partition(2), true));
    // An empty MBR: the partitions go, and no GPT header is left for a prober to find.
    ASSERT_EQ(tools.writePartitionTable(loop.node(), "label: dos\n"), 0);
    EXPECT_TRUE(appears(loop.partition(1), false));
    const auto probed = looptest::run(looptest::tool("blkid") + " -p -o export " + looptest::quote(loop.node()));
    EXPECT_NE(probed.output.find("PTTYPE=dos"), std::string::npos) << probed.output;

    ASSERT_EQ(tools.writePartitionTable(loop.node(), "label: dos\n,,7\n"), 0);
    ASSERT_TRUE(appears(loop.partition(1), true));
    errno = 0;
    EXPECT_EQ(tools.writePartitionTable(loop.partition(1), "label: dos\n"), -1);
    EXPECT_EQ(errno, EINVAL);
    // A partition held open exclusively keeps the disk busy.
    const int held = ::open(loop.partition(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(tools.writePartitionTable(loop.node(), "label: dos\n"), -1);
    EXPECT_EQ(errno, EBUSY);
    ::close(held);
    EXPECT_TRUE(appears(loop.partition(1), true));
}

} // namespace

#include "platform/DiskNaming.h"

#include <gtest/gtest.h>

namespace {

TEST(DiskNaming, PartitionNamesOfWholeDisks) {
    const struct {
        const char* disk;
        std::size_t number;
        const char* partition;
    } cases[] = {
        {"sdb", 1, "sdb1"},          {"sdb", 10, "sdb10"},         {"sdaa", 2, "sdaa2"},
        {"mmcblk0", 1, "mmcblk0p1"}, {"nvme0n1", 1, "nvme0n1p1"}, {"loop7", 3, "loop7p3"},
        {"nvme10n12", 11, "nvme10n12p11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk);
        EXPECT_EQ(platform::partitionName(c.disk, c.number), c.partition);
    }
}

} // namespace

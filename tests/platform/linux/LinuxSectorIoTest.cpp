// Sector I/O of a stateful medium (one that answers commands through single sectors) must reach
// the device one request per sector, in order, with nothing read ahead. The block layer's own
// counters of a loop device show what reached it.
#include "platform/linux/LinuxDeviceNodes.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/support/LoopDeviceSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <vector>

using namespace platform::linuxhost;

namespace {

// The request counters of /sys/block/<name>/stat.
struct IoCounters {
    std::uint64_t readIos = 0, readMerges = 0, readSectors = 0;
    std::uint64_t writeIos = 0, writeMerges = 0, writeSectors = 0;
    bool operator==(const IoCounters&) const = default;
};

std::optional<IoCounters> counters(const std::string& name) {
    std::ifstream in("/sys/block/" + name + "/stat");
    IoCounters c;
    std::uint64_t readTicks = 0;
    if (!(in >> c.readIos >> c.readMerges >> c.readSectors >> readTicks >> c.writeIos >> c.writeMerges >> c.writeSectors))
        return std::nullopt;
    return c;
}

// Waits until nobody else (the partition scan of the attach, udev's probe) touches the device:
// the counters hold still for 300 ms. False when they never do within 10 s.
bool settle(const std::string& name) {
    auto last = counters(name);
    for (int quiet = 0, round = 0; round < 100; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = counters(name);
        quiet = (now == last) ? quiet + 1 : 0;
        if (quiet >= 3) return true;
        last = now;
    }
    return false;
}

}  // namespace

TEST(LinuxSectorIo, EachSectorIsOneRequestOfOneSectorInOrder) {
    platformtest::TempDir tmp;
    looptest::LoopDevice loop(tmp.file("medium.img"), 1 << 20, 512);
    if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
    if (!counters(loop.name())) GTEST_SKIP() << "no /sys/block/" << loop.name() << "/stat";

    LinuxTopology topology{LinuxPaths{}};
    LinuxDeviceNodes nodes(topology);
    // The open the HXB layer makes: read-write, non-blocking, exclusive.
    const int fd = nodes.open(loop.node().c_str(), O_RDWR | O_NONBLOCK | O_EXCL | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(settle(loop.name())) << "something else keeps using " << loop.node();

    std::vector<std::uint8_t> sector(512, 0);
    std::vector<std::uint8_t> command(512, 0);
    std::memcpy(command.data(), "HXB LBA1 Command", 16);
    command[16] = 0x24;
    struct Step {
        const char* name;
        std::function<ssize_t()> io;
        bool write;
    };
    const std::vector<Step> steps = {
        {"read LBA 1", [&] { return nodes.pread(fd, sector.data(), 512, 512); }, false},
        {"read LBA 2", [&] { return nodes.pread(fd, sector.data(), 512, 1024); }, false},
        {"write LBA 1", [&] { return nodes.pwrite(fd, command.data(), 512, 512); }, true},
        {"read LBA 1 again", [&] { return nodes.pread(fd, sector.data(), 512, 512); }, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const auto before = counters(loop.name());
        ASSERT_EQ(s.io(), 512);
        const auto after = counters(loop.name());
        ASSERT_TRUE(before && after);
        EXPECT_EQ(after->readIos - before->readIos, s.write ? 0u : 1u);
        EXPECT_EQ(after->readSectors - before->readSectors, s.write ? 0u : 1u);
        EXPECT_EQ(after->writeIos - before->writeIos, s.write ? 1u : 0u);
        EXPECT_EQ(after->writeSectors - before->writeSectors, s.write ? 1u : 0u);
        EXPECT_EQ(after->readMerges - before->readMerges, 0u);
        EXPECT_EQ(after->writeMerges - before->writeMerges, 0u);
    }
    // The last read came from the device, not from a cache of the first: it holds the write.
    EXPECT_EQ(sector, command);
    EXPECT_EQ(nodes.close(fd), 0);
}

// A read-only descriptor (a command spelled by the sector numbers read) and a caller's buffer
// that is not block aligned: still one request of exactly that sector per read, none cached.
TEST(LinuxSectorIo, ReadOnlySectorReadsAreOneRequestEachFromAnyBuffer) {
    platformtest::TempDir tmp;
    looptest::LoopDevice loop(tmp.file("raid.img"), 16 << 20, 512);
    if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
    if (!counters(loop.name())) GTEST_SKIP() << "no /sys/block/" << loop.name() << "/stat";

    LinuxTopology topology{LinuxPaths{}};
    LinuxDeviceNodes nodes(topology);
    const int fd = nodes.open(loop.node().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(settle(loop.name())) << "something else keeps using " << loop.node();

    std::vector<std::uint8_t> storage(512 + 1);
    std::uint8_t* unaligned = storage.data() + 1;
    const std::uint64_t sectors[] = {67, 113, 256, 24575, 256, 1070, 17, 17};
    for (std::uint64_t s : sectors) {
        SCOPED_TRACE(s);
        const auto before = counters(loop.name());
        ASSERT_EQ(nodes.pread(fd, unaligned, 512, s * 512), 512);
        const auto after = counters(loop.name());
        ASSERT_TRUE(before && after);
        EXPECT_EQ(after->readIos - before->readIos, 1u);
        EXPECT_EQ(after->readSectors - before->readSectors, 1u);
        EXPECT_EQ(after->readMerges - before->readMerges, 0u);
    }
    EXPECT_EQ(nodes.close(fd), 0);
}

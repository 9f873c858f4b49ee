// The simulated system tools: the erase tool's scripted answers and call log, and the
// partition-table re-read, which replaces a disk's partition nodes by those of the table
// written into its image (MBR by hand, GPT by sfdisk), and is refused while a partition is in
// use.
#include "platform/support/SimTestSupport.h"

#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace sim = platform::sim;
using platformtest::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

class SystemToolsSimTest : public ::testing::Test {
protected:
    sim::SimDevice& addDisk(const std::string& name, std::vector<sim::PartitionSpec> partitions = {},
                            std::uint32_t blockSize = 512) {
        sim::DiskSpec spec;
        spec.name = name;
        spec.image = tmp.file(name + ".img");
        spec.sizeBytes = 16 * kMiB;
        spec.blockSize = blockSize;
        spec.partitions = std::move(partitions);
        return machine.addDisk(spec);
    }
    void putImage(const std::string& name, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        const int fd = ::open(tmp.file(name + ".img").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    struct Entry {
        std::uint8_t type;
        std::uint32_t first;  // blocks
        std::uint32_t count;
        std::uint8_t boot = 0;
    };
    // An MBR sector with up to four entries (a zero type leaves the slot empty).
    static std::vector<std::uint8_t> mbr(const std::array<Entry, 4>& entries) {
        std::vector<std::uint8_t> s(512, 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::uint8_t* e = &s[446 + 16 * i];
            e[0] = entries[i].boot;
            e[4] = entries[i].type;
            for (int b = 0; b < 4; ++b) {
                e[8 + b] = static_cast<std::uint8_t>(entries[i].first >> (8 * b));
                e[12 + b] = static_cast<std::uint8_t>(entries[i].count >> (8 * b));
            }
        }
        s[510] = 0x55;
        s[511] = 0xAA;
        return s;
    }
    // The node's byte window, as the machine's nodes see it: its size, and where a write
    // through it lands in the disk.
    std::uint64_t nodeSize(const std::string& node) {
        const int fd = platform::nodes().open(node.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << node;
        std::uint64_t bytes = 0;
        std::uint32_t block = 0;
        EXPECT_EQ(platform::nodes().getSize(fd, bytes, block), 0);
        platform::nodes().close(fd);
        return bytes;
    }
    std::uint64_t nodeStart(const std::string& node, const std::string& disk) {
        const std::vector<std::uint8_t> mark = {'M', 'A', 'R', 'K', static_cast<std::uint8_t>(++marks)};
        int fd = platform::nodes().open(node.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0) << node;
        EXPECT_EQ(platform::nodes().pwrite(fd, mark.data(), mark.size(), 0), static_cast<ssize_t>(mark.size()));
        platform::nodes().close(fd);
        std::vector<std::uint8_t> whole(16 * kMiB);
        fd = ::open(tmp.file(disk + ".img").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
        ::close(fd);
        const auto at = std::search(whole.begin(), whole.end(), mark.begin(), mark.end());
        return at == whole.end() ? ~0ULL : static_cast<std::uint64_t>(at - whole.begin());
    }

    TempDir tmp;
    sim::SimMachine machine;
    platform::ScopedMachine guard{machine};
    int marks = 0;
};

TEST_F(SystemToolsSimTest, EraseToolAnswersAsScripted) {
    sim::SimSystemTools& tools = machine.systemTools();
    struct Case {
        int status;
        int error;
        int expectedErrno;
    };
    const Case cases[] = {
        {0, 0, 0},          // default: success
        {1, 0, 0},          // the tool failed
        {-1, ENOENT, ENOENT},  // the tool cannot be started
        {-1, EACCES, EACCES},
    };
    EXPECT_EQ(platform::systemTools().eraseVolumeAsFat32("/dev/sdb1", "FIRST"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        tools.setEraseResult(c.status, c.error);
        errno = 0;
        EXPECT_EQ(platform::systemTools().eraseVolumeAsFat32("/dev/sdc2", "LABEL"), c.status);
        if (c.status == -1) {
            EXPECT_EQ(errno, c.expectedErrno);
        }
    }
    const auto calls = tools.eraseCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], (sim::SimEraseCall{"/dev/sdb1", "FIRST"}));
    EXPECT_EQ(calls[4], (sim::SimEraseCall{"/dev/sdc2", "LABEL"}));
    tools.clearCalls();
    EXPECT_TRUE(tools.eraseCalls().empty());
}

TEST_F(SystemToolsSimTest, RereadTakesTheMbrWrittenIntoTheImage) {
    // The disk starts with one partition of the old table.
    addDisk("sdb", {{kMiB, 2 * kMiB}});
    platform::BlockTopology& topology = platform::topology();
    ASSERT_EQ(topology.partitions("/dev/sdb"), (std::vector<std::string>{"/dev/sdb1"}));

    // Slot 1 at 2048 (2 MiB), slot 2 past the disk's end (left out), slot 3 an extended
    // container holding no logical partition (published, as libblkid lists it), slot 4 at 8192
    // (1 MiB).
    putImage("sdb", 0,
             mbr({Entry{0x0C, 2048, 4096, 0x80}, Entry{0x83, 40000, 100}, Entry{0x05, 12288, 4096},
                  Entry{0x07, 8192, 2048}}));
    EXPECT_EQ(platform::systemTools().rereadPartitionTable("/dev/sdb"), 0);
    EXPECT_EQ(topology.partitions("/dev/sdb"), (std::vector<std::string>{"/dev/sdb1", "/dev/sdb3", "/dev/sdb4"}));
    EXPECT_EQ(nodeStart("/dev/sdb3", "sdb"), 12288u * 512);
    EXPECT_EQ(topology.firstPartition("/dev/sdb"), "/dev/sdb1");
    EXPECT_EQ(nodeSize("/dev/sdb1"), 2 * kMiB);
    EXPECT_EQ(nodeStart("/dev/sdb1", "sdb"), 2048u * 512);
    EXPECT_EQ(nodeSize("/dev/sdb4"), kMiB);
    EXPECT_EQ(nodeStart("/dev/sdb4", "sdb"), 8192u * 512);
    // The disk-arbitration service knows the new partitions.
    EXPECT_TRUE(machine.diskArbitration().describe("sdb1"));
    EXPECT_TRUE(machine.diskArbitration().describe("sdb4"));
    EXPECT_FALSE(machine.diskArbitration().describe("sdb2"));

    // Entries in units of a 4096-byte block size; a name ending in a digit gets "p".
    addDisk("mmcblk0", {}, 4096);
    putImage("mmcblk0", 0, mbr({Entry{0x0C, 256, 512}, Entry{0, 0, 0}, Entry{0, 0, 0}, Entry{0x83, 4000, 100}}));
    EXPECT_EQ(platform::systemTools().rereadPartitionTable("/dev/mmcblk0"), 0);
    EXPECT_EQ(topology.partitions("/dev/mmcblk0"), (std::vector<std::string>{"/dev/mmcblk0p1"}));
    EXPECT_EQ(nodeSize("/dev/mmcblk0p1"), 512u * 4096);
    EXPECT_EQ(nodeStart("/dev/mmcblk0p1", "mmcblk0"), 256u * 4096);

    // No table (a zeroed first sector), or a boot sector whose "entries" carry invalid boot
    // flags: no partitions.
    putImage("sdb", 0, mbr({Entry{0x0C, 2048, 4096, 0x12}, Entry{0, 0, 0}, Entry{0, 0, 0}, Entry{0, 0, 0}}));
    EXPECT_EQ(platform::systemTools().rereadPartitionTable("/dev/sdb"), 0);
    EXPECT_TRUE(topology.partitions("/dev/sdb").empty());
    EXPECT_FALSE(machine.diskArbitration().describe("sdb1"));

    EXPECT_EQ(machine.systemTools().rereadCalls(),
              (std::vector<std::string>{"/dev/sdb", "/dev/mmcblk0", "/dev/sdb"}));
}

TEST_F(SystemToolsSimTest, RereadTakesAGptWrittenBySfdisk) {
    const char* sfdisk = ::access("/usr/sbin/sfdisk", X_OK) == 0 ? "/usr/sbin/sfdisk" : "/sbin/sfdisk";
    if (::access(sfdisk, X_OK) != 0) GTEST_SKIP() << "sfdisk is not installed";
    addDisk("sdb");
    const std::string script = "label: gpt\\nstart=2048, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
                               "start=10240, size=2048\\n";
    const std::string cmd = "printf '" + script + "' | " + sfdisk + " -q " + tmp.file("sdb.img") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(platform::systemTools().rereadPartitionTable("/dev/sdb"), 0);
    EXPECT_EQ(platform::topology().partitions("/dev/sdb"), (std::vector<std::string>{"/dev/sdb1", "/dev/sdb2"}));
    EXPECT_EQ(nodeStart("/dev/sdb1", "sdb"), 2048u * 512);
    EXPECT_EQ(nodeSize("/dev/sdb1"), 4096u * 512);
    EXPECT_EQ(nodeStart("/dev/sdb2", "sdb"), 10240u * 512);
    EXPECT_EQ(nodeSize("/dev/sdb2"), 2048u * 512);
}

TEST_F(SystemToolsSimTest, RereadIsRefusedWhilePartitionsAreInUse) {
    addDisk("sdb", {{kMiB, 2 * kMiB}});
    addDisk("sdc");
    putImage("sdb", 0, mbr({Entry{0x0C, 4096, 2048}, Entry{0, 0, 0}, Entry{0, 0, 0}, Entry{0, 0, 0}}));
    platform::SystemTools& tools = platform::systemTools();

    machine.addMount({"/dev/sdb1", tmp.file("mnt"), "vfat", "", false});
    EXPECT_EQ(tools.rereadPartitionTable("/dev/sdb"), EBUSY);
    machine.removeMount(tmp.file("mnt"));

    const int fd = platform::nodes().open("/dev/sdb1", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tools.rereadPartitionTable("/dev/sdb"), EBUSY);
    platform::nodes().close(fd);
    // The old table is still in force.
    EXPECT_EQ(nodeStart("/dev/sdb1", "sdb"), kMiB);

    // A descriptor of the whole disk (the one that wrote the table) does not hold it up.
    const int whole = platform::nodes().open("/dev/sdb", O_RDWR | O_CLOEXEC);
    ASSERT_GE(whole, 0);
    EXPECT_EQ(tools.rereadPartitionTable("/dev/sdb"), 0);
    platform::nodes().close(whole);
    EXPECT_EQ(nodeStart("/dev/sdb1", "sdb"), 4096u * 512);

    // Not a whole disk, or no disk at all.
    EXPECT_EQ(tools.rereadPartitionTable("/dev/sdb1"), EINVAL);
    EXPECT_EQ(tools.rereadPartitionTable("/dev/sdx"), ENOENT);
}

} // namespace

/*
 * Exercises a simulated machine whose disks are backed by image files in a temporary directory.
 * The fixture adds one 1 MiB disk, sdb, with two partitions and a SCSI generic node, and the tests
 * open those nodes through sim.nodes() with calls that answer as the POSIX ones do, -1 plus errno
 * on failure. Results are then checked from three sides: the return value, the image file read
 * directly through the host, and the log the disk keeps of its calls. Faults and responders are
 * set on the disk, not on a descriptor, so a test that loops over cases has to put the faults back
 * between them.
 */
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace platformtest;
using platform::sim::DiskSpec;
using platform::sim::Faults;
using platform::sim::SimMachine;

namespace {

// The layout in disk bytes: partition 1 covers 64 KiB to 320 KiB, partition 2 covers 512 KiB to
// 640 KiB. The gaps before, between and after them make a transfer that leaves its window land on
// disk space rather than run off the image, so cutting at the window and cutting at the disk end
// can be told apart.
constexpr std::uint64_t kDiskBytes = 1 << 20;
constexpr std::uint64_t kPart1Start = 64 * 1024;
constexpr std::uint64_t kPart1Len = 256 * 1024;
constexpr std::uint64_t kPart2Start = 512 * 1024;
constexpr std::uint64_t kPart2Len = 128 * 1024;

// Gives each test a new machine with sdb already added. The helpers use EXPECT rather than ASSERT
// where they return a value, because ASSERT needs a function returning void.
class SimNodes : public ::testing::Test {
public:  // the fault table's checks work on the fixture
    void SetUp() override {
        DiskSpec spec;
        spec.name = "sdb";
        spec.image = dir.file("sdb.img");
        spec.sizeBytes = kDiskBytes;
        // Each pair is start and length in bytes, not start and end.
        spec.partitions = {{kPart1Start, kPart1Len}, {kPart2Start, kPart2Len}};
        spec.sgName = "sg1";
        // The default SCSI responder reports this model as the product name, which
        // PassThroughGoesToTheResponder compares with blank padding.
        spec.model = "QTR-S512";
        disk = &sim.addDisk(spec);
    }

    // Bytes of the image file itself, read behind the machine's back.
    std::vector<std::uint8_t> imageBytes(std::uint64_t offset, std::size_t len) {
        // Sized before the read, so a caller may index the result even if the read fails; the
        // failure is reported by the EXPECT below.
        std::vector<std::uint8_t> out(len);
        // The path is opened anew through the host, so this read adds nothing to the disk's log,
        // uses up no fault and knows no partition window. Offsets are therefore always disk
        // offsets.
        const int fd = ::open(disk->imagePath().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
        ::close(fd);
        return out;
    }

    // Hides the host's open inside the fixture and its tests. An unqualified open goes to the
    // simulated nodes, so host files need ::open.
    int open(const char* path, int flags) { return sim.nodes().open(path, flags); }

    // Members are destroyed in reverse order, so the machine goes before the directory that holds
    // its images. Keep dir declared ahead of sim.
    TempDir dir;
    SimMachine sim;
    // Points at the device that sim returned from addDisk; the fixture does not own it.
    platform::sim::SimDevice* disk = nullptr;
};

// Reduces a log to its operation names, so that a whole sequence of calls can be compared in one
// expectation.
std::vector<std::string> ops(const std::vector<platform::sim::LogEntry>& log) {
    std::vector<std::string> out;
    for (const auto& e : log) out.push_back(e.op);
    return out;
}

} // namespace

TEST_F(SimNodes, ImageIsCreatedSparseWithTheDiskSize) {
    struct stat st {};
    ASSERT_EQ(::stat(disk->imagePath().c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kDiskBytes);
    EXPECT_EQ(disk->sizeBytes(), kDiskBytes);
    // Partition and generic names lead to the same device object as the disk itself; a name nobody
    // added gives null.
    EXPECT_EQ(sim.device("/dev/sdb2"), disk);
    EXPECT_EQ(sim.device("/dev/sg1"), disk);
    EXPECT_EQ(sim.device("/dev/sdc"), nullptr);
}

TEST_F(SimNodes, IoAtAndPastTheEndOfEachWindow) {
    // One row per transfer, written first and then read back with the same length and offset. For
    // example, sdb1 at 261144 has 1000 bytes left in its 262144-byte window, so a request for 4096
    // moves 1000.
    struct Case {
        const char* node;
        std::uint64_t offset;
        std::size_t len;
        ssize_t expected;   // read and write alike, -1 for the write: ENOSPC
        bool readZero;      // read answers 0 where the write fails
    } const cases[] = {
        {"/dev/sdb", 0, 4096, 4096, false},
        {"/dev/sdb", kDiskBytes - 512, 4096, 512, false},
        {"/dev/sdb", kDiskBytes, 512, -1, true},
        {"/dev/sdb", kDiskBytes + 4096, 512, -1, true},
        {"/dev/sdb1", kPart1Len - 1000, 4096, 1000, false},
        {"/dev/sdb1", kPart1Len, 1, -1, true},
        {"/dev/sdb2", kPart2Len - 1, 2, 1, false},
        {"/dev/sdb2", 1ULL << 40, 2, -1, true},
    };
    std::vector<std::uint8_t> buf(4096, 0xA5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " @" + std::to_string(c.offset));
        const int fd = open(c.node, O_RDWR);
        ASSERT_GE(fd, 0);
        // Cleared first so that ENOSPC can only come from the write that follows.
        errno = 0;
        const ssize_t w = sim.nodes().pwrite(fd, buf.data(), c.len, c.offset);
        EXPECT_EQ(w, c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(errno, ENOSPC);
        }
        const ssize_t r = sim.nodes().pread(fd, buf.data(), c.len, c.offset);
        // Past the end the two directions differ: the write fails with ENOSPC, while the read
        // returns 0 as at the end of a file.
        EXPECT_EQ(r, c.readZero ? 0 : c.expected);
        EXPECT_EQ(sim.nodes().close(fd), 0);
    }
}

TEST_F(SimNodes, PartitionsAreWindowsOfTheDiskImage) {
    const int p2 = open("/dev/sdb2", O_RDWR);
    ASSERT_GE(p2, 0);
    const char text[] = "partition two";
    // sizeof counts the terminating zero, so 14 bytes are written, and the copy read back later
    // can be compared as a string.
    ASSERT_EQ(sim.nodes().pwrite(p2, text, sizeof(text), 100), static_cast<ssize_t>(sizeof(text)));
    // Offset 100 in partition 2 is disk offset 524288 + 100 = 524388. The bytes show up in the
    // image without a flush.
    auto raw = imageBytes(kPart2Start + 100, sizeof(text));
    EXPECT_EQ(std::memcmp(raw.data(), text, sizeof(text)), 0);

    const int whole = open("/dev/sdb", O_RDONLY);
    char back[sizeof(text)] = {};
    ASSERT_EQ(sim.nodes().pread(whole, back, sizeof(back), kPart2Start + 100), static_cast<ssize_t>(sizeof(back)));
    EXPECT_STREQ(back, text);

    std::uint64_t bytes = 0;
    std::uint32_t block = 0;
    // The size belongs to the node, not to the disk: 131072 for sdb2 here, 1048576 for the whole
    // disk below.
    ASSERT_EQ(sim.nodes().getSize(p2, bytes, block), 0);
    EXPECT_EQ(bytes, kPart2Len);
    EXPECT_EQ(block, 512U);
    ASSERT_EQ(sim.nodes().getSize(whole, bytes, block), 0);
    EXPECT_EQ(bytes, kDiskBytes);
    sim.nodes().close(p2);
    sim.nodes().close(whole);
}

TEST_F(SimNodes, SeekReadWriteKeepAPositionPerDescriptor) {
    const int a = open("/dev/sdb1", O_RDWR);
    const int b = open("/dev/sdb1", O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    auto& n = sim.nodes();
    EXPECT_EQ(n.seek(a, 1000, SEEK_SET), 1000);
    ASSERT_EQ(n.write(a, "abc", 3), 3);
    ASSERT_EQ(n.write(a, "def", 3), 3);
    // Seeking by 0 from the current position only reports it: 1000 plus two writes of 3 bytes
    // gives 1006.
    EXPECT_EQ(n.seek(a, 0, SEEK_CUR), 1006);
    EXPECT_EQ(n.seek(b, 0, SEEK_CUR), 0);  // b has its own position
    EXPECT_EQ(n.seek(b, 1000, SEEK_SET), 1000);
    // Six characters and a zero that is never read over, which keeps the array a valid string.
    char got[7] = {};
    ASSERT_EQ(n.read(b, got, 6), 6);
    EXPECT_STREQ(got, "abcdef");
    // The end is that of the partition, so -3 lands on 262144 - 3 = 262141.
    EXPECT_EQ(n.seek(b, -3, SEEK_END), static_cast<std::int64_t>(kPart1Len - 3));
    EXPECT_EQ(n.read(b, got, 6), 3);  // cut at the end of the window
    EXPECT_EQ(n.read(b, got, 6), 0);
    errno = 0;
    // A target before the start of the window is refused, and so is an unknown whence value below.
    EXPECT_EQ(n.seek(b, -1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(n.seek(b, 0, 42), -1);
    errno = 0;
    EXPECT_EQ(n.write(b, "x", 1), -1);  // opened read-only
    EXPECT_EQ(errno, EBADF);
    n.close(a);
    n.close(b);
}

TEST_F(SimNodes, OffsetsBeyondFourGiB) {
    DiskSpec big;
    big.name = "sdc";
    big.image = dir.file("big.img");
    big.sizeBytes = 3ULL << 40;  // 3 TiB: sectors past 2^32 at 512 bytes
    sim.addDisk(big);
    const int fd = open("/dev/sdc", O_RDWR);
    ASSERT_GE(fd, 0);
    // Two limits are crossed. 5 GiB does not fit a 32-bit byte offset, and the second value lies
    // in sector 2^32 + 7, which cut to 32 bits would become sector 7.
    const std::uint64_t offsets[] = {5ULL << 30, (1ULL << 32) * 512 + 512 * 7};
    for (std::uint64_t off : offsets) {
        // Derived from the offset so that the two markers differ; bytes left by one round cannot
        // pass for the other's.
        const std::uint64_t marker = off ^ 0x5A5A5A5A5A5A5A5AULL;
        ASSERT_EQ(sim.nodes().pwrite(fd, &marker, sizeof(marker), off), 8);
        std::uint64_t back = 0;
        const int raw = ::open(big.image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::pread(raw, &back, 8, static_cast<off_t>(off)), 8);
        ::close(raw);
        EXPECT_EQ(back, marker);
    }
    sim.nodes().close(fd);
}

TEST_F(SimNodes, FaultKnobs) {
    // A row holds the faults to set and a check that runs while they are active. The checks are
    // lambdas, where a failing ASSERT would leave only the lambda, so they use EXPECT.
    struct Case {
        const char* name;
        Faults faults;
        std::function<void(SimNodes&)> check;
    };
    auto& t = *this;
    std::vector<std::uint8_t> buf(4096, 0x11);
    const Case cases[] = {
        {"open fails with errno", Faults{.openErrno = EACCES},
         [](SimNodes& s) {
             // Tried twice because openErrno stays in force, unlike busyOpens in the next row,
             // which counts down.
             for (int i = 0; i < 2; ++i) {
                 errno = 0;
                 EXPECT_EQ(s.open("/dev/sdb1", O_RDONLY), -1);
                 EXPECT_EQ(errno, EACCES);
             }
         }},
        {"busy n times", Faults{.busyOpens = 2},
         [](SimNodes& s) {
             for (int i = 0; i < 2; ++i) {
                 errno = 0;
                 EXPECT_EQ(s.open("/dev/sdb", O_RDONLY), -1);
                 EXPECT_EQ(errno, EBUSY);
             }
             const int fd = s.open("/dev/sdb", O_RDONLY);
             EXPECT_GE(fd, 0);
             s.sim.nodes().close(fd);
             // The counter can be read back from the disk: each refused open took one off, 2 to 1
             // to 0, and the open that succeeded left it at 0.
             EXPECT_EQ(s.disk->faults().busyOpens, 0);
         }},
        {"short read", Faults{.shortReads = 1},
         [&buf](SimNodes& s) {
             const int fd = s.open("/dev/sdb", O_RDONLY);
             // A short transfer moves half of what was asked, and with shortReads at 1 only the
             // first read is affected.
             EXPECT_EQ(s.sim.nodes().pread(fd, buf.data(), 4096, 0), 2048);
             EXPECT_EQ(s.sim.nodes().pread(fd, buf.data(), 4096, 0), 4096);
             s.sim.nodes().close(fd);
         }},
        {"short write", Faults{.shortWrites = 1},
         [](SimNodes& s) {
             // Has its own bytes because the shared buf was read into by the short read row and no
             // longer holds 0x11.
             const std::vector<std::uint8_t> ones(4096, 0x11);
             const int fd = s.open("/dev/sdb", O_RDWR);
             EXPECT_EQ(s.sim.nodes().pwrite(fd, ones.data(), 4096, 0), 2048);
             // Byte 2047 is the last one of the half that was written and byte 2048 the first one
             // left out. This relies on no earlier row having put data there.
             EXPECT_EQ(s.imageBytes(2047, 2), (std::vector<std::uint8_t>{0x11, 0x00}));  // only half reached the image
             EXPECT_EQ(s.sim.nodes().pwrite(fd, ones.data(), 4096, 0), 4096);
             s.sim.nodes().close(fd);
         }},
        {"n-th write fails", Faults{.failWriteAt = 2},
         [&buf](SimNodes& s) {
             const int fd = s.open("/dev/sdb", O_RDWR);
             // Writes are counted from 1 after the faults are set: this is number 1, the next is
             // number 2 and fails, and the third goes through again.
             EXPECT_EQ(s.sim.nodes().pwrite(fd, buf.data(), 512, 0), 512);
             errno = 0;
             EXPECT_EQ(s.sim.nodes().pwrite(fd, buf.data(), 512, 8192), -1);
             EXPECT_EQ(errno, EIO);
             EXPECT_EQ(s.imageBytes(8192, 1)[0], 0);
             EXPECT_EQ(s.sim.nodes().pwrite(fd, buf.data(), 512, 0), 512);
             s.sim.nodes().close(fd);
         }},
        {"write covering a byte fails (disk offsets, also through a partition)",
         Faults{.failWriteAtByte = kPart1Start + 1000},
         [&buf](SimNodes& s) {
             const int fd = s.open("/dev/sdb1", O_RDWR);
             EXPECT_EQ(s.sim.nodes().pwrite(fd, buf.data(), 1000, 0), 1000);    // ends just before
             EXPECT_EQ(s.sim.nodes().pwrite(fd, buf.data(), 512, 1001), 512);   // starts just after
             errno = 0;
             // Covers 600 to 1111 and so includes byte 1000. The one-byte write after it fails as
             // well, since this fault is not used up by firing.
             EXPECT_EQ(s.sim.nodes().pwrite(fd, buf.data(), 512, 600), -1);
             EXPECT_EQ(errno, EIO);
             EXPECT_EQ(s.sim.nodes().pwrite(fd, buf.data(), 1, 1000), -1);
             s.sim.nodes().close(fd);
         }},
        {"ioctl fails", Faults{.ioctlErrno = EIO},
         [](SimNodes& s) {
             const int fd = s.open("/dev/sdb", O_RDONLY);
             platform::scsireq_t req{};
             req.cmdlen = 6;
             errno = 0;
             EXPECT_EQ(s.sim.nodes().ioctl(fd, platform::SCIOCCOMMAND, &req), -1);
             EXPECT_EQ(errno, EIO);
             s.sim.nodes().close(fd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk->setFaults(c.faults);
        c.check(t);
        // Faults such as openErrno and failWriteAtByte last until replaced, so they must not reach
        // the next row.
        disk->setFaults(Faults{});
    }
}

// A zero range is a write of zeros that moves no bytes: the same window, end and fault rules
// (it counts as a write for failWriteAt, failWriteAtByte and shortWrites), logged as "zero";
// zeroRangeErrno refuses it before it counts, changing nothing.
TEST_F(SimNodes, ZeroRangesAreWritesOfZeros) {
    struct Case {
        const char* name;
        Faults faults;
        const char* node;
        int flags;
        std::uint64_t offset;  // on the node
        std::size_t len;
        ssize_t expected;      // bytes zeroed from offset, or -1
        int err;               // errno when -1
    } const cases[] = {
        {"through a partition window", {}, "/dev/sdb1", O_RDWR, 1000, 3000, 3000, 0},
        {"cut at the end of the window", {}, "/dev/sdb2", O_RDWR, kPart2Len - 100, 4096, 100, 0},
        {"at the end of the disk", {}, "/dev/sdb", O_RDWR, kDiskBytes, 512, -1, ENOSPC},
        {"the n-th write", Faults{.failWriteAt = 1}, "/dev/sdb", O_RDWR, 4096, 8192, -1, EIO},
        {"covering the failing byte", Faults{.failWriteAtByte = kPart1Start + 5000}, "/dev/sdb1", O_RDWR, 4096, 8192,
         -1, EIO},
        {"short", Faults{.shortWrites = 1}, "/dev/sdb", O_RDWR, 4096, 8192, 4096, 0},
        {"refused, before it counts", Faults{.failWriteAt = 1, .zeroRangeErrno = EOPNOTSUPP}, "/dev/sdb", O_RDWR, 4096,
         8192, -1, EOPNOTSUPP},
        {"read-only descriptor", {}, "/dev/sdb", O_RDONLY, 4096, 8192, -1, EBADF},
    };
    const std::vector<std::uint8_t> ones(16384, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the node's window starts on the disk, needed to turn the row's offset into an
        // image offset.
        const std::uint64_t base = std::string(c.node) == "/dev/sdb1" ? kPart1Start
                                   : std::string(c.node) == "/dev/sdb2" ? kPart2Start
                                                                         : 0;
        // Puts the 16384 seed bytes where the range starts, moved back if they would run past the
        // disk. For the row at the end of the disk this gives 1048576 - 16384 = 1032192.
        const std::uint64_t seeded = std::min<std::uint64_t>(base + c.offset, kDiskBytes - ones.size());
        const int whole = open("/dev/sdb", O_RDWR);
        ASSERT_EQ(sim.nodes().pwrite(whole, ones.data(), ones.size(), seeded), static_cast<ssize_t>(ones.size()));
        sim.nodes().close(whole);
        // Set only after seeding, as the seed is a write too and would use up failWriteAt or
        // shortWrites. Clearing the log likewise drops the seed's entries, so that the range is
        // entry 1 below.
        disk->setFaults(c.faults);
        disk->clearLog();

        const int fd = open(c.node, c.flags);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(sim.nodes().zeroRange(fd, c.offset, c.len), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(errno, c.err);
        }
        sim.nodes().close(fd);
        // Logged like a write: not when the descriptor cannot write at all.
        const auto log = disk->log();
        if (c.err == EBADF) {
            EXPECT_EQ(ops(log), (std::vector<std::string>{"open", "close"}));
        } else {
            ASSERT_EQ(ops(log), (std::vector<std::string>{"open", "zero", "close"}));
            // The log keeps the request as the caller made it: the offset on the node and the full
            // length, even where fewer bytes were zeroed. The row cut at the window logs 4096
            // though only 100 bytes changed.
            EXPECT_EQ(log[1].offset, c.offset);
            EXPECT_EQ(log[1].length, c.len);
            EXPECT_TRUE(log[1].wrote());
        }
        // Zeros exactly where the range reached, the old bytes around it.
        const std::size_t zeroed = c.expected > 0 ? static_cast<std::size_t>(c.expected) : 0;
        const std::vector<std::uint8_t> bytes = imageBytes(seeded, ones.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::uint64_t at = seeded + i;
            // For the cut row this is true for disk bytes 655260 to 655359; the seed goes on
            // behind the partition's end and must still be 0x11 there.
            const bool inside = at >= base + c.offset && at < base + c.offset + zeroed;
            ASSERT_EQ(bytes[i], inside ? 0 : 0x11) << "byte " << at;
        }
        // A refused zero range did not use up the write fault.
        if (c.faults.zeroRangeErrno != 0) {
            EXPECT_EQ(disk->faults().failWriteAt, c.faults.failWriteAt);
        }
        // Otherwise the next round's seeding write would run into the fault.
        disk->setFaults(Faults{});
    }
}

TEST_F(SimNodes, ExclusiveOpensAgainstMountsAndHolders) {
    // Mounted for the table below only; removeMount takes the mount point, not the device.
    sim.addMount({"/dev/sdb1", dir.path(), "vfat", "", false});
    struct Case {
        const char* node;
        int flags;
        bool ok;
    } const mounted[] = {
        {"/dev/sdb", O_RDWR | O_EXCL, false},  // a partition of it is mounted
        {"/dev/sdb1", O_RDONLY | O_EXCL, false},
        {"/dev/sdb2", O_RDWR | O_EXCL, true},
        {"/dev/sdb1", O_RDWR, true},  // plain opens are not exclusive
        {"/dev/sg1", O_RDWR | O_EXCL, true},
    };
    for (const Case& c : mounted) {
        SCOPED_TRACE(c.node);
        errno = 0;
        const int fd = open(c.node, c.flags);
        EXPECT_EQ(fd >= 0, c.ok);
        // Closed within the round, because an exclusive descriptor left open would block later
        // opens by itself rather than through the mount.
        if (fd >= 0)
            sim.nodes().close(fd);
        else
            EXPECT_EQ(errno, EBUSY);
    }
    sim.removeMount(dir.path());

    // With the mount gone, an exclusive descriptor plays the same part: holding sdb2 blocks sdb2
    // and the whole disk, but not its sibling sdb1.
    const int holder = open("/dev/sdb2", O_RDWR | O_EXCL);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(open("/dev/sdb", O_RDWR | O_EXCL), -1);
    EXPECT_EQ(open("/dev/sdb2", O_RDONLY | O_EXCL), -1);
    const int p1 = open("/dev/sdb1", O_RDWR | O_EXCL);
    EXPECT_GE(p1, 0);
    sim.nodes().close(p1);
    sim.nodes().close(holder);
    // Works only because both partition holders have been closed just before.
    const int whole = open("/dev/sdb", O_RDWR | O_EXCL);
    EXPECT_GE(whole, 0);
    EXPECT_EQ(open("/dev/sdb1", O_RDONLY | O_EXCL), -1);  // the whole disk is held
    sim.nodes().close(whole);
}

TEST_F(SimNodes, CommandLogRecordsEveryCall) {
    const int fd = open("/dev/sdb1", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[512] = {};
    sim.nodes().pwrite(fd, buf, 512, 1024);
    // Reads from position 0, as the log confirms below: the pwrite at 1024 did not move the
    // descriptor's position.
    sim.nodes().read(fd, buf, 100);
    platform::scsireq_t req{};
    req.cmd[0] = 0x00;
    req.cmdlen = 6;
    sim.nodes().ioctl(fd, platform::SCIOCCOMMAND, &req);
    platform::mountinfo_t info{};
    // Has no responder here and fails, yet it is logged; the result is not checked because only
    // the record matters.
    sim.nodes().ioctl(fd, platform::KIVFSIOC_GETMOUNTINFO, &info);
    sim.nodes().flush(fd);
    sim.nodes().close(fd);

    const auto log = disk->log();
    EXPECT_EQ(ops(log), (std::vector<std::string>{"open", "write", "read", "scsi", "mountinfo", "flush", "close"}));
    ASSERT_EQ(log.size(), 7U);
    EXPECT_EQ(log[0].path, "/dev/sdb1");
    EXPECT_EQ(log[0].flags, O_RDWR);
    // Offsets are logged as given on sdb1, without the partition's start of 65536.
    EXPECT_EQ(log[1].offset, 1024U);
    EXPECT_EQ(log[1].length, 512U);
    EXPECT_EQ(log[2].offset, 0U);
    EXPECT_EQ(log[2].length, 100U);
    // Holds cmdlen bytes of the command, 6 here, not the whole cmd array.
    EXPECT_EQ(log[3].cdb, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
    disk->clearLog();
    EXPECT_TRUE(disk->log().empty());
}

TEST_F(SimNodes, PassThroughGoesToTheResponder) {
    const int fd = open("/dev/sdb", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Sends one command and returns the request as the responder filled it in, while the data
    // itself goes straight to the caller's buffer.
    auto run = [&](std::uint8_t opcode, std::uint8_t* data, std::uint32_t len) {
        platform::scsireq_t req{};
        req.flags = platform::SCCMD_READ;
        req.cmd[0] = opcode;
        req.cmdlen = opcode == 0x25 ? 10 : 6;
        req.databuf = reinterpret_cast<std::uintptr_t>(data);
        req.datalen = len;
        req.senselen = 24;
        // The call succeeds even when the device rejects the command; that outcome is in status,
        // retsts and the sense bytes.
        EXPECT_EQ(sim.nodes().ioctl(fd, platform::SCIOCCOMMAND, &req), 0);
        return req;
    };
    // The default responder: a plausible plain disk.
    std::uint8_t data[64] = {};
    auto tur = run(0x00, nullptr, 0);
    EXPECT_EQ(tur.status, 0);
    EXPECT_EQ(tur.retsts, platform::SCCMD_OK);
    auto inq = run(0x12, data, 36);
    EXPECT_EQ(inq.datalen_used, 36U);
    // INQUIRY data has the vendor in 8 bytes from offset 8 and the product in 16 bytes from offset
    // 16, both padded with blanks and without a terminating zero, hence the explicit lengths.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 8, 8), "Tavo    ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 16, 16), "QTR-S512        ");
    // READ CAPACITY gives the address of the last block, not the count, in big-endian order:
    // 1048576 / 512 = 2048 blocks, so bytes 2 and 3 are 0x07 and 0xFF.
    auto cap = run(0x25, data, 8);
    EXPECT_EQ(cap.datalen_used, 8U);
    EXPECT_EQ(data[3], 0xFF);  // last LBA 2047 = 0x7FF
    EXPECT_EQ(data[2], 0x07);
    // An opcode the default responder does not know gets a check condition with fixed-format
    // sense: key 5, illegal request, in the low half of byte 2, and code 0x20, invalid opcode, in
    // byte 12.
    auto bad = run(0xFB, data, 16);
    EXPECT_EQ(bad.status, 0x02);
    EXPECT_EQ(bad.retsts, platform::SCCMD_SENSE);
    EXPECT_EQ(bad.senselen_used, 18);
    EXPECT_EQ(bad.sense[2] & 0x0F, 5);
    EXPECT_EQ(bad.sense[12], 0x20);
    EXPECT_EQ(bad.datalen_used, 0U);

    // A responder of the test's own sees the request's buffer.
    disk->setScsiResponder([](platform::scsireq_t& req, std::uint8_t* buf) {
        // Requests without data, like the one sent through sg1 below, leave databuf at zero, so
        // the pointer is tested before it is filled.
        if (buf) std::memset(buf, 0xCD, req.datalen);
        req.datalen_used = req.datalen;
        req.retsts = platform::SCCMD_TIMEOUT;
    });
    std::memset(data, 0, sizeof(data));
    auto custom = run(0xFB, data, 10);
    EXPECT_EQ(custom.retsts, platform::SCCMD_TIMEOUT);
    EXPECT_EQ(custom.datalen_used, 10U);
    // With datalen 10, byte 9 is the last one filled and byte 10 keeps the zero set before the
    // call.
    EXPECT_EQ(data[9], 0xCD);
    EXPECT_EQ(data[10], 0);

    // The SCSI generic node reaches the same device; it moves no bytes itself.
    const int sg = open("/dev/sg1", O_RDWR);
    ASSERT_GE(sg, 0);
    platform::scsireq_t req{};
    req.cmdlen = 6;
    EXPECT_EQ(sim.nodes().ioctl(sg, platform::SCIOCCOMMAND, &req), 0);
    // The timeout comes from the responder set above, which shows that sg1 and sdb share it.
    EXPECT_EQ(req.retsts, platform::SCCMD_TIMEOUT);
    errno = 0;
    EXPECT_EQ(sim.nodes().read(sg, data, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    sim.nodes().close(sg);
    sim.nodes().close(fd);
}

TEST_F(SimNodes, ControlRequestErrors) {
    const int fd = open("/dev/sdb1", O_RDONLY);
    ASSERT_GE(fd, 0);
    platform::mountinfo_t info{};
    struct Case {
        const char* name;
        std::uint64_t request;
        void* arg;
        int err;
    } const cases[] = {
        {"mount info without a card file system", platform::KIVFSIOC_GETMOUNTINFO, &info, ENOTTY},
        {"unknown request", 0x12345678, &info, ENOTTY},
        {"null pass-through", platform::SCIOCCOMMAND, nullptr, EFAULT},
        {"null mount info", platform::KIVFSIOC_GETMOUNTINFO, nullptr, EFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(sim.nodes().ioctl(fd, c.request, c.arg), -1);
        EXPECT_EQ(errno, c.err);
    }
    // The responder's return value becomes the outcome: 0 lets the ioctl succeed with the filled
    // structure, anything else, like EIO below, turns into -1 with that errno.
    disk->setMountInfoResponder([](platform::mountinfo_t& mi) {
        mi.MountStatus = platform::MOUNT_STATUS_INCONSISTED_VOLUME;
        mi.MasterVDSExtentLocation = 32;
        return 0;
    });
    ASSERT_EQ(sim.nodes().ioctl(fd, platform::KIVFSIOC_GETMOUNTINFO, &info), 0);
    EXPECT_EQ(info.MountStatus, platform::MOUNT_STATUS_INCONSISTED_VOLUME);
    EXPECT_EQ(info.MasterVDSExtentLocation, 32U);
    disk->setMountInfoResponder([](platform::mountinfo_t&) { return EIO; });
    errno = 0;
    EXPECT_EQ(sim.nodes().ioctl(fd, platform::KIVFSIOC_GETMOUNTINFO, &info), -1);
    EXPECT_EQ(errno, EIO);
    sim.nodes().close(fd);
    // Once closed, the descriptor number is unknown to the nodes, which gives EBADF.
    errno = 0;
    EXPECT_EQ(sim.nodes().ioctl(fd, platform::SCIOCCOMMAND, &info), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SimNodes, PlainFilesAndPathsThatAreNoNodes) {
    const std::string file = dir.file("plain.img");
    {
        // Made through the host, since the file must exist with its final size before the nodes
        // open it.
        const int raw = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::ftruncate(raw, 8192), 0);
        ::close(raw);
    }
    disk->clearLog();
    const int fd = open(file.c_str(), O_RDWR | O_EXCL);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim.nodes().pwrite(fd, "x", 1, 8191), 1);
    errno = 0;
    EXPECT_EQ(sim.nodes().pwrite(fd, "x", 1, 8192), -1);  // fixed size, like any medium
    EXPECT_EQ(errno, ENOSPC);
    platform::scsireq_t req{};
    req.cmdlen = 6;
    // SCSI commands need a device behind the descriptor; a plain file answers ENOTTY.
    EXPECT_EQ(sim.nodes().ioctl(fd, platform::SCIOCCOMMAND, &req), -1);
    EXPECT_EQ(errno, ENOTTY);
    std::uint64_t bytes = 0;
    std::uint32_t block = 0;
    ASSERT_EQ(sim.nodes().getSize(fd, bytes, block), 0);
    EXPECT_EQ(bytes, 8192U);
    sim.nodes().close(fd);
    // The disk's log covers its own nodes only, so work on a plain file leaves no trace there.
    EXPECT_TRUE(disk->log().empty());

    // Some of these normally exist on the host, but a host device or a directory is neither a
    // simulated node nor a plain file and is reported as missing.
    for (const char* path : {"/dev/null", "/dev/sdz", "/nonexistent/x", "/tmp"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(open(path, O_RDONLY), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    // The link lies in the test's own directory but leads to a device, so it is refused for what
    // it points to.
    ASSERT_EQ(::symlink("/dev/null", dir.file("link").c_str()), 0);
    EXPECT_EQ(open(dir.file("link").c_str(), O_RDONLY), -1);
}

TEST_F(SimNodes, AdoptTakesOverADescriptorOfTheSameImage) {
    const int original = open("/dev/sdb2", O_RDWR);
    ASSERT_GE(original, 0);
    // open returns a real host descriptor, which is why it can be duplicated. The copy has a
    // number the nodes do not know until it is adopted.
    const int copy = ::fcntl(original, F_DUPFD_CLOEXEC, 0);  // as it arrives over a socket
    // Adopting keeps the number. The path given decides the window, here that of sdb2, because the
    // descriptor itself refers to the whole image.
    ASSERT_EQ(sim.nodes().adopt(copy, "/dev/sdb2"), copy);
    EXPECT_EQ(sim.nodes().pwrite(copy, "z", 1, kPart2Len - 1), 1);
    EXPECT_EQ(sim.nodes().pwrite(copy, "z", 1, kPart2Len), -1);  // the window holds
    EXPECT_EQ(imageBytes(kPart2Start + kPart2Len - 1, 1)[0], 'z');
    EXPECT_EQ(disk->log().back().op, "write");
    errno = 0;
    EXPECT_EQ(sim.nodes().adopt(copy, "/dev/sdb2"), -1);  // already known
    sim.nodes().close(copy);
    sim.nodes().close(original);

    // A descriptor of another file is refused and left open for its owner.
    TempDir other;
    const int foreign = ::open(other.file("x").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(foreign, 0);
    errno = 0;
    EXPECT_EQ(sim.nodes().adopt(foreign, "/dev/sdb"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_GE(::fcntl(foreign, F_GETFD), 0);
    // A plain file adopts by its own path.
    EXPECT_EQ(sim.nodes().adopt(foreign, other.file("x").c_str()), foreign);
    EXPECT_EQ(sim.nodes().close(foreign), 0);
}

TEST_F(SimNodes, RemovedDiskFailsItsDescriptors) {
    const int fd = open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    // Takes the disk's name, not its node path. The open descriptor stays known: reads on it give
    // ENXIO, but it can and must still be closed.
    sim.removeDisk("sdb");
    char c;
    errno = 0;
    EXPECT_EQ(sim.nodes().read(fd, &c, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(open("/dev/sdb", O_RDONLY), -1);
    EXPECT_EQ(sim.device("/dev/sdb1"), nullptr);
    EXPECT_EQ(sim.nodes().close(fd), 0);
}

TEST_F(SimNodes, BadDiskSpecsAreRefused) {
    // Builds a spec that is valid apart from its name, so each variant below has one thing wrong
    // with it.
    auto spec = [&](const char* name) {
        DiskSpec s;
        s.name = name;
        s.image = dir.file(std::string(name) + ".img");
        s.sizeBytes = 4096;
        return s;
    };
    DiskSpec outside = spec("sdd");
    // Starts inside the 4096-byte disk but ends at 2048 + 4096 = 6144.
    outside.partitions = {{2048, 4096}};
    DiskSpec noSize = spec("sde");
    noSize.sizeBytes = 0;
    DiskSpec badBlock = spec("sdf");
    badBlock.blockSize = 1000;
    DiskSpec clash = spec("sdg");
    // The name sdg is free; only the generic node is already taken by the fixture's disk.
    clash.sgName = "sg1";
    // The first two are wrong by name alone: sdb already exists, and the other contains a path.
    for (const DiskSpec& s : {spec("sdb"), spec("../x"), outside, noSize, badBlock, clash}) {
        SCOPED_TRACE(s.name);
        EXPECT_ANY_THROW(sim.addDisk(s));
    }
    EXPECT_EQ(sim.device("/dev/sdd"), nullptr);
    EXPECT_EQ(sim.device("/dev/sdg"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.file("sdg.img")));  // refused before its image was made
}

TEST_F(SimNodes, WorkerThreadsShareTheMachine) {
    constexpr int kThreads = 4;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([this, t] {
            // Each thread needs its own descriptor, because seek and write are two calls and a
            // shared position could be moved between them.
            const int fd = open("/dev/sdb", O_RDWR);
            std::vector<std::uint8_t> buf(4096, static_cast<std::uint8_t>(t + 1));
            for (int i = 0; i < 50; ++i) {
                // Thread t writes blocks t * 50 to t * 50 + 49, so no two threads touch the same
                // bytes. The last block, 199, ends at 819200, within the 1 MiB disk.
                const auto off = static_cast<std::uint64_t>((t * 50 + i) * 4096);
                sim.nodes().seek(fd, static_cast<std::int64_t>(off), SEEK_SET);
                sim.nodes().write(fd, buf.data(), buf.size());
            }
            sim.nodes().close(fd);
        });
    }
    // The image may be read only after all the writers have finished.
    for (auto& w : workers) w.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(imageBytes(static_cast<std::uint64_t>(t * 50 * 4096 + 4095), 1)[0], t + 1);
}

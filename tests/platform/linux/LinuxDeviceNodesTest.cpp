/*
 * Exercises LinuxDeviceNodes against real descriptors: first on image files in a temporary folder,
 * then on a loop device laid over such a file. Tests transfer data through the nodes and then
 * compare it with what a plain system call sees in the image, so an error made the same way in
 * both reading and writing still shows. Patterned bytes make misplaced data visible, and a vector
 * that mirrors the image shows whether neighbouring bytes survived. The block device tests share a
 * fixture that attaches the loop device before each test and detaches it afterwards, and they run
 * once per logical block size. Where the host lacks root, loop support or a file system feature,
 * tests skip instead of failing.
 */
#include "platform/Records.h"
#include "platform/linux/LinuxDeviceNodes.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace platform;
using namespace platform::linuxhost;
using platformtest::TempDir;

namespace {

// Seven is odd, so i * 7 runs through all 256 byte values before repeating, and i >> 8 shifts
// every following run by one. With seed 1, byte 0 is 1 and byte 256 is 2, so data displaced by a
// whole 512-byte sector does not compare equal. The sequence repeats only after 64 KiB.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Reads bytes straight from a file, bypassing the code under test.
std::vector<std::uint8_t> rawRead(const std::string& path, std::uint64_t off, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened gives an empty vector, which then fails the caller's
    // comparison.
    if (fd < 0)
        return {};
    const ssize_t got = ::pread(fd, v.data(), n, static_cast<off_t>(off));
    ::close(fd);
    // The result shrinks to the bytes really read, so its length also tells where the file ended;
    // a failed read leaves it empty.
    v.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return v;
}

// The file is created if needed but not truncated, so bytes outside the written range stay, and an
// empty vector just creates an empty file. The ASSERT macros need a void function, and a failure
// in here returns from this helper only, not from the calling test.
void rawWrite(const std::string& path, std::uint64_t off, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)), static_cast<ssize_t>(bytes.size()));
    // The bytes are pushed out to the file before a test looks at them through another descriptor.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// Members are initialised in the order of declaration, and nodes is constructed from topology, so
// topology has to stay first.
struct Nodes {
    Nodes() : topology(LinuxPaths{}), nodes(topology) {}
    LinuxTopology topology;
    LinuxDeviceNodes nodes;
};

} // namespace

// Checks that no offset is cut to 32 bits, neither as a byte count nor as a sector number, for
// positioned transfers and for those that use the file position.
TEST(LinuxDeviceNodesFile, SparseFileBeyond4GiBAnd2TiB) {
    TempDir tmp;
    const std::string img = tmp.file("big.img");
    const std::uint64_t size = 3ULL << 40;  // 3 TiB, sparse
    {
        const int fd = ::open(img.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Some file systems limit the file size below this, which says nothing about the nodes, so
        // the test is skipped.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            GTEST_SKIP() << "the temporary file system holds no 3 TiB sparse file";
        }
        ::close(fd);
    }
    Nodes n;
    const int fd = n.nodes.open(img.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint64_t bytes = 0;
    std::uint32_t bs = 0;
    ASSERT_EQ(n.nodes.getSize(fd, bytes, bs), 0);
    EXPECT_EQ(bytes, size);
    // An image file has no logical block size of its own; the nodes report 512 for it.
    EXPECT_EQ(bs, 512U);

    // Byte offsets past 4 GiB and sectors past 2^32 (512-byte sectors).
    const std::uint64_t offsets[] = {(5ULL << 30) + 7, ((1ULL << 32) + 5) * 512, size - 600};
    std::uint8_t seed = 1;
    for (std::uint64_t off : offsets) {
        SCOPED_TRACE(off);
        // A new seed for each offset keeps data left by an earlier round from passing as the
        // current one.
        const auto data = pattern(1500, seed++);
        ASSERT_EQ(n.nodes.pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
        std::vector<std::uint8_t> back(data.size());
        ASSERT_EQ(n.nodes.pread(fd, back.data(), back.size(), off), static_cast<ssize_t>(back.size()));
        EXPECT_EQ(back, data);
        // Reading back through the nodes would also succeed if both directions used the same wrong
        // offset; only the independent read proves the place.
        EXPECT_EQ(rawRead(img, off, data.size()), data) << "landed at the exact byte offset";
    }
    // Through the position.
    const std::uint64_t sectorOff = ((1ULL << 32) + 77) * 512;
    ASSERT_EQ(n.nodes.seek(fd, static_cast<std::int64_t>(sectorOff), SEEK_SET), static_cast<std::int64_t>(sectorOff));
    const auto data = pattern(4096, 9);
    ASSERT_EQ(n.nodes.write(fd, data.data(), data.size()), 4096);
    // A write moves the position by the bytes written, and the relative seek back by 4096 must
    // land on the start again for the read.
    EXPECT_EQ(n.nodes.seek(fd, 0, SEEK_CUR), static_cast<std::int64_t>(sectorOff + 4096));
    ASSERT_EQ(n.nodes.seek(fd, -4096, SEEK_CUR), static_cast<std::int64_t>(sectorOff));
    std::vector<std::uint8_t> back(4096);
    ASSERT_EQ(n.nodes.read(fd, back.data(), back.size()), 4096);
    EXPECT_EQ(back, data);
    EXPECT_EQ(rawRead(img, sectorOff, 4096), data);
    EXPECT_EQ(n.nodes.close(fd), 0);
}

// An image file keeps the usual file rules at its end: reads return what is left or 0, and writes
// extend it. EndOfTheMedium holds the differing rules for block devices.
TEST(LinuxDeviceNodesFile, PastTheEndOfARegularFileIsPosix) {
    TempDir tmp;
    const std::string img = tmp.file("small.img");
    rawWrite(img, 0, pattern(1000, 3));
    Nodes n;
    const int fd = n.nodes.open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint8_t buf[100];
    EXPECT_EQ(n.nodes.pread(fd, buf, sizeof buf, 1000), 0) << "read at the end";
    EXPECT_EQ(n.nodes.pread(fd, buf, sizeof buf, 5000), 0) << "read past the end";
    EXPECT_EQ(n.nodes.pread(fd, buf, sizeof buf, 950), 50) << "read across the end";
    const auto more = pattern(10, 8);
    EXPECT_EQ(n.nodes.pwrite(fd, more.data(), more.size(), 2000), 10) << "a regular file grows";
    std::uint64_t bytes = 0;
    std::uint32_t bs = 0;
    ASSERT_EQ(n.nodes.getSize(fd, bytes, bs), 0);
    // The write of 10 bytes at 2000 leaves a gap after byte 999 and sets the new size to 2000 +
    // 10.
    EXPECT_EQ(bytes, 2010U);
    EXPECT_EQ(n.nodes.seek(fd, 0, SEEK_END), 2010);
    EXPECT_EQ(n.nodes.read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(n.nodes.flush(fd), 0);
    EXPECT_EQ(n.nodes.close(fd), 0);
}

// A zero range of an image file: zeros exactly there, and past the end the file grows as it
// would for a write; a descriptor that cannot write and a node with no bytes refuse it.
TEST(LinuxDeviceNodesFile, ZeroRangesOfARegularFile) {
    TempDir tmp;
    const std::string img = tmp.file("zero.img");
    auto expected = pattern(8192, 5);
    rawWrite(img, 0, expected);
    Nodes n;
    const int fd = n.nodes.open(img.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The skip below depends on errno, so a stale value must not be mistaken for the result of
    // this call.
    errno = 0;
    const ssize_t inside = n.nodes.zeroRange(fd, 100, 5000);
    if (inside < 0 && errno == EOPNOTSUPP)
        GTEST_SKIP() << "the temporary folder's file system has no zero ranges";
    EXPECT_EQ(inside, 5000);
    // The range starts at 100 and is 5000 long, so bytes 100 to 5099 become zero and byte 5100
    // keeps its pattern.
    std::fill(expected.begin() + 100, expected.begin() + 5100, 0);
    EXPECT_EQ(n.nodes.zeroRange(fd, 10000, 500), 500) << "past the end";
    // The file grows from 8192 to 10000 + 500 bytes. The gap from 8192 to 9999 was never written
    // and reads as zeros too, which the resize reproduces.
    expected.resize(10500, 0);
    std::vector<std::uint8_t> back(expected.size());
    EXPECT_EQ(n.nodes.pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, expected);
    EXPECT_EQ(n.nodes.zeroRange(fd, 0, 0), 0);
    EXPECT_EQ(n.nodes.close(fd), 0);
    // Asking for 20000 bytes, more than the file should hold, makes the comparison check its exact
    // size of 10500 as well.
    EXPECT_EQ(rawRead(img, 0, 20000), expected);

    const int reader = n.nodes.open(img.c_str(), O_RDONLY | O_CLOEXEC);
    errno = 0;
    EXPECT_EQ(n.nodes.zeroRange(reader, 0, 512), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(n.nodes.close(reader), 0);
    const int null = n.nodes.open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    errno = 0;
    EXPECT_EQ(n.nodes.zeroRange(null, 0, 512), -1);
    // The null device is open for writing, so the refusal comes from the kind of node and not from
    // the access mode, hence a different error than for the read-only descriptor.
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(n.nodes.close(null), 0);
}

// Covers the error contract: each refused call returns -1 and errno tells the reason, which
// callers can use to tell a bad argument from an unsupported node.
TEST(LinuxDeviceNodesFile, ControlRequestsAndBadArguments) {
    TempDir tmp;
    const std::string img = tmp.file("x.img");
    // The empty vector creates a file of zero length, enough for requests that are refused anyway.
    rawWrite(img, 0, {});
    Nodes n;
    errno = 0;
    EXPECT_EQ(n.nodes.open(img.c_str(), O_RDWR | O_CREAT), -1) << "nodes are never created";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(n.nodes.open(img.c_str(), O_RDWR | O_TRUNC), -1);
    EXPECT_EQ(n.nodes.open(nullptr, O_RDONLY), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(n.nodes.open(tmp.file("missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);

    const int fd = n.nodes.open(img.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    scsireq_t req{};
    req.cmdlen = 6;
    errno = 0;
    EXPECT_EQ(n.nodes.ioctl(fd, SCIOCCOMMAND, &req), -1) << "an image file has no SCSI device";
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(n.nodes.ioctl(fd, SCIOCCOMMAND, nullptr), -1);
    // The same request with a valid structure gives ENOTTY on this file, so the null pointer is
    // noticed before the kind of node matters.
    EXPECT_EQ(errno, EFAULT);
    mountinfo_t info{};
    EXPECT_EQ(n.nodes.ioctl(fd, KIVFSIOC_GETMOUNTINFO, &info), -1) << "no card file system on Linux";
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(n.nodes.ioctl(fd, 0x1234, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    std::uint8_t b = 0;
    // 2^63 is one more than the largest signed 64-bit offset, so it would turn negative when
    // converted for the system call.
    EXPECT_EQ(n.nodes.pread(fd, &b, 1, 1ULL << 63), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(n.nodes.close(fd), 0);
    EXPECT_EQ(n.nodes.read(-1, &b, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(n.nodes.adopt(-1, img.c_str()), -1);
    EXPECT_EQ(errno, EBADF);
}

// Descriptors opened elsewhere can be used in two ways: handed over with adopt, or simply passed
// to a call.
TEST(LinuxDeviceNodesFile, AdoptedAndForeignDescriptorsWork) {
    TempDir tmp;
    const std::string img = tmp.file("a.img");
    rawWrite(img, 0, pattern(4096, 5));
    Nodes n;
    const int fd = ::open(img.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Adopting keeps the descriptor number, and from then on closing goes through the nodes, which
    // end the real descriptor.
    EXPECT_EQ(n.nodes.adopt(fd, img.c_str()), fd);
    std::uint8_t b[4];
    EXPECT_EQ(n.nodes.pread(fd, b, 4, 100), 4);
    EXPECT_EQ(n.nodes.close(fd), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "close closes the descriptor";

    // A descriptor never seen is taken over on first use.
    const int other = ::open(img.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    std::uint64_t bytes = 0;
    std::uint32_t bs = 0;
    EXPECT_EQ(n.nodes.getSize(other, bytes, bs), 0);
    EXPECT_EQ(bytes, 4096U);
    EXPECT_EQ(n.nodes.close(other), 0);
}

// Block devices, through a loop device over an image file. Needs root and loop support.
class LinuxDeviceNodesBlock : public ::testing::TestWithParam<std::uint32_t> {
protected:
    // Attaches a loop device with the requested logical block size to a patterned image. A skip in
    // here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        m_image = m_tmp.file("loop.img");
        rawWrite(m_image, 0, pattern(kSize, 0x40));
        // With --show, losetup prints the path of the device it picked, which is the only way to
        // learn it; its error output is dropped because a failure becomes a skip.
        const std::string cmd = "losetup -f --show -b " + std::to_string(GetParam()) + " " + m_image + " 2>/dev/null";
        std::FILE* p = ::popen(cmd.c_str(), "r");
        if (!p)
            GTEST_SKIP() << "losetup cannot be run";
        char line[256] = {};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        const int rc = ::pclose(p);
        // Both the output and the exit status must be good before m_loop is set, so that a failed
        // attach leaves it empty.
        if (!got || rc != 0)
            GTEST_SKIP() << "no loop device available (losetup failed)";
        m_loop = line;
        // The line ends in a newline, which would otherwise become part of the path given to open
        // and to losetup -d.
        while (!m_loop.empty() && (m_loop.back() == '\n' || m_loop.back() == ' '))
            m_loop.pop_back();
    }

    // An empty m_loop means that nothing was attached. Detaching happens here, before the
    // fixture's members are destroyed, so the image's folder object still exists at that time.
    // Tests should have closed their descriptors by then.
    void TearDown() override {
        if (!m_loop.empty())
            (void)std::system(("losetup -d " + m_loop).c_str());
    }

    // 1 MiB is a whole number of blocks for both sizes, 2048 of 512 bytes or 256 of 4096, so the
    // device is exactly as long as the image.
    static constexpr std::size_t kSize = 1 << 20;
    TempDir m_tmp;
    std::string m_image;
    std::string m_loop;
    Nodes m_n;
};

TEST_P(LinuxDeviceNodesBlock, RawSemanticsAndGeometry) {
    const std::uint32_t bs = GetParam();
    const int fd = m_n.nodes.open(m_loop.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_DIRECT, 0) << "block nodes are used O_DIRECT";
    std::uint64_t bytes = 0;
    std::uint32_t blockSize = 0;
    ASSERT_EQ(m_n.nodes.getSize(fd, bytes, blockSize), 0);
    EXPECT_EQ(bytes, kSize);
    EXPECT_EQ(blockSize, bs);

    // Fill the cache if there were one, then change the medium behind the node's back.
    std::vector<std::uint8_t> before(bs);
    ASSERT_EQ(m_n.nodes.pread(fd, before.data(), bs, 0), static_cast<ssize_t>(bs));
    // Seeds 0x40 and 0x99 give patterns that differ in every byte, so an old block cannot match
    // even in part.
    const auto changed = pattern(bs, 0x99);
    rawWrite(m_image, 0, changed);
    std::vector<std::uint8_t> after(bs);
    ASSERT_EQ(m_n.nodes.pread(fd, after.data(), bs, 0), static_cast<ssize_t>(bs));
    EXPECT_EQ(after, changed) << "the read came from the medium, not from a cache";
    EXPECT_EQ(m_n.nodes.flush(fd), 0);
    EXPECT_EQ(m_n.nodes.close(fd), 0);
}

// O_DIRECT moves whole blocks between aligned addresses, so a write that covers part of a block
// has to preserve the rest of it. The cases vary the offset, the length and the buffer address
// separately.
TEST_P(LinuxDeviceNodesBlock, UnalignedTransfersKeepTheNeighbours) {
    const std::uint32_t bs = GetParam();
    const int fd = m_n.nodes.open(m_loop.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Model of the medium, starting with the same size and seed that SetUp wrote. "Across blocks"
    // with 512-byte blocks writes 521 bytes at 6653: the last 3 of block 12, all of block 13 and
    // the first 6 of block 14.
    std::vector<std::uint8_t> image = pattern(kSize, 0x40);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        std::size_t bufferShift;  // bytes past an aligned address
    } cases[] = {
        {"aligned, aligned buffer", std::uint64_t{bs} * 4, bs * 2, 0},
        {"aligned, unaligned buffer", std::uint64_t{bs} * 8, bs, 3},
        {"inside one block", std::uint64_t{bs} * 10 + 5, 17, 0},
        {"across blocks", std::uint64_t{bs} * 12 + bs - 3, bs + 9, 1},
        {"head partial, tail aligned", std::uint64_t{bs} * 16 + 100, bs * 2 - 100, 0},
        {"head aligned, tail partial", std::uint64_t{bs} * 20, bs + 1, 0},
        {"larger than the bounce buffer", 777, LinuxDeviceNodes::kBounceBytes / 2 + 3 * bs + 11, 5},
    };
    std::uint8_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that ran past the end would be cut by the device, and the copy into the model
        // would overrun it.
        ASSERT_LE(c.offset + c.length, kSize);
        // The two extra pages leave room for moving the start to a page boundary, which costs
        // between 1 and 4096 bytes; an address that is already aligned moves by a full page.
        std::vector<std::uint8_t> storage(c.length + c.bufferShift + 4096 * 2);
        std::uint8_t* base = storage.data() + (4096 - reinterpret_cast<std::uintptr_t>(storage.data()) % 4096);
        std::uint8_t* buf = base + c.bufferShift;
        const auto data = pattern(c.length, seed++);
        std::memcpy(buf, data.data(), c.length);
        ASSERT_EQ(m_n.nodes.pwrite(fd, buf, c.length, c.offset), static_cast<ssize_t>(c.length));
        // The model takes the writes in the same order as the device, so cases may overlap without
        // upsetting the final comparison.
        std::memcpy(image.data() + c.offset, data.data(), c.length);

        // Clearing the buffer keeps the data just written from passing as data read back.
        std::memset(buf, 0, c.length);
        ASSERT_EQ(m_n.nodes.pread(fd, buf, c.length, c.offset), static_cast<ssize_t>(c.length));
        EXPECT_EQ(std::memcmp(buf, data.data(), c.length), 0);
    }
    ASSERT_EQ(m_n.nodes.flush(fd), 0);
    EXPECT_EQ(rawRead(m_image, 0, kSize), image) << "exactly the written bytes changed";
    EXPECT_EQ(m_n.nodes.close(fd), 0);
}

// A block device cannot grow: reads at or past the end return 0, writes there fail with ENOSPC,
// and transfers that cross the end are shortened to what fits.
TEST_P(LinuxDeviceNodesBlock, EndOfTheMedium) {
    const std::uint32_t bs = GetParam();
    const int fd = m_n.nodes.open(m_loop.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> buf(3 * bs);
    EXPECT_EQ(m_n.nodes.pread(fd, buf.data(), bs, kSize), 0) << "aligned read at the end";
    EXPECT_EQ(m_n.nodes.pread(fd, buf.data(), 10, kSize + 3), 0) << "unaligned read past the end";
    // The last 100 bytes are part of a block, and the buffer address is odd, so the cut is tested
    // together with an unaligned transfer.
    EXPECT_EQ(m_n.nodes.pread(fd, buf.data() + 1, 2 * bs, kSize - 100), 100) << "read across the end is cut";
    errno = 0;
    EXPECT_EQ(m_n.nodes.pwrite(fd, buf.data(), bs, kSize), -1);
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_EQ(m_n.nodes.pwrite(fd, buf.data() + 1, 10, kSize + 7), -1);
    EXPECT_EQ(errno, ENOSPC);
    const auto tail = pattern(2 * bs, 0x11);
    EXPECT_EQ(m_n.nodes.pwrite(fd, tail.data(), tail.size(), kSize - 100), 100) << "write across the end is cut";
    ASSERT_EQ(m_n.nodes.flush(fd), 0);
    EXPECT_EQ(rawRead(m_image, kSize - 100, 100), std::vector<std::uint8_t>(tail.begin(), tail.begin() + 100));

    // The position runs from 0 to the end.
    EXPECT_EQ(m_n.nodes.seek(fd, 0, SEEK_END), static_cast<std::int64_t>(kSize));
    EXPECT_EQ(m_n.nodes.read(fd, buf.data(), bs), 0);
    errno = 0;
    // Unlike the position in a regular file, which may lie past the end, this one is refused
    // beyond the last byte.
    EXPECT_EQ(m_n.nodes.seek(fd, 1, SEEK_END), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(m_n.nodes.seek(fd, -1, SEEK_SET), -1);
    EXPECT_EQ(m_n.nodes.seek(fd, 10, SEEK_SET), 10);
    const auto some = pattern(30, 0x77);
    EXPECT_EQ(m_n.nodes.write(fd, some.data(), some.size()), 30);
    // The write of 30 bytes began at 10, so the position is 40. Neither end is on a block
    // boundary, so the position has to count bytes and not blocks.
    EXPECT_EQ(m_n.nodes.seek(fd, 0, SEEK_CUR), 40);
    EXPECT_EQ(m_n.nodes.seek(fd, -30, SEEK_CUR), 10);
    std::vector<std::uint8_t> back(30);
    EXPECT_EQ(m_n.nodes.read(fd, back.data(), back.size()), 30);
    EXPECT_EQ(back, some);
    EXPECT_EQ(m_n.nodes.close(fd), 0);
}

// BLKZEROOUT: whole logical blocks only (others are refused, nothing changed), cut at the end of
// the medium; the kernel drops the cached pages of the range, so even a buffered reader of the
// node sees the zeros.
TEST_P(LinuxDeviceNodesBlock, ZeroRangesOfABlockDevice) {
    const std::uint32_t bs = GetParam();
    const int fd = m_n.nodes.open(m_loop.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Opened directly and without O_DIRECT, so its reads go through the page cache.
    const int buffered = ::open(m_loop.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(buffered, 0);
    std::vector<std::uint8_t> image = pattern(kSize, 0x40);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        ssize_t expected;  // bytes zeroed, or -1
        int err;
    } const cases[] = {
        {"aligned", std::uint64_t{bs} * 4, bs * 3, static_cast<ssize_t>(bs) * 3, 0},
        {"unaligned start", std::uint64_t{bs} * 10 + 1, bs, -1, EINVAL},
        {"unaligned length", std::uint64_t{bs} * 12, bs + 1, -1, EINVAL},
        {"cut at the end", kSize - bs, bs * 4, static_cast<ssize_t>(bs), 0},
        {"at the end", kSize, bs, -1, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> cached(bs);
        // Loads the range into the page cache before it is zeroed, otherwise the later buffered
        // read would prove nothing. At the very end there is no block to read.
        if (c.offset < kSize) {
            ASSERT_EQ(::pread(buffered, cached.data(), bs, static_cast<off_t>(c.offset)), static_cast<ssize_t>(bs));
        }
        errno = 0;
        EXPECT_EQ(m_n.nodes.zeroRange(fd, c.offset, c.length), c.expected);
        // Refused cases leave the model alone, so the comparison with the image at the end also
        // proves that they changed nothing.
        if (c.expected < 0) {
            EXPECT_EQ(errno, c.err);
            continue;
        }
        // The count returned is used, not the one requested: "cut at the end" asks for four blocks
        // from the last one on, and only that one becomes zero.
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(c.offset), c.expected, 0);
        // Starting from 0xFF, bytes that the read does not fill cannot pass as zeros.
        std::vector<std::uint8_t> back(static_cast<std::size_t>(c.expected), 0xFF);
        EXPECT_EQ(m_n.nodes.pread(fd, back.data(), back.size(), c.offset), c.expected);
        EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](std::uint8_t b) { return b == 0; }));
        ASSERT_EQ(::pread(buffered, cached.data(), bs, static_cast<off_t>(c.offset)), static_cast<ssize_t>(bs));
        EXPECT_TRUE(std::all_of(cached.begin(), cached.end(), [](std::uint8_t b) { return b == 0; }))
            << "a page-cache reader saw the old bytes";
    }
    ::close(buffered);
    ASSERT_EQ(m_n.nodes.flush(fd), 0);
    EXPECT_EQ(rawRead(m_image, 0, kSize), image) << "exactly the zeroed bytes changed";
    EXPECT_EQ(m_n.nodes.close(fd), 0);
}

TEST_P(LinuxDeviceNodesBlock, AdoptExclusiveAndPassThrough) {
    // A descriptor from the helper arrives without O_DIRECT; adopting it sets it.
    const int raw = ::open(m_loop.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    // Confirms the starting state, so that the flag seen after adopt must come from adopt.
    ASSERT_EQ(::fcntl(raw, F_GETFL) & O_DIRECT, 0);
    ASSERT_EQ(m_n.nodes.adopt(raw, m_loop.c_str()), raw);
    EXPECT_NE(::fcntl(raw, F_GETFL) & O_DIRECT, 0);

    // No sg node behind a loop device: the request goes to the block node, which refuses it.
    std::uint8_t data[36];
    scsireq_t req{};
    req.flags = SCCMD_READ;
    req.timeout = 10;
    req.cmd[0] = 0x12;
    // The command and datalen both carry the size of the data buffer, 36 bytes, and databuf holds
    // its address as an integer.
    req.cmd[4] = sizeof data;
    req.cmdlen = 6;
    req.databuf = reinterpret_cast<std::uintptr_t>(data);
    req.datalen = sizeof data;
    req.senselen = 24;
    errno = 0;
    EXPECT_EQ(m_n.nodes.ioctl(raw, SCIOCCOMMAND, &req), -1);
    // Saved at once, since the checks that follow may change errno.
    const int err = errno;
    EXPECT_NE(err, 0);
    // The outcome is reported twice, in errno and inside the request, and both must agree even
    // though the call itself failed.
    EXPECT_EQ(req.retsts, SCCMD_UNKNOWN);
    EXPECT_EQ(req.error, err);
    EXPECT_EQ(m_n.nodes.close(raw), 0);

    // Exclusive opens exclude each other.
    const int a = m_n.nodes.open(m_loop.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    ASSERT_GE(a, 0);
    errno = 0;
    EXPECT_EQ(m_n.nodes.open(m_loop.c_str(), O_RDWR | O_EXCL | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(m_n.nodes.close(a), 0);
}

TEST_P(LinuxDeviceNodesBlock, ReusedDescriptorNumberIsRecognised) {
    // A descriptor closed behind the nodes' back whose number comes back for another file.
    const int f = m_n.nodes.open(m_image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    // Closed with the system call, so the nodes are not told. The kernel hands out the lowest free
    // number, which normally makes the next open return the same one.
    ASSERT_EQ(::close(f), 0);
    const int b = ::open(m_loop.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(b, 0);
    if (b != f) {
        ::close(b);
        GTEST_SKIP() << "the descriptor number was not reused";
    }
    std::uint64_t bytes = 0;
    std::uint32_t blockSize = 0;
    ASSERT_EQ(m_n.nodes.getSize(b, bytes, blockSize), 0);
    EXPECT_EQ(blockSize, GetParam()) << "seen as the block device, not as the old file";
    // The image and the device have the same length, and at 512 even the same block size, so there
    // only this flag shows that the descriptor was examined anew: it was opened without O_DIRECT.
    EXPECT_NE(::fcntl(b, F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(m_n.nodes.close(b), 0);
}

// With 4096, offsets that are multiples of 512 are no longer always aligned, which catches a fixed
// sector size. The suffix gives names such as EndOfTheMedium/bs512.
INSTANTIATE_TEST_SUITE_P(BlockSizes, LinuxDeviceNodesBlock, ::testing::Values(512U, 4096U),
                         [](const ::testing::TestParamInfo<std::uint32_t>& p) { return "bs" + std::to_string(p.param); });

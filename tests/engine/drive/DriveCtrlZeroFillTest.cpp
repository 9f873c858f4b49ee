// The drive controller's zero-fill of a disk, observed through the simulated disk's command
// log: sizes and places of its zero ranges (writes of zeros on a device without them), the
// default block size, progress through the formatter's relay, cancelling, failures, and a range
// across LBA 2^32 on a sparse disk.
#include "engine/support/CardTestSupport.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/base/EngineUtil.h"
#include "engine/base/ErrorCodes.h"
#include "platform/Clock.h"

#include <fcntl.h>

namespace {

using namespace cardtest;
using kivutill::DriveCtrl;
using Write = std::pair<std::uint64_t, std::uint64_t>;  // byte offset, length

constexpr std::uint64_t k2e32 = 1ULL << 32;

// Answers every report and says "stop" from the given report on (0: never).
class Answering final : public quelnkiv::ProcessCallback {
public:
    explicit Answering(std::size_t stopAt) : m_stopAt(stopAt), m_previous(kivutill::gProgressFormat.get()) {
        kivutill::gProgressFormat.set(this);
    }
    ~Answering() override { kivutill::gProgressFormat.set(m_previous); }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
    bool progress(unsigned percent) override {
        reports.push_back(percent);
        return m_stopAt == 0 || reports.size() < m_stopAt;
    }
    std::vector<unsigned> reports;

private:
    std::size_t m_stopAt;
    quelnkiv::ProcessCallback* m_previous;
};

class DriveCtrlZeroFillTest : public ::testing::Test {
protected:
    // A sparse storage drive "sdd" of `blocks` 512-byte blocks, opened for writing and
    // classified (the storage-drive kind sends nothing).
    DriveCtrl& drive(std::uint64_t blocks) {
        sim::DiskSpec s;
        s.name = "sdd";
        s.image = dir / "drive.img";
        s.sizeBytes = blocks * 512;
        disk = &machine.addDisk(s);
        ctrl = std::make_unique<DriveCtrl>("/dev/sdd", true, 0);
        ctrl->open(true);
        EXPECT_NE(ctrl->getKind(true), nullptr);
        disk->clearLog();
        return *ctrl;
    }
    // The writes and zero ranges of zeros; op: "write" or "zero" for one kind only.
    std::vector<Write> writes(const char* op = nullptr) const {
        std::vector<Write> out;
        for (const sim::LogEntry& e : disk->log())
            if (op ? e.op == op : e.wrote()) out.emplace_back(e.offset, e.length);
        return out;
    }
    void poke(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        const int fd = platform::nodes().open("/dev/sdd", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(platform::nodes().pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
        platform::nodes().close(fd);
    }
    std::vector<std::uint8_t> peek(std::uint64_t offset, std::size_t length) {
        std::vector<std::uint8_t> bytes(length);
        const int fd = platform::nodes().open("/dev/sdd", O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(platform::nodes().pread(fd, bytes.data(), length, offset), static_cast<ssize_t>(length));
        platform::nodes().close(fd);
        return bytes;
    }

    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine guard{machine};
    sim::SimDevice* disk = nullptr;
    std::unique_ptr<DriveCtrl> ctrl;
};

TEST_F(DriveCtrlZeroFillTest, TwoMillionBlocksIn64KiBWritesWithFifteenReports) {
    DriveCtrl& d = drive(2000000);
    Answering progress(0);
    d.doPart1Format(0, 1999999, 0);  // block size 0 stands for 512

    const std::vector<Write> w = writes();
    ASSERT_EQ(w.size(), 15625u);
    for (std::size_t i = 0; i < w.size(); ++i) {
        ASSERT_EQ(w[i], Write(i * 65536, 65536)) << "write " << i;
    }
    EXPECT_EQ(progress.reports,
              (std::vector<unsigned>{10, 15, 20, 25, 30, 36, 41, 46, 51, 57, 62, 67, 72, 78, 83, 88}));
    EXPECT_FALSE(d.isTaskCanceled());
}

TEST_F(DriveCtrlZeroFillTest, ShapeTable) {
    struct Case {
        const char* what;
        std::uint64_t blockSize;
        std::uint64_t start;
        std::uint64_t last;
        std::vector<Write> writes;
    };
    const Case cases[] = {
        {"default block size, short tail", 0, 5, 300, {{5 * 512, 65536}, {133 * 512, 65536}, {261 * 512, 40 * 512}}},
        {"512-byte blocks", 512, 0, 127, {{0, 65536}}},
        {"4096-byte blocks", 4096, 0, 20, {{0, 65536}, {16 * 4096, 5 * 4096}}},
        {"2048-byte blocks from an odd start", 2048, 3, 40, {{3 * 2048, 65536}, {35 * 2048, 6 * 2048}}},
        {"one block", 512, 77, 77, {{77 * 512, 512}}},
        {"an empty range", 512, 10, 9, {}},
    };
    DriveCtrl& d = drive(4096);
    // The same pieces as zero ranges, and as writes on a device that has none.
    for (const char* op : {"zero", "write"}) {
        if (std::string(op) == "write") {
            sim::Faults f;
            f.zeroRangeErrno = EOPNOTSUPP;
            disk->setFaults(f);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " as " + op);
            Answering progress(0);
            disk->clearLog();
            d.doPart1Format(c.start, c.last, c.blockSize);
            EXPECT_EQ(writes(op), c.writes);
            EXPECT_EQ(progress.reports, std::vector<unsigned>{10});
            EXPECT_FALSE(d.isTaskCanceled());
        }
    }
}

TEST_F(DriveCtrlZeroFillTest, ReportAtTheLastWriteIsNinety) {
    DriveCtrl& d = drive(1024 * 128);
    Answering progress(0);
    d.doPart1Format(0, 1024 * 128 - 1, 512);
    EXPECT_EQ(writes().size(), 1024u);
    EXPECT_EQ(progress.reports, (std::vector<unsigned>{10, 90}));
}

TEST_F(DriveCtrlZeroFillTest, CancelStopsAfterTheCurrentWrite) {
    DriveCtrl& d = drive(2000000);
    {
        Answering progress(2);  // the first report after 1024 writes answers "stop"
        d.doPart1Format(0, 1999999, 512);
        EXPECT_EQ(progress.reports, (std::vector<unsigned>{10, 15}));
    }
    EXPECT_EQ(writes().size(), 1024u);
    EXPECT_EQ(writes().back(), Write(1023 * 65536, 65536));
    EXPECT_TRUE(d.isTaskCanceled());

    // A new fill starts uncancelled; the answer to its first report is not asked for.
    disk->clearLog();
    Answering refuseAll(1);
    d.doPart1Format(0, 300, 512);
    EXPECT_FALSE(d.isTaskCanceled());
    EXPECT_EQ(writes().size(), 3u);
}

TEST_F(DriveCtrlZeroFillTest, RangeAcrossLba2e32LandsWhereItBelongs) {
    // 2 TiB and a little more, sparse: only what is written takes space.
    DriveCtrl& d = drive(k2e32 + 4096);
    const std::uint64_t start = k2e32 - 200;
    const std::uint64_t last = k2e32 + 100;
    poke((start - 1) * 512, std::vector<std::uint8_t>(512 * 303, 0xA5));  // the range and one block each side
    // Where the blocks past 2^32 would land if their addresses wrapped at 32 bits.
    poke(0, std::vector<std::uint8_t>(512 * 128, 0xA5));
    disk->clearLog();

    Answering progress(0);
    d.doPart1Format(start, last, 512);
    EXPECT_EQ(writes(), (std::vector<Write>{{start * 512, 65536}, {(start + 128) * 512, 65536},
                                            {(start + 256) * 512, 45 * 512}}));
    const std::vector<std::uint8_t> around = peek((start - 1) * 512, 512 * 303);
    EXPECT_EQ(around[0], 0xA5);
    EXPECT_EQ(around[511], 0xA5);
    EXPECT_TRUE(kivutill::isAll0(around.data() + 512, 512 * 301));
    EXPECT_EQ(around[512 * 302], 0xA5);
    EXPECT_EQ(peek(0, 512 * 128), std::vector<std::uint8_t>(512 * 128, 0xA5));
}

TEST_F(DriveCtrlZeroFillTest, Failures) {
    DriveCtrl& d = drive(4096);
    // A block larger than one write.
    expectKivError(kivutill::KIV_ERR_WRITE, {"write error: errno=22"}, [&] { d.doPart1Format(0, 10, 65537); });
    EXPECT_TRUE(writes().empty());

    // The device fails the third write.
    sim::Faults f;
    f.failWriteAt = 3;
    disk->setFaults(f);
    expectKivError(kivutill::KIV_ERR_WRITE, {"write error: errno=5"}, [&] { d.doPart1Format(0, 4095, 512); });
    EXPECT_EQ(writes().size(), 3u);
    disk->setFaults({});

    // Not opened.
    d.close();
    expectKivError(kivutill::KIV_ERR_INTERNAL_NOT_OPENED, {"CDevice is not opened"},
                   [&] { d.doPart1Format(0, 10, 512); });
}

} // namespace

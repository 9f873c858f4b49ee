// The disk and volume format flows on simulated disks over sparse images: the action and code
// word of every failing step, remounting after failures, the size limits checked before
// anything is unmounted, progress, cancel, the erase tool, and whole formats judged by
// fsck.fat and fsck.exfat.
#include "engine/support/FormatterTestSupport.h"

#include "engine/base/ErrorCodes.h"
#include "engine/format/FormatterImpl.h"
#include "engine/base/KivUtilityException.h"
#include "engine/base/TrackedAllocation.h"
#include "platform/Clock.h"
#include "platform/sim/SimSystemTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace flowtest;
using platform::DiskOp;
using sim::SimDiskAnswer;

// Fails the n-th tracked allocation from installation on.
class FailingAllocation {
public:
    explicit FailingAllocation(int n) {
        s_countdown = n;
        m_previous = k::setAllocatorForTesting(&allocate);
    }
    ~FailingAllocation() { k::setAllocatorForTesting(m_previous); }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

private:
    static void* allocate(std::size_t size, bool array) {
        if (--s_countdown == 0) throw std::bad_alloc();
        return array ? ::operator new[](size) : ::operator new(size);
    }
    static inline std::atomic<int> s_countdown{0};
    k::AllocateFunction m_previous = nullptr;
};

struct Expected {
    std::uint64_t code;
    int action;
    int codeWord;
    std::string text;
};

void expectCoded(const Expected& e, const std::function<void()>& run) {
    try {
        run();
        ADD_FAILURE() << "no exception";
    } catch (const k::KivUtilityException& x) {
        EXPECT_EQ(x.code(), e.code) << x.what();
        EXPECT_EQ(x.gldAction(), e.action) << x.what();
        EXPECT_EQ(x.gldCode(), e.codeWord) << x.what();
        EXPECT_NE(std::string(x.what()).find(e.text), std::string::npos) << x.what();
    }
}

// ---- failures: action and code word, remounting ------------------------------------------------

TEST(FormatterDiskTest, EveryFailingStepHasItsActionAndCodeWord) {
    const auto openRefused = [](DiskRig& r) {
        sim::Faults f;
        f.openErrno = EIO;
        r.disk->setFaults(f);
    };
    struct Case {
        const char* what;
        std::function<void(DiskRig&)> arrange;
        bool zeroFill;
        bool sizesFromDevice;  // pass 0 for the sizes
        int failAllocation;    // the n-th tracked allocation fails (0: none)
        Expected disk;
        Expected volume;
        bool afterUnmount;     // closed and mounted again in the error path
    };
    const Case cases[] = {
        {"unmount refused",
         [](DiskRig& r) {
             r.mountNode("/dev/sdb1");
             r.arbiter().setAnswer(DiskOp::Unmount, "sdb1", SimDiskAnswer::refuse(platform::kDiskStatusBusy));
         },
         false, false, 0, {3, 2, 40, "Error: Unmount Disk"}, {3, 4, 40, "Error: Unmount Volume"}, false},
        {"open refused", openRefused, false, false, 0, {k::KIV_ERR_OPEN, 2, 10, "open error"},
         {k::KIV_ERR_OPEN, 4, 50, "open error"}, true},
        // The controller's shared command object is the first tracked allocation, the kind's
        // command set the second.
        {"classification fails", nullptr, false, false, 2, {3, 2, 20, "new error"}, {3, 4, 20, "new error"}, true},
        {"open for the sizes refused", openRefused, false, true, 0, {k::KIV_ERR_OPEN, 2, 10, "open error"},
         {k::KIV_ERR_OPEN, 4, 50, "open error"}, false},
        {"sizes unknown", nullptr, false, true, 0, {3, 3, 30, "Error: Parameter Error"},
         {3, 5, 60, "Error: Parameter Error"}, false},
        {"zero-fill fails", [](DiskRig& r) { r.failWriteAt(3); }, true, false, 0,
         {k::KIV_ERR_WRITE, 3, 30, "write error"}, {k::KIV_ERR_WRITE, 5, 60, "write error"}, true},
        {"image writing fails", [](DiskRig& r) { r.failWriteAt(1); }, false, false, 0,
         {k::KIV_ERR_WRITE, 3, 30, "write error"}, {k::KIV_ERR_WRITE, 5, 60, "write error"}, true},
    };
    for (Flow flow : {Flow::DiskFat, Flow::DiskExFat, Flow::Volume}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(flowName(flow)) + ": " + c.what);
            DiskRig rig(flow);
            if (c.arrange) c.arrange(rig);
            rig.clear();
            const std::optional<std::uint64_t> size =
                c.sizesFromDevice ? std::optional<std::uint64_t>(0) : std::nullopt;
            {
                std::unique_ptr<FailingAllocation> failing;
                if (c.failAllocation != 0) failing = std::make_unique<FailingAllocation>(c.failAllocation);
                expectCoded(flow == Flow::Volume ? c.volume : c.disk,
                            [&] { rig.format(c.zeroFill, "disk", size.value_or(512), size, size); });
            }
            const std::vector<std::string> calls = arbiterCalls(rig.arbiter());
            const bool mountAsked = std::any_of(calls.begin(), calls.end(),
                                                [](const std::string& call) { return call.rfind("mount ", 0) == 0; });
            EXPECT_EQ(logged(rig.log, "mount in catch"), c.afterUnmount);
            EXPECT_EQ(mountAsked, c.afterUnmount);
            if (c.afterUnmount) {
                ASSERT_FALSE(calls.empty());
                EXPECT_EQ(calls.back(), flow == Flow::Volume ? "mount sdb1" : "mount sdb");
            } else {
                EXPECT_EQ(rig.writes(), 0u);
            }
        }
    }
}

// The layouts' size limits are checked before anything is unmounted or written, even for a
// format that would zero-fill the medium first.
TEST(FormatterDiskTest, SizeLimitsAreCheckedBeforeTheMediumIsTouched) {
    struct Case {
        Flow flow;
        std::uint64_t sectorSize;
        std::uint64_t last;
        Expected expected;
    };
    const Case cases[] = {
        {Flow::DiskFat, 512, 20000, {3, 3, 30, "Error: Parameter Error"}},  // 10 MiB: too few clusters
        {Flow::DiskFat, 3000, kDiskLast, {3, 3, 30, "Error: Parameter Error"}},
        {Flow::DiskFat, 1ULL << 33, kDiskLast, {3, 3, 30, "Error: Parameter Error"}},
        {Flow::DiskExFat, 512, 4095, {3, 3, 30, "Error: Parameter Error"}},  // 2 MiB
        {Flow::DiskExFat, 8192, kDiskLast, {3, 3, 30, "Error: Parameter Error"}},
        {Flow::DiskExFat, 4 * kMiB, kDiskLast, {3, 3, 30, "Error: Parameter Error"}},
        {Flow::Volume, 512, kVolumeFirst + 20000, {3, 5, 60, "Error: Parameter Error"}},
        {Flow::Volume, 512, kVolumeFirst - 1, {3, 5, 60, "Error: Parameter Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(flowName(c.flow)) + " sectors of " + std::to_string(c.sectorSize) + ", last " +
                     std::to_string(c.last));
        DiskRig rig(c.flow);
        expectCoded(c.expected, [&] { rig.format(true, "disk", c.sectorSize, c.last); });
        EXPECT_TRUE(rig.arbiter().calls().empty());
        EXPECT_TRUE(rig.tools().eraseCalls().empty());
        EXPECT_EQ(rig.writes(), 0u);
    }
}

// A refused label carries the flow's action and code word like every other disk and volume
// error, before the medium is touched. FAT32 labels go through the label rules (a label that
// begins with a space is refused; a character the code page cannot hold fails the conversion);
// exFAT labels are taken as they are, up to 11 units.
TEST(FormatterDiskTest, LabelErrorsCarryTheFlowsCodesBeforeTheMediumIsTouched) {
    constexpr std::uint64_t kLabel = k::KIV_ERR_VOLUME_LABEL;
    constexpr std::uint64_t kIconv = k::KIV_ERR_ICONV;
    struct Case {
        Flow flow;
        const char* label;  // exFAT: the UTF-16 label is kTwelve
        Expected expected;
    };
    const Case cases[] = {
        {Flow::DiskFat, "A*B", {kLabel, 3, 30, "bad charcter '*'"}},
        {Flow::DiskFat, "TWELVE CHARS", {kLabel, 3, 30, "too long"}},
        {Flow::DiskFat, " LEADING", {kLabel, 3, 30, "bad charcter ' '"}},
        {Flow::DiskFat, "CAF\xC3\x89", {kIconv, 3, 30, "iconv error"}},  // "CAFÉ": no É in CP932
        {Flow::Volume, "A*B", {kLabel, 5, 60, "bad charcter '*'"}},
        {Flow::Volume, "TWELVE CHARS", {kLabel, 5, 60, "too long"}},
        {Flow::Volume, " ", {kLabel, 5, 60, "bad charcter ' '"}},
        {Flow::Volume, "CAF\xC3\x89", {kIconv, 5, 60, "iconv error"}},
        {Flow::DiskExFat, nullptr, {kLabel, 3, 30, "ABCDEFGHIJKL"}},
    };
    const std::u16string twelve = u"ABCDEFGHIJKL";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(flowName(c.flow)) + " \"" + (c.label ? c.label : "ABCDEFGHIJKL") + "\"");
        DiskRig rig(c.flow);
        if (c.flow == Flow::DiskExFat) {
            k::UTF16StringInformation label;
            label.text = twelve.data();
            label.characterLength = static_cast<std::uint32_t>(twelve.size());
            label.byteLength = label.characterLength * 2;
            k::FormatterImpl formatter(0);
            expectCoded(c.expected, [&] {
                formatter.FormatDisk("/dev/sdb", true, &label, k::FS_EXFAT, nullptr, 512, kDiskLast);
            });
        } else {
            expectCoded(c.expected, [&] { rig.format(true, c.label); });
        }
        EXPECT_TRUE(rig.arbiter().calls().empty());
        EXPECT_TRUE(rig.tools().eraseCalls().empty());
        EXPECT_EQ(rig.writes(), 0u);
    }
}

TEST(FormatterDiskTest, EraseToolFailureStopsTheVolumeFormatBeforeTheEngineTouchesIt) {
    struct Case {
        const char* what;
        int status;
        const char* logged;  // at error level
    };
    for (const Case& c : {Case{"exit status 1", 1, "diskutil error"}, Case{"cannot start", -1, "fork error"}}) {
        SCOPED_TRACE(c.what);
        DiskRig rig(Flow::Volume);
        rig.tools().setEraseResult(c.status);
        expectCoded({3, 3, 30, "Error: update format system"}, [&] { rig.format(false, "vol"); });
        const auto& lines = rig.log.lines;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const foundationtest::RecordingLog::Line& l) {
            return l.level == foundationtest::RecordingLog::Error && l.text == c.logged;
        })) << tail(rig.log);
        EXPECT_EQ(rig.tools().eraseCalls(), (std::vector<sim::SimEraseCall>{{"/dev/sdb1", "VOL"}}));
        EXPECT_TRUE(rig.arbiter().calls().empty());
        EXPECT_EQ(rig.writes(), 0u);
    }
}

// The log lines of the zero-fill and the remount, as each flow writes them.
TEST(FormatterDiskTest, ZeroFillAndRemountLogLines) {
    struct Case {
        Flow flow;
        const char* zeroFill;
        const char* mount;
    };
    const Case cases[] = {
        {Flow::DiskFat, "doPart1Format strat", "mountFAT diskXs1"},
        {Flow::DiskExFat, "doPart1Format strat", "mountFAT diskXs1"},
        {Flow::Volume, "doPart1Format start", "mountFAT /dev/sdb1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(flowName(c.flow));
        DiskRig rig(c.flow);
        rig.format(true);
        EXPECT_TRUE(logged(rig.log, c.zeroFill)) << tail(rig.log);
        EXPECT_TRUE(logged(rig.log, "doPart1Format end"));
        EXPECT_TRUE(logged(rig.log, c.mount)) << tail(rig.log);
    }
}

// ---- progress and cancel ----------------------------------------------------------------------

TEST(FormatterDiskTest, ProgressSequences) {
    struct Case {
        Flow flow;
        bool zeroFill;
        const char* reports;
    };
    const Case cases[] = {
        {Flow::DiskFat, false, "0 5 15 30 60 80 100"},      {Flow::DiskFat, true, "0 5 10 90 95 100"},
        {Flow::DiskExFat, false, "0 5 15 30 60 80 100"},    {Flow::DiskExFat, true, "0 5 10 90 95 100"},
        {Flow::Volume, false, "0 10 10 15 30 60 80 100"}, {Flow::Volume, true, "0 10 10 10 90 95 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(flowName(c.flow)) + (c.zeroFill ? ", zero-fill" : ", quick"));
        DiskRig rig(c.flow);
        rig.format(c.zeroFill);
        EXPECT_EQ(join(rig.answers.reports), c.reports);
        EXPECT_FALSE(rig.cancelled);
    }
}

// Answers of false: before the image is written (30, the zero-fill's) they cancel; afterwards
// (60, 80, 95) they are not heeded, and the early reports (5, 10, 15) are never consulted.
TEST(FormatterDiskTest, CancelBeforeTheImageIsWrittenOnly) {
    struct Case {
        bool zeroFill;
        std::set<unsigned> stopAt;
        bool cancels;
        const char* reports;       // disk flows
        const char* volumeReports;
    };
    const Case cases[] = {
        {false, {5, 10, 15, 60, 80}, false, "0 5 15 30 60 80 100", "0 10 10 15 30 60 80 100"},
        {false, {30}, true, "0 5 15 30", "0 10 10 15 30"},
        {true, {5, 10, 95}, false, "0 5 10 90 95 100", "0 10 10 10 90 95 100"},
        {true, {90}, true, "0 5 10 90", "0 10 10 10 90"},
    };
    for (Flow flow : {Flow::DiskFat, Flow::DiskExFat, Flow::Volume}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(flowName(flow)) + (c.zeroFill ? ", zero-fill" : ", quick") + ", stop at " +
                         std::to_string(*c.stopAt.begin()));
            DiskRig rig(flow);
            rig.format(false);  // a file system to remount afterwards
            rig.clear();
            rig.answers.stopAt = c.stopAt;
            rig.format(c.zeroFill);
            EXPECT_EQ(join(rig.answers.reports), flow == Flow::Volume ? c.volumeReports : c.reports);
            EXPECT_EQ(rig.cancelled, c.cancels);
            const std::size_t fill = c.zeroFill ? kFillWrites : 0;
            if (c.cancels)
                EXPECT_EQ(rig.writes(), fill) << "the image was written";
            else
                EXPECT_GT(rig.writes(), fill);
            // Mounted again; a cancel during the zero-fill leaves no file system to mount, but
            // the mount is tried all the same.
            if (c.zeroFill && c.cancels) {
                if (flow == Flow::Volume)
                    EXPECT_TRUE(contains(arbiterCalls(rig.arbiter()), "mount sdb1"));
                else
                    EXPECT_EQ(rig.tools().rereadCalls(), (std::vector<std::string>{"/dev/sdb"}));
            } else {
                EXPECT_TRUE(contains(rig.mounted(), "/dev/sdb1"));
            }
        }
    }
}

// ---- whole formats ----------------------------------------------------------------------------

TEST(FormatterDiskTest, FormatsAreFileSystemsTheCheckersAccept) {
    const std::string fsckFat = fattest::tool("fsck.fat");
    const std::string fsckExFat = fattest::tool("fsck.exfat");
    if (fsckFat.empty() || fsckExFat.empty()) GTEST_SKIP() << "fsck.fat (dosfstools) or fsck.exfat is missing";
    struct Case {
        Flow flow;
        bool zeroFill;
    };
    const Case cases[] = {{Flow::DiskFat, false}, {Flow::DiskFat, true}, {Flow::DiskExFat, false},
                          {Flow::DiskExFat, true}, {Flow::Volume, false}, {Flow::Volume, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(flowName(c.flow)) + (c.zeroFill ? ", zero-fill" : ", quick"));
        DiskRig rig(c.flow);
        // Former contents the new file system must not trip over.
        fattest::SparseImage::patch(rig.disk->imagePath(), 3 * kMiB, std::vector<std::uint8_t>(4096, 0xEE));
        rig.format(c.zeroFill, "disk");
        EXPECT_EQ(rig.answers.reports.back(), 100u);
        EXPECT_TRUE(contains(rig.mounted(), "/dev/sdb1"));

        // The file system's own sectors: from the partition on (FAT32 disk at 1 MiB, exFAT
        // at 2 MiB, the volume at its partition's start).
        const bool exfat = c.flow == Flow::DiskExFat;
        const std::uint64_t start = exfat ? 2 * kMiB : kMiB;
        const std::uint64_t length = c.flow == Flow::Volume ? kDiskBytes : kDiskBytes - start;
        const std::string part = rig.dir / "part.img";
        fattest::cutOut(rig.disk->imagePath(), start, length, part);
        const fattest::ToolResult check = fattest::run((exfat ? fsckExFat : fsckFat) + " -n " + fattest::quote(part));
        EXPECT_EQ(check.rc, 0) << check.output;
        if (!exfat) {
            // The label is recorded upper-cased.
            const std::vector<std::uint8_t> boot = rig.read(start + 71, 11);
            EXPECT_EQ(std::string(boot.begin(), boot.end()), "DISK       ");
        }
        ::unlink(part.c_str());
    }
}

} // namespace

// CDevice transfers: page-group splitting in both modes, zeroed sectors, I/O errors (raised or
// quiet), 64-bit sector addresses, use before opening, control requests.
#include "engine/support/DeviceTestSupport.h"

#include "engine/device/CDevice.h"
#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "engine/base/UtilityLog.h"
#include "platform/Clock.h"
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kivutill::CDevice;
using kivutill::KivUtilityException;
namespace sim = platform::sim;

// Drives CDevice against a simulated card and checks three views of each transfer: what the call
// returns or throws, which pieces the card logged, and what its image file holds. The fixture adds
// the card, opens the device in the wanted mode, and injects faults afterwards, so that opening
// itself is not disturbed. Value-parameterized suites cover splitting, zeroing, failures and
// pass-through results in both modes. A log catcher, installed for one scope, shows the messages
// the engine writes instead of throwing.
constexpr std::uint32_t kSector = 512;

// Keeps the engine's log lines as "level: text".
class CapturingLog final : public quelnkiv::UtilityLogBase {
public:
    // Installs itself and keeps the log that was there, which the destructor puts back. Catchers
    // that overlap must therefore end in reverse order of their creation.
    CapturingLog() : m_previous(kivutill::setLogOut(this)) {}
    ~CapturingLog() override { kivutill::setLogOut(m_previous); }
    CapturingLog(const CapturingLog&) = delete;
    CapturingLog& operator=(const CapturingLog&) = delete;

// Defines one override for each level; the method's own name becomes the prefix of the kept line,
// and the unsigned argument is dropped. The format attribute counts the hidden this pointer as
// argument 1, so the format is 3 and its values start at 4.
#define CAPTURE(level)                                                  \
    [[gnu::format(printf, 3, 4)]]                                       \
    void level(unsigned, const char* format, ...) override {            \
        va_list args;                                                   \
        va_start(args, format);                                         \
        add(#level, format, args);                                      \
        va_end(args);                                                   \
    }
    CAPTURE(debug)
    CAPTURE(information)
    CAPTURE(warning)
    CAPTURE(error)
    CAPTURE(fatal)
#undef CAPTURE

    bool has(const std::string& line) const {
        // Matches the whole line, level prefix included, so a right text at the wrong level is not
        // found.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& l : m_lines)
            if (l == line) return true;
        return false;
    }

private:
    // The 0 in the attribute says that the values arrive as a va_list, so the format alone can be
    // checked.
    void add(const char* level, const char* format, va_list args) __attribute__((format(printf, 3, 0))) {
        // vsnprintf cuts longer text to fit and still ends it with a NUL.
        char text[1200];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::string(level) + ": " + text);
    }

    quelnkiv::UtilityLogBase* m_previous;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A simulated card on /dev/sdb, reachable by descriptor or, once refused, by user client.
class DeviceFixture : public ::testing::Test {
protected:
    void addCard(std::uint64_t sizeBytes) {
        sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = dir / "sdb.img";
        spec.sizeBytes = sizeBytes;
        spec.cardDriverClient = true;
        // The machine owns the card; disk merely points at it, and open, setFaults and pieces need
        // it set first.
        disk = &machine.addDisk(spec);
    }

    // The mode cannot be asked for, it results from what Open meets. For the user client, the
    // direct open is made to fail with EACCES and the helper is made to refuse, which leaves that
    // client as the remaining way in.
    void open(CDevice::Mode mode, bool write = true) {
        if (mode == CDevice::kModeUserClient) {
            sim::Faults refused;
            refused.openErrno = EACCES;
            disk->setFaults(refused);
            machine.setHelperRefuses("/dev/sdb", true);
        }
        device.Open("/dev/sdb", write);
        // A failed ASSERT leaves this helper alone, not the test that called it, so the test would
        // go on with the wrong mode.
        ASSERT_EQ(device.mode(), mode);
        // The open fault has done its work and must not reach the test's transfers. Clearing the
        // log likewise keeps traffic from the opening out of the pieces.
        disk->setFaults(sim::Faults{});
        disk->clearLog();
    }

    void setFaults(const std::function<void(sim::Faults&)>& change) {
        // Changes a copy of the current faults, so those already set stay in force.
        sim::Faults f = disk->faults();
        change(f);
        disk->setFaults(f);
    }

    // Sector counts of the transfers of one kind in the device's log, checking that they
    // follow each other from firstSector.
    std::vector<std::uint64_t> pieces(const std::string& op, std::uint64_t firstSector) const {
        std::vector<std::uint64_t> out;
        // The byte offset where the next piece has to start. A gap, an overlap or a piece out of
        // order fails the check below, even when the sector counts look right.
        std::uint64_t next = firstSector * kSector;
        for (const sim::LogEntry& e : disk->log()) {
            if (e.op != op) continue;
            EXPECT_EQ(e.offset, next) << op << " piece " << out.size();
            next = e.offset + e.length;
            out.push_back(e.length / kSector);
        }
        return out;
    }

    // Reads the card's backing file directly, so that a write is not judged by the device's own
    // read path. If the file cannot be opened, the check fails and the caller gets zeros.
    std::vector<std::uint8_t> imageBytes(std::uint64_t offset, std::size_t length) const {
        std::vector<std::uint8_t> bytes(length);
        FILE* f = std::fopen(disk->imagePath().c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (!f) return bytes;
        // fseeko takes an off_t, which the large-disk tests need for offsets beyond 2 TiB.
        EXPECT_EQ(::fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
        EXPECT_EQ(std::fread(bytes.data(), 1, length, f), length);
        std::fclose(f);
        return bytes;
    }

    void putImageBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
        // Opening for update keeps the rest of the image; mode wb would empty it first.
        FILE* f = std::fopen(disk->imagePath().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }

    static std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
        std::vector<std::uint8_t> bytes(length);
        // The step of 7 repeats after 256 bytes and would make all sectors alike, so the sector
        // index is added: with seed 0, byte 0 is 0 and byte 512 is 1. Swapped neighbouring sectors
        // are thus noticed.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / kSector);
        return bytes;
    }

    // Members are destroyed from the bottom up: the device goes first, while the simulated machine
    // is still installed, and the folder holding the image goes last.
    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    platform::ManualClock clock;
    platform::ScopedClock scopedClock{clock};
    sim::SimDevice* disk = nullptr;
    CDevice device;
};

// --- splitting ---------------------------------------------------------------------------

struct SplitCase {
    const char* name;
    CDevice::Mode mode;
    bool write;
    std::uint64_t start;
    std::uint32_t count;
    // In sectors. A split transfer ends its pieces at multiples of this number on the disk, not at
    // multiples counted from its own start.
    std::uint32_t pageGroup;
    std::vector<std::uint64_t> pieces;  // sectors per transfer
};

// Test names and failure messages show the case by its name.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTest : public DeviceFixture, public ::testing::WithParamInterface<SplitCase> {
protected:
    // 1 MiB is 2048 sectors; the furthest split case ends at sector 400.
    void SetUp() override { addCard(1 << 20); }
};

TEST_P(SplitTest, TransfersGoInThesePieces) {
    const SplitCase& c = GetParam();
    open(c.mode);
    const std::size_t bytes = std::size_t{c.count} * kSector;
    const std::vector<std::uint8_t> data = pattern(bytes, static_cast<std::uint8_t>(c.start));
    if (c.write) {
        device.writeSector(kSector, c.pageGroup, c.start, c.count, data.data());
        EXPECT_EQ(pieces("write", c.start), c.pieces);
        EXPECT_EQ(imageBytes(c.start * kSector, bytes), data);
    } else {
        // The zero-length case has no bytes to put in place.
        if (!data.empty()) putImageBytes(c.start * kSector, data);
        std::vector<std::uint8_t> got(bytes);
        std::uint32_t bytesRead = 0;
        // The cast is needed because readSector takes a 16-bit page group; the largest one used
        // here is 128.
        EXPECT_TRUE(device.readSector(kSector, static_cast<std::uint16_t>(c.pageGroup), c.start, c.count, got.data(),
                                      bytesRead));
        EXPECT_EQ(bytesRead, bytes);
        EXPECT_EQ(pieces("read", c.start), c.pieces);
        EXPECT_EQ(got, data);
    }
    if (c.mode == CDevice::kModeUserClient) {
        // Counter 4 counts the driver's writes and counter 3 its reads. One call per piece shows
        // that nothing was retried or sent another way.
        EXPECT_EQ(static_cast<std::size_t>(machine.userClientCalls()[c.write ? 4 : 3]), c.pieces.size());
    }
}

const CDevice::Mode kUC = CDevice::kModeUserClient;
const CDevice::Mode kFD = CDevice::kModeDescriptor;

// From sector 30 with groups of 32, 2 sectors reach the boundary at 32, three full groups reach
// 128, and 2 remain. The user client cuts a group of 128 to 64, so 50 sectors from 100 go as 28
// and 22. By descriptor, writes keep the full group and reads are not split.
INSTANTIATE_TEST_SUITE_P(
    Pieces, SplitTest,
    ::testing::Values(
        SplitCase{"UserClientReadFromMidGroup", kUC, false, 30, 100, 32, {2, 32, 32, 32, 2}},
        SplitCase{"UserClientWriteFromMidGroup", kUC, true, 30, 100, 32, {2, 32, 32, 32, 2}},
        SplitCase{"UserClientReadGroupCutTo64", kUC, false, 0, 200, 128, {64, 64, 64, 8}},
        SplitCase{"UserClientWriteGroupCutTo64", kUC, true, 100, 50, 128, {28, 22}},
        SplitCase{"UserClientAligned", kUC, false, 64, 64, 64, {64}},
        SplitCase{"UserClientShorterThanGroup", kUC, true, 5, 3, 32, {3}},
        SplitCase{"UserClientNothing", kUC, false, 7, 0, 32, {}},
        SplitCase{"DescriptorReadInOnePiece", kFD, false, 30, 100, 32, {100}},
        SplitCase{"DescriptorWriteSplit", kFD, true, 30, 100, 32, {2, 32, 32, 32, 2}},
        SplitCase{"DescriptorWriteGroupNotCut", kFD, true, 100, 300, 128, {28, 128, 128, 16}}),
    [](const ::testing::TestParamInfo<SplitCase>& p) { return std::string(p.param.name); });

class DeviceTest : public DeviceFixture {
protected:
    void SetUp() override { addCard(1 << 20); }
};

// --- zeroed sectors ----------------------------------------------------------------------

struct ZeroCase {
    const char* name;
    CDevice::Mode mode;
    int refusal;  // the device's answer to a zero range (0: it zeroes)
    std::uint64_t start;
    std::uint32_t count;
    // Zero ranges the card logs, a refused one included, since it was still asked.
    std::vector<std::uint64_t> ranges;  // sectors per zero range
    std::vector<std::uint64_t> writes;  // sectors per write of zeros
};

// Test names and failure messages show the case by its name.
void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.name; }

class ZeroTest : public DeviceFixture, public ::testing::WithParamInterface<ZeroCase> {
protected:
    void SetUp() override { addCard(1 << 20); }
};

// The old bytes of the range become zeros, its neighbours stay; by descriptor one zero range, or
// writes of the shared zero block within its 256 KiB windows where the device refuses (asked once
// an Open), through the user client writes of at most 64 sectors.
TEST_P(ZeroTest, SectorsBecomeZerosInThesePieces) {
    const ZeroCase& c = GetParam();
    // One extra sector on each side of the range, to catch zeroing that spills over.
    const std::size_t bytes = (std::size_t{c.count} + 2) * kSector;
    const std::vector<std::uint8_t> old = pattern(bytes, 0x5A);
    // The start must be at least 1, or this subtraction would wrap around.
    putImageBytes((c.start - 1) * kSector, old);
    open(c.mode);
    setFaults([&](sim::Faults& f) { f.zeroRangeErrno = c.refusal; });
    // The second pass shows what the device remembers: after a refusal no zero range is asked for
    // and the writes follow at once, while a device that accepted is asked again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first" : "again");
        disk->clearLog();
        device.zeroSectors(kSector, c.start, c.count);
        EXPECT_EQ(pieces("zero", c.start), pass == 0 || c.refusal == 0 ? c.ranges : std::vector<std::uint64_t>{});
        EXPECT_EQ(pieces("write", c.start), c.writes);
    }
    std::vector<std::uint8_t> expected = old;
    std::fill(expected.begin() + kSector, expected.end() - kSector, 0);
    EXPECT_EQ(imageBytes((c.start - 1) * kSector, bytes), expected);
}

// A 256 KiB window is 512 sectors. From sector 30, 482 sectors reach 512, a full window reaches
// 1024, and 6 are left of the 1000. The user client's pieces end at multiples of 64 instead: 34
// sectors up to 64, 64 up to 128, then 2.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ZeroTest,
    ::testing::Values(ZeroCase{"DescriptorOneRange", kFD, 0, 30, 1000, {1000}, {}},
                      ZeroCase{"DescriptorRefusedWithEOPNOTSUPP", kFD, EOPNOTSUPP, 30, 1000, {1000}, {482, 512, 6}},
                      ZeroCase{"DescriptorRefusedWithENOTTY", kFD, ENOTTY, 512, 600, {600}, {512, 88}},
                      ZeroCase{"DescriptorRefusedWithEINVAL", kFD, EINVAL, 1, 3, {3}, {3}},
                      ZeroCase{"UserClientWrites", kUC, 0, 30, 100, {}, {34, 64, 2}}),
    [](const ::testing::TestParamInfo<ZeroCase>& p) { return std::string(p.param.name); });

TEST_F(DeviceTest, ZeroRangesAreAskedForAgainAfterAnOpen) {
    open(kFD);
    setFaults([](sim::Faults& f) { f.zeroRangeErrno = EOPNOTSUPP; });
    device.zeroSectors(kSector, 0, 8);
    // The card would accept now, but the device does not find out, because it does not ask again
    // while it stays open.
    setFaults([](sim::Faults& f) { f.zeroRangeErrno = 0; });
    device.zeroSectors(kSector, 0, 8);
    EXPECT_EQ(pieces("zero", 0), std::vector<std::uint64_t>{8});  // the refusal is remembered
    device.Close();
    // This also clears the log, so the single range found below comes from the new session.
    open(kFD);
    device.zeroSectors(kSector, 0, 8);
    EXPECT_EQ(pieces("zero", 0), std::vector<std::uint64_t>{8});
    EXPECT_TRUE(pieces("write", 0).empty());
}

TEST_F(DeviceTest, UserClientPageGroupCutIsLogged) {
    CapturingLog log;
    open(kUC);
    std::vector<std::uint8_t> buffer(kSector * 8);
    std::uint32_t bytesRead = 0;
    device.readSector(kSector, 128, 0, 8, buffer.data(), bytesRead);
    // 65 is the smallest group that gets cut. The message appears although 8 sectors would fit in
    // one piece either way, so the cut depends on the group and not on the length.
    device.writeSector(kSector, 65, 0, 8, buffer.data());
    EXPECT_TRUE(log.has("information: usPGSects was changed 128 -> 64"));
    EXPECT_TRUE(log.has("information: ulWriteSects was changed 65 -> 64"));
}

TEST_F(DeviceTest, ZeroPageGroupIsRefused) {
    std::vector<std::uint8_t> buffer(kSector * 8);
    for (CDevice::Mode mode : {kFD, kUC}) {
        // In the first round this closes a device that was never opened, which has to be harmless.
        device.Close();
        open(mode);
        try {
            device.writeSector(kSector, 0, 0, 8, buffer.data());
            FAIL() << "no exception";
        } catch (const KivUtilityException& e) {
            EXPECT_EQ(e.code(), kivutill::KIV_ERR_PAGE_GROUP_SIZE);
        }
        // The group is checked before anything is sent, so the card has seen no transfer.
        EXPECT_TRUE(disk->log().empty());
    }
}

// --- errors ------------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    CDevice::Mode mode;
    std::function<void(sim::Faults&)> fault;
    // The operation; answers its result (writes answer true when they return).
    std::function<bool(CDevice&, bool quiet)> run;
    // False for writes and zeroing, which have no quiet form; their cases stop after the
    // exception.
    bool hasQuiet;
    std::uint64_t code;
    const char* message;
    const char* quietLine;  // logged instead when quiet
};

// Test names and failure messages show the case by its name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorTest : public DeviceFixture, public ::testing::WithParamInterface<ErrorCase> {
protected:
    void SetUp() override { addCard(1 << 20); }
};

// Large enough for the transfers below, which move 8 sectors at most; its content plays no part in
// the checks.
std::vector<std::uint8_t> g_buffer(kSector * 64);

// 8 sectors from 0 with a group of 32 go as one piece of 4096 bytes, which is why the short cases
// report 2048 against 4096.
bool read8(CDevice& d, bool quiet) {
    std::uint32_t bytesRead = 0;
    return d.readSector(kSector, 32, 0, 8, g_buffer.data(), bytesRead, quiet);
}

bool write8(CDevice& d, bool) {
    d.writeSector(kSector, 32, 0, 8, g_buffer.data());
    return true;
}

bool zero8(CDevice& d, bool) {
    d.zeroSectors(kSector, 0, 8);
    return true;
}

TEST_P(ErrorTest, RaisesOrAnswersFalseWhenQuiet) {
    const ErrorCase& c = GetParam();
    open(c.mode);
    setFaults(c.fault);
    try {
        c.run(device, false);
        FAIL() << "no exception";
    } catch (const KivUtilityException& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.what(), c.message);
    }
    if (!c.hasQuiet) return;
    // Set once more, since a fault given as a count may have been used up by the first run.
    setFaults(c.fault);
    // Installed after the throwing run, so the line found must come from the quiet one.
    CapturingLog log;
    EXPECT_FALSE(c.run(device, true));
    EXPECT_TRUE(log.has(c.quietLine)) << c.quietLine;
}

const auto kNoFault = [](sim::Faults&) {};

// The errno values in the texts are Linux numbers: 5 is EIO, 22 EINVAL, 28 ENOSPC and 95
// EOPNOTSUPP. The user client's short transfers name both the wanted and the actual size, the
// descriptor's the actual one alone. Quiet sector reads are logged as errors through the user
// client but as warnings by descriptor.
INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorTest,
    ::testing::Values(
        ErrorCase{"DescriptorShortRead", kFD, [](sim::Faults& f) { f.shortReads = 1; }, read8, true,
                  kivutill::KIV_ERR_READ, "read error: read size is short (size=2048)",
                  "warning: read error: read size is short (size=2048)"},
        ErrorCase{"DescriptorSeekFails", kFD, kNoFault, [](CDevice& d, bool quiet) { return d.Seek(-512, quiet); },
                  true, kivutill::KIV_ERR_SEEK, "lseek error: errno=22", "warning: lseek error: errno=22"},
        ErrorCase{"DescriptorShortWrite", kFD, [](sim::Faults& f) { f.shortWrites = 1; }, write8, false,
                  kivutill::KIV_ERR_WRITE, "write error: writen size is short (size=2048)", nullptr},
        ErrorCase{"DescriptorWriteFails", kFD, [](sim::Faults& f) { f.failWriteAt = 1; }, write8, false,
                  kivutill::KIV_ERR_WRITE, "write error: errno=5", nullptr},
        ErrorCase{"DescriptorZeroRangeFails", kFD, [](sim::Faults& f) { f.zeroRangeErrno = EIO; }, zero8, false,
                  kivutill::KIV_ERR_WRITE, "write error: errno=5", nullptr},
        ErrorCase{"DescriptorZeroRangeShort", kFD, [](sim::Faults& f) { f.shortWrites = 1; }, zero8, false,
                  kivutill::KIV_ERR_WRITE, "write error: writen size is short (size=2048)", nullptr},
        ErrorCase{"DescriptorZeroRangePastTheEnd", kFD, kNoFault,
                  [](CDevice& d, bool) {
                      // The card has sectors 0 to 2047, so sector 2048 is the first one past its
                      // end.
                      d.zeroSectors(kSector, (1 << 20) / kSector, 1);
                      return true;
                  },
                  false, kivutill::KIV_ERR_WRITE, "write error: errno=28", nullptr},
        ErrorCase{"DescriptorZeroSectorTooLarge", kFD, kNoFault,
                  [](CDevice& d, bool) {
                      // One sector of 512 KiB is larger than the 256 KiB block of zeros, and the
                      // call is refused with EINVAL.
                      d.zeroSectors(512 * 1024, 0, 1);
                      return true;
                  },
                  false, kivutill::KIV_ERR_WRITE, "write error: errno=22", nullptr},
        ErrorCase{"UserClientZeroWriteFails", kUC, [](sim::Faults& f) { f.failWriteAt = 1; }, zero8, false,
                  kivutill::KIV_ERR_WRITE, "write error", nullptr},
        ErrorCase{"UserClientShortRead", kUC, [](sim::Faults& f) { f.shortReads = 1; }, read8, true,
                  kivutill::KIV_ERR_READ, "read error: read size is short (size=4096, actual=2048)",
                  "error: read error: read size is short (size=4096, actual=2048)"},
        ErrorCase{"UserClientReadFails", kUC, kNoFault,
                  [](CDevice& d, bool quiet) {
                      std::uint32_t bytesRead = 0;
                      // Past the 32-bit sector numbers of the driver's record.
                      return d.readSector(kSector, 32, std::uint64_t{1} << 32, 8, g_buffer.data(), bytesRead, quiet);
                  },
                  true, kivutill::KIV_ERR_READ, "read error", "error: read error"},
        ErrorCase{"UserClientShortWrite", kUC, [](sim::Faults& f) { f.shortWrites = 1; }, write8, false,
                  kivutill::KIV_ERR_WRITE, "write error: writen size is short (size=4096, actual=2048)", nullptr},
        ErrorCase{"UserClientWriteFails", kUC, [](sim::Faults& f) { f.failWriteAt = 1; }, write8, false,
                  kivutill::KIV_ERR_WRITE, "write error", nullptr},
        // The user client moves whole sectors only: byte I/O has nothing to work on.
        ErrorCase{"UserClientSeek", kUC, kNoFault, [](CDevice& d, bool quiet) { return d.Seek(0, quiet); }, true,
                  kivutill::KIV_ERR_SEEK, "lseek error: errno=95", "warning: lseek error: errno=95"},
        ErrorCase{"UserClientRead", kUC, kNoFault,
                  [](CDevice& d, bool quiet) {
                      int done = 0;
                      return d.Read(g_buffer.data(), kSector, done, quiet);
                  },
                  true, kivutill::KIV_ERR_READ, "read error: errno=95", "warning: read error: errno=95"}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return std::string(p.param.name); });

TEST_F(DeviceTest, SeekLandingElsewhereRaises) {
    devtest::TestMachine hooked(machine);
    platform::ScopedMachine scopedHooked{hooked};
    // The seek succeeds but reports a place one sector further on: asked for 4096, it answers
    // 4608. CDevice has to compare the result with the request, as no errno tells it.
    hooked.hooks().onSeek = [](int, std::int64_t offset, int) { return offset + 512; };
    open(kFD);
    try {
        device.Seek(4096, false);
        FAIL() << "no exception";
    } catch (const KivUtilityException& e) {
        EXPECT_EQ(e.code(), kivutill::KIV_ERR_SEEK);
        EXPECT_STREQ(e.what(), "lseek error: result not expected(4096) (return=4608)");
    }
    EXPECT_FALSE(device.Seek(4096, true));
}

TEST_F(DeviceTest, UseBeforeOpenRaisesInternalError) {
    std::vector<std::uint8_t> buffer(kSector);
    // Where an operation has a quiet flag it is passed as true: quiet covers I/O errors, and use
    // without an open device throws regardless.
    const std::vector<std::function<void(CDevice&)>> operations = {
        [](CDevice& d) { d.Seek(0, true); },
        [&](CDevice& d) {
            int done = 0;
            d.Read(buffer.data(), buffer.size(), done, true);
        },
        [&](CDevice& d) {
            int done = 0;
            d.Write(buffer.data(), buffer.size(), done);
        },
        [&](CDevice& d) {
            std::uint32_t bytesRead = 0;
            d.readSector(kSector, 32, 0, 1, buffer.data(), bytesRead, true);
        },
        [&](CDevice& d) { d.writeSector(kSector, 32, 0, 1, buffer.data()); },
        [](CDevice& d) { d.zeroSectors(kSector, 0, 1); },
        [](CDevice& d) {
            platform::scsireq_t req{};
            d.IOControl(platform::SCIOCCOMMAND, &req);
        },
    };
    // A device that was opened and closed must answer just like one that was never opened.
    CDevice closedAgain;
    closedAgain.Open("/dev/sdb", false);
    closedAgain.Close();
    for (CDevice* d : {&device, &closedAgain}) {
        for (std::size_t i = 0; i < operations.size(); ++i) {
            try {
                operations[i](*d);
                ADD_FAILURE() << "operation " << i << ": no exception";
            } catch (const KivUtilityException& e) {
                EXPECT_EQ(e.code(), kivutill::KIV_ERR_INTERNAL_NOT_OPENED) << "operation " << i;
                EXPECT_STREQ(e.what(), "Internal error: CDevice is not opened");
            }
        }
    }
}

// --- 64-bit addresses --------------------------------------------------------------------

class LargeDiskTest : public DeviceFixture {
protected:
    // 2^32 + 16 sectors of 512 bytes (2 TiB and a little), sparse.
    void SetUp() override { addCard(((std::uint64_t{1} << 32) + 16) * kSector); }
};

TEST_F(LargeDiskTest, DescriptorTransfersLandAtTheirOffset) {
    open(kFD);
    // Sector 2^23 + 1 starts at byte 2^32 + 512. An offset cut to 32 bits would land on sector 1.
    const std::uint64_t past4GiB = (std::uint64_t{1} << 23) + 1;
    // A sector number cut to 32 bits would land on sector 3. The check of the first 8 sectors at
    // the end covers both wrong places.
    const std::uint64_t past2To32 = (std::uint64_t{1} << 32) + 3;
    for (std::uint64_t sector : {past4GiB, past2To32}) {
        const std::vector<std::uint8_t> data = pattern(2 * kSector, static_cast<std::uint8_t>(sector));
        device.writeSector(kSector, 32, sector, 2, data.data());
        EXPECT_EQ(imageBytes(sector * kSector, data.size()), data) << sector;
        std::vector<std::uint8_t> got(data.size());
        std::uint32_t bytesRead = 0;
        EXPECT_TRUE(device.readSector(kSector, 32, sector, 2, got.data(), bytesRead));
        EXPECT_EQ(got, data) << sector;
    }
    // Nothing wrapped around to the start of the disk.
    EXPECT_EQ(imageBytes(0, 8 * kSector), std::vector<std::uint8_t>(8 * kSector, 0));
}

TEST_F(LargeDiskTest, UserClientRefusesSectorsItsRecordCannotCarry) {
    open(kUC);
    const std::uint64_t past4GiB = (std::uint64_t{1} << 23) + 1;
    const std::vector<std::uint8_t> data = pattern(2 * kSector, 9);
    // Beyond 4 GiB in bytes, yet the sector number still fits in 32 bits, so the user client
    // accepts it.
    device.writeSector(kSector, 32, past4GiB, 2, data.data());
    EXPECT_EQ(imageBytes(past4GiB * kSector, data.size()), data);

    try {
        device.writeSector(kSector, 32, (std::uint64_t{1} << 32) + 3, 2, data.data());
        FAIL() << "no exception";
    } catch (const KivUtilityException& e) {
        EXPECT_EQ(e.code(), kivutill::KIV_ERR_WRITE);
    }
    // A range that crosses 2^32 is refused as well, before any piece moves.
    disk->clearLog();
    // The first sector still fits and the second does not. Since 2^32 is a multiple of 32,
    // splitting would make them separate pieces, and without a check of the whole range the first
    // could be written before the second was refused.
    EXPECT_THROW(device.writeSector(kSector, 32, (std::uint64_t{1} << 32) - 1, 2, data.data()), KivUtilityException);
    EXPECT_TRUE(pieces("write", 0).empty());
    // Sector 3 is where the refused write to 2^32 + 3 would have gone with its upper bits lost.
    EXPECT_EQ(imageBytes(3 * kSector, data.size()), std::vector<std::uint8_t>(data.size(), 0));
}

// --- control requests --------------------------------------------------------------------

TEST_F(DeviceTest, UserClientMapsTheTwoControlRequests) {
    open(kUC);
    // The card's answers are supplied here, so a true result means that the request travelled to
    // the card and back.
    disk->setScsiResponder([](platform::scsireq_t& req, std::uint8_t*) {
        req.status = 0;
        req.retsts = platform::SCCMD_OK;
        req.datalen_used = 0;
    });
    disk->setMountInfoResponder([](platform::mountinfo_t& info) {
        info.MountStatus = 0x80000001U;
        info.MasterVDSExtentLocation = 32;
        return 0;
    });

    platform::scsireq_t req{};
    req.flags = platform::SCCMD_NONE;
    req.cmdlen = 6;
    EXPECT_TRUE(device.IOControl(platform::SCIOCCOMMAND, &req));
    platform::mountinfo_t info{};
    EXPECT_TRUE(device.IOControl(platform::KIVFSIOC_GETMOUNTINFO, &info));
    EXPECT_EQ(info.MountStatus, 0x80000001U);
    EXPECT_EQ(info.MasterVDSExtentLocation, 32U);
    // A copy, taken as the baseline for the refused requests below: an equal set of counters
    // proves that none of them was sent.
    auto calls = machine.userClientCalls();
    // Counter 2 belongs to the SCSI command and counter 5 to the mount information; each was sent
    // once.
    EXPECT_EQ(calls[2], 1);
    EXPECT_EQ(calls[5], 1);

    // A null argument or any other request never reaches the driver.
    EXPECT_FALSE(device.IOControl(platform::SCIOCCOMMAND, nullptr));
    EXPECT_FALSE(device.IOControl(platform::KIVFSIOC_GETMOUNTINFO, nullptr));
    EXPECT_FALSE(device.IOControl(0x40045402, &req));
    EXPECT_EQ(machine.userClientCalls(), calls);
}

struct TransportCase {
    const char* name;
    CDevice::Mode mode;
    std::uint8_t status;
    std::uint8_t retsts;
    bool ok;
    // The expected errno, compared only in cases where ok is false.
    int err;
};

// Test names and failure messages show the case by its name.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class TransportTest : public DeviceFixture, public ::testing::WithParamInterface<TransportCase> {
protected:
    void SetUp() override { addCard(1 << 20); }
};

TEST_P(TransportTest, PassThroughFailsWhenTheTransportFailed) {
    const TransportCase& c = GetParam();
    open(c.mode);
    disk->setScsiResponder([&](platform::scsireq_t& req, std::uint8_t*) {
        req.status = c.status;
        req.retsts = c.retsts;
    });
    platform::scsireq_t req{};
    req.flags = platform::SCCMD_NONE;
    req.cmd[0] = 0x00;  // TEST UNIT READY
    req.cmdlen = 6;
    req.timeout = 10;
    // Cleared first, so that the value checked after a failure was set by this call.
    errno = 0;
    EXPECT_EQ(device.IOControl(platform::SCIOCCOMMAND, &req), c.ok);
    if (!c.ok) {
        EXPECT_EQ(errno, c.err);
    }
}

// A status of 0 would read as success, so the transport result in retsts has to decide: a timeout
// becomes ETIMEDOUT, an unknown host error EIO and a busy transport EBUSY. Sense data with status
// 2 counts as a completed transfer, because the card did answer.
INSTANTIATE_TEST_SUITE_P(
    Results, TransportTest,
    ::testing::Values(TransportCase{"DescriptorGood", kFD, 0, platform::SCCMD_OK, true, 0},
                      // The command came back with sense data: the caller reads the status.
                      TransportCase{"DescriptorCheckCondition", kFD, 2, platform::SCCMD_SENSE, true, 0},
                      TransportCase{"DescriptorTimeoutWithStatusZero", kFD, 0, platform::SCCMD_TIMEOUT, false, ETIMEDOUT},
                      TransportCase{"DescriptorHostErrorWithStatusZero", kFD, 0, platform::SCCMD_UNKNOWN, false, EIO},
                      TransportCase{"UserClientGood", kUC, 0, platform::SCCMD_OK, true, 0},
                      TransportCase{"UserClientBusyWithStatusZero", kUC, 0, platform::SCCMD_BUSY, false, EBUSY}),
    [](const ::testing::TestParamInfo<TransportCase>& p) { return std::string(p.param.name); });

TEST_F(DeviceTest, DescriptorControlFailureKeepsErrno) {
    open(kFD);
    setFaults([](sim::Faults& f) { f.ioctlErrno = ENOTTY; });
    CapturingLog log;
    platform::mountinfo_t info{};
    errno = 0;
    EXPECT_FALSE(device.IOControl(platform::KIVFSIOC_GETMOUNTINFO, &info));
    // The warning is formatted and logged before the call returns, and errno must come through
    // that unchanged for the caller to read.
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_TRUE(log.has("warning: ioctl error: request=0x40187201 errno=25"));
}

} // namespace

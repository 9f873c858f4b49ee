// The RAID drive's sector-encoded commands, sent through the simulated machine's nodes to a
// simulated enclosure. The expected words and reads were worked out with an independent CRC-32.
#include "model/raid/VandrelCommand.h"

#include "engine/device/OpenDev.h"
#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/VandrelRecords.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimVandrelEnclosure.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

using namespace platform::sim;
namespace vandrel = platform::vandrel;

namespace {

// This is 16 MiB, or 32768 sectors of 512 bytes; the command words themselves need only sectors up
// to 0x4FF.
constexpr std::uint64_t kDiskBytes = 16 << 20;  // holds the separator sector
constexpr std::uint64_t kSep = vandrel::kSeparatorSector;
constexpr std::uint64_t kReply = vandrel::kReplySector;

struct Bytes {
    std::vector<unsigned> type, command, data;
};

VandrelCommand commandOf(const Bytes& b) {
    VandrelCommand c;
    for (unsigned v : b.type) c.addType(v);
    for (unsigned v : b.command) c.addCommand(v);
    for (unsigned v : b.data) c.addData(v);
    return c;
}

// The two commands differ only in the first command byte, 16 against 0x11 (17), yet that changes
// all four check words, as the read lists in the tests below show.
const Bytes kIdentifyCheck{{0, 4, 239, 255}, {16, 207, 223, 239}, {}};
const Bytes kModeRead{{0, 4, 239, 255}, {0x11, 207, 223, 239}, {}};

// CRC-32 bit by bit (reflected 0xEDB88320, all ones in, complement out).
std::uint32_t referenceCrc(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only when a 1 is shifted out.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class VandrelCommandTest : public ::testing::Test {
public:
    // Attaches the enclosure to the disk as its sector responder, so that reads of sdv can act as
    // commands. The log is cleared last, so that opening the node leaves no trace in it.
    void SetUp() override {
        DiskSpec d;
        d.name = "sdv";
        d.image = dir.file("raid.img");
        d.sizeBytes = kDiskBytes;
        d.model = "QTR-RA";
        disk = &sim.addDisk(d);
        enclosure = std::make_shared<SimVandrelEnclosure>(VandrelEnclosureSpec{});
        disk->setSectorResponder(enclosure);
        fd = kivutill::openDev("/dev/sdv", O_RDONLY);
        ASSERT_GE(fd, 0);
        disk->clearLog();
    }
    void TearDown() override {
        if (fd >= 0) sim.nodes().close(fd);
    }

    // Sends c with a zeroed buffer, from a clean read log.
    bool send(const VandrelCommand& c) {
        // Only the disk's log is cleared here. The enclosure's log keeps growing, so a test that
        // sends several commands and counts accepted() must clear that one itself.
        disk->clearLog();
        buffer.fill(0);
        return c.readFileHandle(fd, buffer.data());
    }
    // Offsets are logged in bytes; dividing by 512 gives the sector, which for a command word is
    // the word itself: offset 34304 is sector 67, word 0x043.
    std::vector<std::uint64_t> sectorsRead() const {
        std::vector<std::uint64_t> out;
        for (const LogEntry& e : disk->log())
            if (e.op == "read") out.push_back(e.offset / 512);
        return out;
    }
    int replyReads() const {
        int n = 0;
        for (std::uint64_t s : sectorsRead()) n += s == kReply;
        return n;
    }
    int accepted() const {
        int n = 0;
        for (const VandrelLogEntry& e : enclosure->log()) n += e.kind == VandrelLogEntry::Kind::Accepted;
        return n;
    }

    // The order matters: members are destroyed in reverse, so each scope ends before the machine
    // or clock it refers to, and the directory holding the disk images goes last.
    platformtest::TempDir dir;
    SimMachine sim;
    platform::ScopedMachine scopedMachine{sim};
    platform::ManualClock clock;
    platform::ScopedClock scopedClock{clock};
    SimDevice* disk = nullptr;
    std::shared_ptr<SimVandrelEnclosure> enclosure;
    int fd = -1;
    std::array<std::uint8_t, 512> buffer{};
};

TEST_F(VandrelCommandTest, WorkedExampleWordsReadsAndReply) {
    const VandrelCommand c = commandOf(kIdentifyCheck);
    // The checksum is split from the high byte down: 0x1BDF382E gives 1B, DF, 38 and 2E, hence the
    // last four words 0x41B, 0x4DF, 0x438 and 0x42E. Type words add 0x100 to their byte, command
    // words 0x200, data words 0x300 and check words 0x400.
    EXPECT_EQ(c.checksum(), 0x1BDF382Eu);
    const std::vector<std::uint32_t> words{0x043, 0x071, 0x0A7, 0x0DF, 0x100, 0x104, 0x1EF, 0x1FF,
                                           0x210, 0x2CF, 0x2DF, 0x2EF, 0x41B, 0x4DF, 0x438, 0x42E};
    EXPECT_EQ(c.makeCommand(), words);

    ASSERT_TRUE(send(c));
    const std::vector<std::uint64_t> reads{67, 113, 167, 223, 256, 260, 495, 511, 528, 719, 735, 751, 1051, 1247, 1080, 1070, kReply};
    EXPECT_EQ(sectorsRead(), reads);
    EXPECT_EQ(std::memcmp(buffer.data(), vandrel::kReplyLeadSignature, 16), 0);
    EXPECT_EQ(std::memcmp(buffer.data() + 496, vandrel::kReplyTrailSignature, 16), 0);
    EXPECT_EQ(buffer[vandrel::kReplyStatusOffset], vandrel::kStatusDone);
    EXPECT_EQ(clock.sleepCount(), 1);
    EXPECT_EQ(clock.slept(), std::chrono::microseconds(100));
}

// Equal neighbours (type, command, data or check words) get a separator read between them; a
// command without data goes from its command words to its check words. The enclosure accepts
// each as sent.
TEST_F(VandrelCommandTest, SeparatorsBetweenEqualNeighbours) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::uint64_t> reads;  // before the reply poll
    };
    // Type bytes 1, 5, 0, 0 become 257, 261, 256, kSep, 256, and three equal data bytes need two
    // separators. Equal bytes in different groups need none, since their prefixes already make the
    // words differ.
    const Case cases[] = {
        {"equal type, command and data bytes",
         {{1, 5, 0, 0}, {0xB1, 0xEC, 0, 0}, {0x27, 0x80, 0xEC, 0, 0, 0}},
         {67, 113, 167, 223, 257, 261, 256, kSep, 256, 689, 748, 512, kSep, 512, 807, 896, 1004, 768, kSep, 768,
          kSep, 768, 1267, 1031, 1266, 1127}},
        {"equal check bytes", {{0, 4, 0, 0}, {0xB2, 0xEC, 1, 0x2E}, {}},
         {67, 113, 167, 223, 256, 260, 256, kSep, 256, 690, 748, 513, 558, 1048, kSep, 1048, 1125, 1141}},
        {"equal last check bytes after data", {{0, 4, 239, 255}, {16, 207, 223, 239}, {0x96}},
         {67, 113, 167, 223, 256, 260, 495, 511, 528, 719, 735, 751, 918, 1047, 1187, 1035, kSep, 1035}},
        {"no data: check words follow the command words", kModeRead,
         {67, 113, 167, 223, 256, 260, 495, 511, 529, 719, 735, 751, 1187, 1123, 1119, 1099}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        enclosure->clearLog();
        ASSERT_TRUE(send(commandOf(k.bytes)));
        std::vector<std::uint64_t> expected = k.reads;
        expected.push_back(kReply);
        EXPECT_EQ(sectorsRead(), expected);
        EXPECT_EQ(accepted(), 1);
    }
    // This looks at the buffer of the final send, so the mode read has to stay the last case.
    EXPECT_EQ(buffer[vandrel::kReplyStatusOffset], vandrel::kStatusModeRead);
}

TEST_F(VandrelCommandTest, ValuesKeepTheirLowEightBits) {
    const VandrelCommand wide = commandOf({{0x100, 0x204, 0x3EF, 0xFFFF}, {0x110, 0x1CF, 0x7DF, 0xEF}, {0x127}});
    const VandrelCommand narrow = commandOf({{0, 4, 0xEF, 0xFF}, {0x10, 0xCF, 0xDF, 0xEF}, {0x27}});
    EXPECT_EQ(wide.makeCommand(), narrow.makeCommand());
    EXPECT_EQ(wide.data(), std::vector<std::uint8_t>{0x27});
    // The highest prefix is 0x400, so a value cut to eight bits gives at most 0x4FF.
    for (std::uint32_t w : wide.makeCommand()) EXPECT_LT(w, 0x500u);
}

// The CRC-32 agrees with a bitwise reference and with zlib, and both with the check value.
TEST_F(VandrelCommandTest, ChecksumAgreesWithZlibAndTheCheckValue) {
    const std::string check = "123456789";
    const std::vector<std::uint8_t> checkBytes(check.begin(), check.end());
    EXPECT_EQ(referenceCrc(checkBytes), 0xCBF43926u);
    EXPECT_EQ(::crc32(0L, checkBytes.data(), static_cast<uInt>(checkBytes.size())), 0xCBF43926u);

    const Bytes rows[] = {kIdentifyCheck, kModeRead, {{1, 5, 0, 0}, {0xB1, 0xD0, 0, 0}, {0x27, 0x80, 0xB0, 0xD0, 0, 0x4F, 0xC2}}, {{7}, {9}, {}}};
    for (const Bytes& r : rows) {
        // The checksum covers the four header words as 16-bit values, low byte first (0x0043 gives
        // 43 00), then the type, command and data bytes without their prefixes. Short lists are
        // not padded: the row {7}, {9}, {} covers 8 + 2 = 10 bytes.
        std::vector<std::uint8_t> covered{0x43, 0x00, 0x71, 0x00, 0xA7, 0x00, 0xDF, 0x00};
        for (const auto* list : {&r.type, &r.command, &r.data})
            for (unsigned v : *list) covered.push_back(static_cast<std::uint8_t>(v));
        const std::uint32_t crc = commandOf(r).checksum();
        EXPECT_EQ(crc, referenceCrc(covered));
        EXPECT_EQ(crc, ::crc32(0L, covered.data(), static_cast<uInt>(covered.size())));
    }
}

TEST_F(VandrelCommandTest, ReplyWithOneSignatureIsNoAfterTwentyPolls) {
    VandrelFaults f;
    f.oneSignature = true;
    enclosure->setFaults(f);
    EXPECT_FALSE(send(commandOf(kIdentifyCheck)));
    EXPECT_EQ(accepted(), 1);
    // The command itself was accepted, so the sender keeps polling for a full reply until its
    // twenty polls are spent, at 100 microseconds each.
    EXPECT_EQ(replyReads(), 20);
    EXPECT_EQ(clock.sleepCount(), 20);
    EXPECT_EQ(clock.slept(), std::chrono::microseconds(2000));
}

TEST_F(VandrelCommandTest, LateReplyIsTakenWithinTheTwentyPolls) {
    // The 19 holds the reply back for nineteen polls, so it comes at the twentieth, the last one
    // the sender makes. The disk must be given the new enclosure too, or it would go on using the
    // one from SetUp.
    enclosure = std::make_shared<SimVandrelEnclosure>(VandrelEnclosureSpec{0, 19, {}});
    disk->setSectorResponder(enclosure);
    EXPECT_TRUE(send(commandOf(kIdentifyCheck)));
    EXPECT_EQ(replyReads(), 20);
}

TEST_F(VandrelCommandTest, ShortReadWhileSendingIsNoAtOnce) {
    Faults f;
    // The one short read hits the first header word, sector 67. The sender stops there, with no
    // further word, no poll and so no sleep.
    f.shortReads = 1;
    disk->setFaults(f);
    EXPECT_FALSE(send(commandOf(kIdentifyCheck)));
    EXPECT_EQ(sectorsRead(), std::vector<std::uint64_t>{67});
    EXPECT_EQ(clock.sleepCount(), 0);
}

// A poll read that fails leaves the buffer as the last word's read left it; that sector of
// the disk holds a reply-shaped sector, which must not be taken for the drive's answer.
TEST_F(VandrelCommandTest, FailedPollReadsNeverParseAStaleBuffer) {
    std::array<std::uint8_t, 512> lookalike{};
    std::memcpy(lookalike.data(), vandrel::kReplyLeadSignature, 16);
    std::memcpy(lookalike.data() + 496, vandrel::kReplyTrailSignature, 16);
    const int writer = sim.nodes().open("/dev/sdv", O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(sim.nodes().pwrite(writer, lookalike.data(), 512, 1070 * 512), 512);  // the last word's sector
    sim.nodes().close(writer);

    VandrelFaults f;
    // Twenty failures match the twenty polls, so no poll fills the buffer and only the planted
    // sector could pass for a reply.
    f.failReplyReads = 20;
    enclosure->setFaults(f);
    EXPECT_FALSE(send(commandOf(kIdentifyCheck)));
    EXPECT_EQ(replyReads(), 20);

    f.failReplyReads = 3;  // a passing failure: the reply is taken at the fourth poll
    enclosure->setFaults(f);
    EXPECT_TRUE(send(commandOf(kIdentifyCheck)));
    EXPECT_EQ(replyReads(), 4);
}

TEST_F(VandrelCommandTest, RefusedByTheDriveIsNo) {
    struct Case {
        const char* name;
        VandrelFaults faults;
    };
    // The command sent below has two pairs of equal neighbours, the zero type bytes and the first
    // two check bytes, so it carries two separators; losing one is enough for a refusal.
    VandrelFaults badCrc, lostSeparator;
    badCrc.badCrc = 1;
    lostSeparator.lostSeparators = 1;
    for (const Case& k : {Case{"bad CRC", badCrc}, Case{"lost separator", lostSeparator}}) {
        SCOPED_TRACE(k.name);
        enclosure->setFaults(k.faults);
        EXPECT_FALSE(send(commandOf({{0, 4, 0, 0}, {0xB2, 0xEC, 1, 0x2E}, {}})));
        EXPECT_EQ(replyReads(), 20);
    }
}

// Reads of another process between the sender's: the command fails, and the reply of the
// command before is never taken for this one's.
TEST_F(VandrelCommandTest, NoiseReadsGiveNoNeverAMisparse) {
    struct Case {
        const char* name;
        int beforeRead;
        std::vector<std::uint64_t> sectors;
        int accepted;  // the enclosure took the command before the noise came
    };
    // The sender's reads are counted from 1. The identify check has 16 words: headers are reads 1
    // to 4, type words 5 to 8, command words 9 to 12 and check words 13 to 16. So 13 puts the
    // noise just before the first check word, and 17 just before the first reply poll, when the
    // command has already been accepted.
    const Case cases[] = {
        {"a probe of the first sectors", 9, {0, 1, 2, 8}, 0},
        {"a type word inside the command words", 9, {0x100}, 0},
        {"a data word before the check words", 13, {0x3FF}, 0},
        {"a header word inside the command", 6, {0x043}, 0},
        {"a header word after the last word", 17, {0x043}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Drops the noise left by the case before, which could otherwise spoil the mode read that
        // has to succeed here.
        enclosure->setFaults({});
        ASSERT_TRUE(send(commandOf(kModeRead)));  // a reply the next command must not reuse
        enclosure->clearLog();
        VandrelFaults f;
        f.noise = {k.beforeRead, k.sectors};
        enclosure->setFaults(f);
        EXPECT_FALSE(send(commandOf(kIdentifyCheck)));
        EXPECT_EQ(accepted(), k.accepted);
        EXPECT_EQ(replyReads(), 20);
    }
}

// Command words are numbers of 512-byte sectors: word 67 lies at byte 34304, which is not a
// multiple of 4096, so it is no sector boundary on this node.
TEST_F(VandrelCommandTest, NodeOfOtherSectorSizeIsRefusedBeforeAnyRead) {
    DiskSpec d;
    d.name = "sdw";
    d.image = dir.file("4k.img");
    d.sizeBytes = kDiskBytes;
    d.blockSize = 4096;
    SimDevice& wide = sim.addDisk(d);
    const int wfd = kivutill::openDev("/dev/sdw", O_RDONLY);
    ASSERT_GE(wfd, 0);
    wide.clearLog();
    EXPECT_FALSE(commandOf(kIdentifyCheck).readFileHandle(wfd, buffer.data()));
    int reads = 0;
    for (const LogEntry& e : wide.log()) reads += e.op == "read";
    EXPECT_EQ(reads, 0);
    sim.nodes().close(wfd);
}

} // namespace

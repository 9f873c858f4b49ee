// The simulated RAID enclosure, driven read by read through the simulated machine's nodes.
#include "platform/VandrelRecords.h"
#include "platform/sim/SimVandrelEnclosure.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>

using namespace platformtest;
using namespace platform::sim;
using namespace platform::vandrel;

namespace {

using Kind = VandrelLogEntry::Kind;
using Sector = std::vector<std::uint8_t>;

// Identify check (type 00 04 EF FF, command 10 CF DF EF), CRC 0x1BDF382E.
const std::vector<std::uint64_t> kIdentifyCheck{67, 113, 167, 223, 256, 260, 495, 511, 528, 719, 735, 751, 1051, 1247, 1080, 1070};
// Mode read (command 11 CF DF EF), CRC 0xA3635F4B.
const std::vector<std::uint64_t> kModeRead{67, 113, 167, 223, 256, 260, 495, 511, 529, 719, 735, 751, 1187, 1123, 1119, 1099};
// Type 00 04 00 00, command B2 EC 01 2E, CRC 0x18186575: separators before the repeated words.
const std::vector<std::uint64_t> kSeparated{67,  113, 167, 223, 256, 260, 256,   kSeparatorSector, 256,
                                            690, 748, 513, 558, 1048, kSeparatorSector, 1048, 1125, 1141};

// Attaches an enclosure to a plain simulated disk and talks to it with reads alone. The sequence
// of sector numbers read is the command; the data read is ignored. The answer is then fetched from
// the reply sector of the same disk.
class SimVandrelEnclosureTest : public ::testing::Test {
public:
    void SetUp() override {
        DiskSpec d;
        d.name = "sdv";
        d.image = dir.file("raid.img");
        d.sizeBytes = 16 << 20;
        disk = &sim.addDisk(d);
        VandrelEnclosureSpec spec;
        spec.modeCode = kModeRaid0Alt;
        // Keyed by the four command bytes that kSeparated sends; the 0x5A fill makes this page
        // recognisable in the reply.
        spec.pages[{0xB2, 0xEC, 0x01, 0x2E}] = std::vector<std::uint8_t>(kReplyPayloadBytes, 0x5A);
        enclosure = std::make_shared<SimVandrelEnclosure>(spec);
        // The disk and the fixture share the enclosure, so the tests can read its log and change
        // its faults while it is attached.
        disk->setSectorResponder(enclosure);
        fd = sim.nodes().open("/dev/sdv", O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed to open the node; fd is then negative and must not
        // be closed.
        if (fd >= 0) sim.nodes().close(fd);
    }

    // Reads one 512-byte sector per number, strictly in the order given, since the order is the
    // message. A failed assertion leaves only this helper, not the calling test.
    void readAll(const std::vector<std::uint64_t>& sectors) {
        Sector s(512);
        for (std::uint64_t lba : sectors) ASSERT_EQ(sim.nodes().pread(fd, s.data(), 512, lba * 512), 512) << lba;
    }
    Sector replySector() {
        // Filled with 0xEE first, so that bytes the read did not deliver are not taken for zeros
        // from the disk.
        Sector s(512, 0xEE);
        EXPECT_EQ(sim.nodes().pread(fd, s.data(), 512, kReplySector * 512), 512);
        return s;
    }
    // A reply counts only with both 16-byte signatures in place, the one at its start and the one
    // at the trail offset.
    static bool signed2(const Sector& s) {
        return std::memcmp(s.data(), kReplyLeadSignature, 16) == 0 &&
               std::memcmp(s.data() + kReplyTrailOffset, kReplyTrailSignature, 16) == 0;
    }
    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        for (const VandrelLogEntry& e : enclosure->log()) out.push_back(e.kind);
        return out;
    }

    TempDir dir;
    SimMachine sim;
    SimDevice* disk = nullptr;
    std::shared_ptr<SimVandrelEnclosure> enclosure;
    int fd = -1;
};

TEST_F(SimVandrelEnclosureTest, AnswersEachCommandThroughTheReplySector) {
    EXPECT_FALSE(signed2(replySector())) << "no reply before a command";

    readAll(kIdentifyCheck);
    Sector r = replySector();
    EXPECT_TRUE(signed2(r));
    EXPECT_EQ(r[kReplyStatusOffset], kStatusDone);
    EXPECT_TRUE(signed2(replySector())) << "the reply stays until the next command";

    readAll(kModeRead);
    r = replySector();
    EXPECT_EQ(r[kReplyStatusOffset], kStatusModeRead);
    EXPECT_EQ(r[kReplyModeOffset], kModeRaid0Alt);

    readAll(kSeparated);
    r = replySector();
    EXPECT_EQ(r[kReplyStatusOffset], kStatusDone);
    EXPECT_EQ(Sector(r.begin() + kReplyPayloadOffset, r.begin() + kReplyPayloadOffset + kReplyPayloadBytes),
              Sector(kReplyPayloadBytes, 0x5A));
    // Three commands, three entries: the reads of the reply sector in between are not logged.
    ASSERT_EQ(enclosure->log().size(), 3u);
    EXPECT_EQ(enclosure->log().back().command, (std::vector<std::uint8_t>{0xB2, 0xEC, 0x01, 0x2E}));

    readAll({67});  // a new command's first word takes the reply away
    EXPECT_FALSE(signed2(replySector()));
}

// What breaks a command: no reply, and the log says why.
TEST_F(SimVandrelEnclosureTest, BrokenSequencesGetNoReply) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> reads;
        VandrelFaults faults;
        std::vector<Kind> logged;
    };
    std::vector<std::uint64_t> noSeparator = kSeparated;
    // Removes both separators, so 256, 256 and 1048, 1048 become back-to-back reads of one sector,
    // and each pair is logged as a repeat.
    std::erase(noSeparator, kSeparatorSector);
    std::vector<std::uint64_t> wrongCheck = kIdentifyCheck;
    // The last word was 1070. The command still arrives complete and in order, so it is dropped
    // for its check value and not abandoned midway.
    wrongCheck.back() = 1071;
    std::vector<std::uint64_t> outOfOrder = kIdentifyCheck;
    // Swaps 511, the eighth and last type word, with 528, the first command word.
    std::swap(outOfOrder[7], outOfOrder[8]);  // a command word among the type words
    VandrelFaults badCrc, lostSeparator;
    badCrc.badCrc = 1;
    lostSeparator.lostSeparators = 1;
    const Case cases[] = {
        {"missing separator", noSeparator, {}, {Kind::Repeat, Kind::Repeat}},  // one check word short: never complete
        {"wrong check words", wrongCheck, {}, {Kind::Dropped}},
        {"word out of order", outOfOrder, {}, {Kind::Abandoned}},
        {"bad CRC knob", kIdentifyCheck, badCrc, {Kind::Dropped}},
        {"lost separator knob", kSeparated, lostSeparator, {Kind::Repeat, Kind::Dropped}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        enclosure->setFaults(k.faults);
        // Faults and log are set anew before the reads, so each case sees only its own. The
        // unfinished command of the first case leaves no entry in the second one's log: the next
        // first word simply starts over.
        enclosure->clearLog();
        readAll(k.reads);
        EXPECT_FALSE(signed2(replySector()));
        EXPECT_EQ(kinds(), k.logged);
    }
    enclosure->setFaults({});
    readAll(kIdentifyCheck);  // the knobs counted down
    EXPECT_TRUE(signed2(replySector()));
}

TEST_F(SimVandrelEnclosureTest, ReplyKnobs) {
    VandrelFaults f;
    f.oneSignature = true;
    f.failReplyReads = 1;
    enclosure->setFaults(f);
    readAll(kIdentifyCheck);
    Sector s(512);
    // Read directly and not through replySector(), which would report the expected failure as a
    // test error. Only this one read fails; the next one gets the reply, with its lead signature
    // but not both.
    EXPECT_EQ(sim.nodes().pread(fd, s.data(), 512, kReplySector * 512), -1);
    EXPECT_EQ(errno, EIO);
    s = replySector();
    EXPECT_EQ(std::memcmp(s.data(), kReplyLeadSignature, 16), 0);
    EXPECT_FALSE(signed2(s));

    // Another process's reads come in before the chosen read, once.
    f = {};
    // 0x100 is 256, which the command itself reads as its fifth word. Here it comes in too early,
    // so the command is abandoned; the same sequence sent again gets its reply.
    f.noise = {3, {0x100}};
    enclosure->setFaults(f);
    enclosure->clearLog();
    readAll(kIdentifyCheck);
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::Abandoned});
    readAll(kIdentifyCheck);
    EXPECT_TRUE(signed2(replySector()));
}

} // namespace

// The RAID drive's operations against the lab's simulated enclosure: identity, mode and health
// per RAID mode, each failing step with its value and log line, the commands the enclosure
// decoded, and one operation at a time on an enclosure shared by two disks.
#include "model/support/RaidLabSupport.h"  // first: see CardLabSupport.h

#include "model/raid/VandrelOperations.h"
#include "model/support/ModelTestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using raidtest::labWith;
using raidtest::RaidLab;
using namespace VandrelOperations;
using modeltest::LogCapture;
using platform::sim::VandrelLogEntry;

// Attribute 5 judged on its worst value against threshold 10: 100 good, 30 a warning (22.2
// normalised), 5 bad; worst 0 with "noLimits" gives an attribute without limits (no value).
std::string memberJson(const std::string& model, const std::string& serial, int worst5, bool noLimits = false) {
    // With noLimits both the attribute and its threshold move to id 9, for which limits() has no
    // entry.
    const std::string id = noLimits ? "9" : "5";
    // The raw value 258 is 0x0102, so its two low bytes differ and a test can see their order when
    // it reads attribute 192 back.
    return R"({ "model": ")" + model + R"(", "serial": ")" + serial + R"(", "firmware": "FW12ABCD",
        "attributes": [ { "id": )" + id + R"(, "worst": )" + std::to_string(worst5) +
           R"( }, { "id": 192, "worst": 100, "raw": 258 } ],
        "thresholds": [ { "id": )" + id + R"(, "threshold": 10 } ] })";
}

// The order of m0 and m1 sets the member numbers. Both they and faults are spliced in as ready
// JSON, and an empty faults leaves the key out altogether.
std::string raidJson(const std::string& mode, const std::string& m0, const std::string& m1,
                     const std::string& faults = "") {
    return R"({ "mode": ")" + mode + R"(", "members": [ )" + m0 + ", " + m1 + " ]" +
           (faults.empty() ? "" : R"(, "faults": )" + faults) + " }";
}

// The tests pass models such as QTRM1 that have no entry of their own, so their values come from
// "Others". A worst value of 30 against threshold 10 gives (30 - 10) / (100 - 10) = 22.2 %,
// between the entry's 10 and 50, hence the warning.
ThresholdTable limits() {
    ThresholdTable t;
    t[QStringLiteral("Others")] = ThresholdLists{{{0x05, 10, 50}}, {}};
    return t;
}

// The 2 sets this target apart from an ordinary disk, which carries 1 and gets no command even on
// the same node. Both nodes share the "raid-1" string because they lead to one enclosure.
VandrelTarget raidDisk(const char* node = "sdp") { return {QString::fromLatin1(node), 2, QStringLiteral("raid-1")}; }

// Answers 100 for good, 5 for a warning, 0 for bad and -1 when no member could be read. raw is
// indexed by member number. The table is local, so the pointer to it is valid only during the
// call.
std::int64_t health(const VandrelTarget& disk, std::array<StorageSmart::SmartRawValueDictionary, 2>& raw) {
    const ThresholdTable t = limits();
    return GetVandrelSMARTInfo(disk, QStringLiteral("QTRM1"), &t, raw);
}

struct ModeCase {
    const char* name;
    // mode is what the enclosure is set up with, text what VandrelMode must answer for it.
    const char* mode;
    int disks;
    const char* text;
    int worst0, worst1;
    std::int64_t value;
};

// The RAID 1 rows pair a healthy member with a worse one, once in each position, so the result
// shows that the worse member decides wherever it sits.
TEST(VandrelOperationsTest, IdentityModeAndHealthPerRaidMode) {
    const ModeCase cases[] = {
        {"RAID 0", "RAID 0", 1, "RAID 0", 100, 100, 100},
        {"RAID 1, a member warning", "RAID 1", 1, "RAID 1", 100, 30, 5},
        {"RAID 1, a member bad", "RAID 1", 1, "RAID 1", 5, 100, 0},
        {"JBOD", "JBOD", 2, "JBOD", 100, 100, 100},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        RaidLab raid(labWith("QTR-RA",
                             raidJson(c.mode, memberJson("QTR-M2 HD", "  A1B2C3D4E5F6", c.worst0),
                                      memberJson("QTR-M2 OTHER", "Z9Y8X7W6V5", c.worst1)),
                             c.disks));
        // Has to exist before the first operation, since the last check of the case wants a
        // successful run to log nothing at all.
        LogCapture log;
        EXPECT_TRUE(IsVandrelOK(raidDisk()));
        EXPECT_EQ(VandrelMode(raidDisk()), QString::fromLatin1(c.text));
        VandrelDiskInfo info;
        EXPECT_TRUE(GetVandrelDiskInfo(raidDisk(), info));
        // The last 10 serial characters, spaces dropped; member 0 names the drive.
        EXPECT_EQ(info.serialNumbers, (QStringList{"B2C3D4E5F6", "Z9Y8X7W6V5"}));
        // The inner space of "QTR-M2 HD" is dropped as in the serials, and of the firmware
        // "FW12ABCD" just the first four characters are kept.
        EXPECT_EQ(info.modelName, QStringLiteral("QTR-M2HD"));
        EXPECT_EQ(info.firmwareName, QStringLiteral("FW12"));
        EXPECT_EQ(info.modelName + "_" + info.serialNumbers[0], QStringLiteral("QTR-M2HD_B2C3D4E5F6"));
        std::array<StorageSmart::SmartRawValueDictionary, 2> raw;
        // JBOD gets a value here too. It is raidSMARTValue, tested further down, that declines to
        // give one for the whole enclosure.
        EXPECT_EQ(health(raidDisk(), raw), c.value);
        // 258 comes back low byte first as 02 01, filled up to six bytes. The explicit length is
        // needed because the literal holds zero bytes, at which a plain conversion would stop.
        for (const auto& member : raw)
            EXPECT_EQ(member.value(QByteArray(1, char(192))), QByteArray("\x02\x01\0\0\0\0", 6));
        EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('|').toStdString();
    }
}

TEST(VandrelOperationsTest, ModeCodesAndUnreadableModes) {
    RaidLab raid(labWith("QTR-RA", ""));
    // Codes 1 and 15 both mean RAID 0. The rows with 3 and 0xFF stand for codes without a known
    // mode: they were read successfully, so they give "-" and not the empty text of a failed read.
    const struct {
        std::uint8_t code;
        const char* text;
    } codes[] = {{0, "JBOD"}, {1, "RAID 0"}, {15, "RAID 0"}, {2, "RAID 1"}, {3, "-"}, {0xFF, "-"}};
    for (const auto& c : codes) {
        raid.enclosure()->setModeCode(c.code);
        EXPECT_EQ(VandrelMode(raidDisk()), QString::fromLatin1(c.text)) << int(c.code);
    }
    // A mode read answered with another status than the mode read's: no mode, shown as "-".
    std::array<std::uint8_t, 512> reply{};
    // Code 2 would be RAID 1, but the status byte is still 0, so the code must not be used yet.
    reply[platform::vandrel::kReplyModeOffset] = 2;
    EXPECT_EQ(modeOfReply(reply), QString(""));
    // Qt treats a null and an empty string as equal, so the comparison above can't tell them
    // apart. This check pins the result to the non-null one.
    EXPECT_FALSE(modeOfReply(reply).isNull());
    EXPECT_EQ(raidModeText(modeOfReply(reply)), QStringLiteral("-"));
    // With the status alone corrected, the same mode byte now counts.
    reply[platform::vandrel::kReplyStatusOffset] = platform::vandrel::kStatusModeRead;
    EXPECT_EQ(modeOfReply(reply), QStringLiteral("RAID 1"));

    platform::sim::VandrelFaults f;
    // Large enough that both calls below meet nothing but failing reads, whatever they repeat.
    f.failReplyReads = 1000;
    raid.enclosure()->setFaults(f);
    EXPECT_EQ(VandrelMode(raidDisk()), QString(""));
    EXPECT_FALSE(IsVandrelOK(raidDisk()));
}

struct FailCase {
    const char* name;
    // A JSON array spliced into the lab's faults. A step without a "status" is answered with 0x51,
    // as the expected log lines show.
    const char* failSteps;
    // False as soon as one member's identify step fails, even though the other member's serial is
    // still delivered.
    bool infoAnswer;
    // A member whose identify failed is left out, so the list gets shorter. That differs from an
    // unreadable serial, which keeps its place as an empty entry.
    QStringList serials;
    std::int64_t value;
    const char* logLine;
};

// Member 0 is good (100) and member 1 a warning (30), so the value reveals who was counted: 5
// means member 1 took part, 100 that it was skipped, -1 that neither was left. The identify cases
// keep 5 because health doesn't depend on the identity read.
TEST(VandrelOperationsTest, EachFailingStepSkipsToTheNextMember) {
    const FailCase cases[] = {
        {"identify set, member 0", R"([ { "step": "identifySet", "member": 0 } ])", false, {"M1SERIAL"}, 5,
         "IDENTIFY DEVICE(Set) Error"},
        {"identify get, member 1", R"([ { "step": "identifyGet", "member": 1, "status": 4 } ])", false, {"M0SERIAL"}, 5,
         "IDENTIFY DEVICE(Get) Error"},
        {"smart set, member 0: member 1 alone", R"([ { "step": "smartSet", "member": 0, "status": 81 } ])", true,
         {"M0SERIAL", "M1SERIAL"}, 5, "SMART READ (Set) Error  (Status=0x51)"},
        {"smart get page 3, member 1: member 0 alone", R"([ { "step": "smartGet", "member": 1, "page": 3 } ])", true,
         {"M0SERIAL", "M1SERIAL"}, 100, "SMART READ (Get) Error : Page 3  (Status=0x51)"},
        {"threshold set, member 0", R"([ { "step": "thresholdSet", "member": 0, "status": 2 } ])", true,
         {"M0SERIAL", "M1SERIAL"}, 5, "SMART THRESHOLD (Set) Error  (Status=0x02)"},
        {"threshold get page 4, member 1", R"([ { "step": "thresholdGet", "member": 1, "page": 4 } ])", true,
         {"M0SERIAL", "M1SERIAL"}, 100, "SMART THRESHOLD (Get) Error : Page 4  (Status=0x51)"},
        {"both members' smart", R"([ { "step": "smartSet", "member": 0 }, { "step": "smartGet", "member": 1 } ])",
         true, {"M0SERIAL", "M1SERIAL"}, -1, "SMART READ (Get) Error : Page 1  (Status=0x51)"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        RaidLab raid(labWith("QTR-RA", raidJson("RAID 1", memberJson("QTRM", "M0SERIAL", 100),
                                                memberJson("QTRM", "M1SERIAL", 30),
                                                std::string(R"({ "failSteps": )") + c.failSteps + " }")));
        LogCapture log;
        VandrelDiskInfo info;
        EXPECT_EQ(GetVandrelDiskInfo(raidDisk(), info), c.infoAnswer);
        EXPECT_EQ(info.serialNumbers, c.serials);
        std::array<StorageSmart::SmartRawValueDictionary, 2> raw;
        EXPECT_EQ(health(raidDisk(), raw), c.value);
        // Searches for the line instead of comparing the whole log, since a case with two failing
        // steps writes more than one.
        EXPECT_TRUE(log.lines.contains(QString::fromLatin1(c.logLine))) << log.lines.join('|').toStdString();
    }
}

TEST(VandrelOperationsTest, UnreadableSerialAndMembersWithoutValue) {
    // Member 0's serial holds 0x7F: its entry is empty, member 1 names the drive, still YES.
    RaidLab raid(labWith("QTR-RA", raidJson("RAID 1", memberJson("QTRA", "BAD\x7f" "SERIAL", 100, true),
                                            memberJson("QTRB", "GOODSERIAL", 100))));
    LogCapture log;
    VandrelDiskInfo info;
    // A serial with a bad character is a successful read with a poor value, so the answer stays
    // true, unlike after a failed identify step.
    EXPECT_TRUE(GetVandrelDiskInfo(raidDisk(), info));
    EXPECT_EQ(info.serialNumbers, (QStringList{"", "GOODSERIAL"}));
    EXPECT_EQ(info.modelName, QStringLiteral("QTRB"));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("IDENTIFY DEVICE(Get) Invalid value")));

    // Member 0 has no attribute with limits (-1): the enclosure counts as bad although member 1
    // is good.
    std::array<StorageSmart::SmartRawValueDictionary, 2> raw;
    // A member whose read fails is skipped, but this one was read and simply yields no value, and
    // that pulls the enclosure down to 0.
    EXPECT_EQ(health(raidDisk(), raw), 0);

    // A mode that shows as "-" gives 0 whatever the members say; JBOD is left to each disk.
    const ThresholdTable t = limits();
    // Removes the commands of the calls above, so that an empty log afterwards speaks for the JBOD
    // call alone.
    raid.enclosure()->clearLog();
    // nullopt means "no common value", which a caller can tell from 0 for bad and -1 for unread.
    EXPECT_EQ(raidSMARTValue(raidDisk(), QStringLiteral("JBOD"), "QTRB", &t, raw), std::nullopt);
    EXPECT_TRUE(raid.enclosure()->log().empty()) << "JBOD sends nothing";
    EXPECT_EQ(raidSMARTValue(raidDisk(), QStringLiteral("-"), "QTRB", &t, raw), 0);
    EXPECT_EQ(raidSMARTValue(raidDisk(), QString(""), "QTRB", &t, raw), 0);
}

TEST(VandrelOperationsTest, NodesThatCannotBeReadAndOtherDisks) {
    RaidLab raid(labWith("QTR-RA", ""));
    LogCapture log;
    // Marked as a RAID disk like the others, but the lab has no such node, so what fails is the
    // opening.
    const VandrelTarget missing{QStringLiteral("sdz"), 2, {}};
    EXPECT_FALSE(IsVandrelOK(missing));
    EXPECT_EQ(VandrelMode(missing), QString(""));
    std::array<StorageSmart::SmartRawValueDictionary, 2> raw;
    EXPECT_EQ(health(missing, raw), -1);
    // Both serials are already filled in, which is why the call can succeed on a node that doesn't
    // open.
    VandrelDiskInfo two{{"A", "B"}, {}, {}};
    EXPECT_TRUE(GetVandrelDiskInfo(missing, two)) << "answered without reading";
    EXPECT_TRUE(log.lines.contains(QStringLiteral("openDev Error /dev/sdz")));

    // An ordinary disk is never sent a command, even on the enclosure's node.
    raid.enclosure()->clearLog();
    // Same node as raidDisk(), so only the 1 can be the reason that nothing is sent.
    const VandrelTarget ordinary{QStringLiteral("sdp"), 1, {}};
    EXPECT_FALSE(IsVandrelOK(ordinary));
    VandrelDiskInfo none;
    EXPECT_FALSE(GetVandrelDiskInfo(ordinary, none));
    EXPECT_EQ(health(ordinary, raw), -1);
    EXPECT_TRUE(raid.enclosure()->log().empty());
}

TEST(VandrelOperationsTest, ACommandWithoutReplyNeverLogsTheDisksBytesAsItsStatus) {
    RaidLab raid(labWith("QTR-RA", ""));
    // The reply sector reads as the image while no reply is pending: give it a byte at the
    // status offset.
    const int fd = kivutill::openDev("/dev/sdp", O_RDWR);
    ASSERT_GE(fd, 0);
    // Any nonzero value would do: if stale sector content were taken for a reply, the log would
    // show 0xAB in place of 0x00.
    const std::uint8_t marker = 0xAB;
    ASSERT_EQ(platform::nodes().pwrite(fd, &marker, 1,
                                       platform::vandrel::kReplySector * 512 + platform::vandrel::kReplyStatusOffset),
              1);
    platform::nodes().close(fd);
    platform::sim::VandrelFaults f;
    f.badCrc = 1;  // the first command (member 0's SMART set) gets no reply
    raid.enclosure()->setFaults(f);
    LogCapture log;
    std::array<StorageSmart::SmartRawValueDictionary, 2> raw;
    // The lost command costs member 0 its reading, and member 1 is then read normally.
    EXPECT_EQ(health(raidDisk(), raw), 100) << "member 1 alone";
    EXPECT_TRUE(log.lines.contains(QStringLiteral("SMART READ (Set) Error  (Status=0x00)")))
        << log.lines.join('|').toStdString();
}

// Gives the auto constants below a vector type. With bare braces, auto would deduce an
// initializer_list.
std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b) { return b; }

// Set commands carry a fixed block of 128 bytes: the given bytes first, zeros after them.
std::vector<std::uint8_t> setData(std::initializer_list<std::uint8_t> frame) {
    std::vector<std::uint8_t> d(frame);
    d.resize(128, 0);
    return d;
}

// The calls run in the order in which the expected list is built, and the log is compared entry by
// entry. They are ASSERTs because a failed call would shift everything behind it.
TEST(VandrelOperationsTest, TheEnclosureDecodesTheCommandTable) {
    RaidLab raid(labWith("QTR-RA", ""));
    raid.enclosure()->clearLog();
    ASSERT_TRUE(IsVandrelOK(raidDisk()));
    ASSERT_EQ(VandrelMode(raidDisk()), QStringLiteral("RAID 1"));
    VandrelDiskInfo info;
    ASSERT_TRUE(GetVandrelDiskInfo(raidDisk(), info));
    std::array<StorageSmart::SmartRawValueDictionary, 2> raw;
    ASSERT_EQ(health(raidDisk(), raw), 100);

    struct Expected {
        std::vector<std::uint8_t> type, command, data;
    };
    const auto setType = bytes({0x01, 0x05, 0x00, 0x00});
    const auto getType = bytes({0x00, 0x04, 0x00, 0x00});
    const auto checkType = bytes({0x00, 0x04, 0xEF, 0xFF});
    // The first entry belongs to IsVandrelOK, the second to VandrelMode. The identity and health
    // reads that follow don't ask for the mode again.
    std::vector<Expected> expected{{checkType, bytes({0x10, 0xCF, 0xDF, 0xEF}), {}},
                                   {checkType, bytes({0x11, 0xCF, 0xDF, 0xEF}), {}}};
    for (std::uint8_t m = 0; m < 2; ++m) {
        // Each request is a pair: a set command with the ATA registers as data, then get commands
        // without data. The third command byte is the member, the fourth the page, which is 0 for
        // a set. IDENTIFY (0xEC) needs one page.
        expected.push_back({setType, bytes({0xB1, 0xEC, m, 0x00}), setData({0x27, 0x80, 0xEC})});
        expected.push_back({getType, bytes({0xB2, 0xEC, m, 0x01}), {}});
    }
    for (std::uint8_t m = 0; m < 2; ++m) {
        // 0xD0 reads the SMART values and 0xD1 the thresholds, four pages each. A member is
        // finished with both before the next one starts.
        for (const std::uint8_t sel : {std::uint8_t{0xD0}, std::uint8_t{0xD1}}) {
            expected.push_back({setType, bytes({0xB1, sel, m, 0x00}), setData({0x27, 0x80, 0xB0, sel, 0x00, 0x4F, 0xC2})});
            for (std::uint8_t page = 1; page <= 4; ++page) expected.push_back({getType, bytes({0xB2, sel, m, page}), {}});
        }
    }
    const std::vector<VandrelLogEntry> log = raid.enclosure()->log();
    // 2 checks, 2 x 2 identify commands and 2 x 2 x 5 SMART commands make 26. It must hold before
    // the loop, which indexes expected by the log's positions.
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].kind, VandrelLogEntry::Kind::Accepted);
        EXPECT_EQ(log[i].type, expected[i].type);
        EXPECT_EQ(log[i].command, expected[i].command);
        EXPECT_EQ(log[i].data, expected[i].data);
    }
}

TEST(VandrelOperationsTest, TwoDisksOfOneEnclosureTakeTurns) {
    // Both JBOD disks reach the one enclosure: interleaved commands would abandon each other.
    RaidLab raid(labWith("QTR-RA", raidJson("JBOD", memberJson("QTRM", "M0SERIAL", 100),
                                            memberJson("QTRM", "M1SERIAL", 100)), 2));
    // Starts at 0, not 100, so a thread that never stored a result fails the check. Each thread
    // writes its own element only.
    std::int64_t values[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k)
        threads.emplace_back([&, k] {
            std::array<StorageSmart::SmartRawValueDictionary, 2> raw;
            // -2 marks a failed round and ends the loop, so a later good round can't cover it up.
            for (int round = 0; round < 3 && values[k] != -2; ++round) {
                const std::int64_t v = health(raidDisk(k == 0 ? "sdp" : "sdq"), raw);
                values[k] = v == 100 ? v : -2;
            }
        });
    // The threads use values and raid by reference, so they must have ended before the results are
    // read and the locals go away.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(values[0], 100);
    EXPECT_EQ(values[1], 100);
    // The values alone could hide a command that was abandoned and sent again. The log must show
    // that none was.
    for (const VandrelLogEntry& e : raid.enclosure()->log()) EXPECT_EQ(e.kind, VandrelLogEntry::Kind::Accepted);
}

} // namespace

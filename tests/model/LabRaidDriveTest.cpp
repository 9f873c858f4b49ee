// The RAID drive of a lab: a "QTR-RA" drive's disks answer the sector-encoded commands through
// the lab's nodes, in the mode and with the faults its lab entry gives.
#include "platform/sim/Lab.h"  // first: see CardLabSupport.h

#include "model/VandrelCommand.h"

#include "engine/device/OpenDev.h"
#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/VandrelRecords.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace vandrel = platform::vandrel;

// Builds the lab's JSON with one drive, raid-1. The raid text is pasted in as raw JSON, so a
// caller can pass an object or a deliberately wrong type; an empty string leaves the key out. Disk
// k gets the node "sd" plus the letter 'p' + k, so two disks are sdp and sdq.
std::string labWith(const std::string& product, const std::string& raid, int disks = 1) {
    std::string diskList;
    for (int k = 0; k < disks; ++k) {
        if (k) diskList += ", ";
        diskList += R"({ "image": "media/raid-)" + std::to_string(k) + R"(.img", "sizeBytes": 16777216, "node": "sd)" +
                    std::string(1, static_cast<char>('p' + k)) + R"(" })";
    }
    return R"({ "drives": [ { "id": "raid-1", "vendor": "Tavo", "product": ")" + product +
           R"(", "serials": ["R1", "R2"], "disks": [ )" + diskList + " ]" + (raid.empty() ? "" : ", \"raid\": " + raid) +
           " } ] }";
}

// Loads a lab from JSON text and keeps its machine installed for the object's lifetime. The
// machine is declared after the lab, so it is destroyed before the lab it came from.
class RaidLab {
public:
    // The manual clock members are initialized before this body runs, so it is already in place
    // when the lab loads. The temporary stream closes at the end of its statement, which puts the
    // whole file on disk before load reads it. An exception from load leaves the constructor
    // before a machine is installed.
    explicit RaidLab(const std::string& json) {
        std::ofstream(m_dir.file("lab.json")) << json;
        lab = platform::sim::Lab::load(m_dir.path());
        m_machine = std::make_unique<platform::ScopedMachine>(lab->machine());
    }

    // Sends one command with the given command bytes to the node; the reply in reply.
    bool send(const std::string& node, const std::array<std::uint8_t, 4>& command) {
        VandrelCommand c;
        for (std::uint8_t b : vandrel::kCheckType) c.addType(b);
        for (std::uint8_t b : command) c.addCommand(b);
        const int fd = kivutill::openDev(("/dev/" + node).c_str(), O_RDONLY);
        // EXPECT_GE records the failure but does not leave the function, hence the separate return
        // that keeps a bad descriptor from being used.
        EXPECT_GE(fd, 0) << node;
        if (fd < 0) return false;
        // Cleared for each command, so bytes of an earlier reply cannot satisfy a later check.
        reply.fill(0);
        const bool ok = c.readFileHandle(fd, reply.data());
        platform::nodes().close(fd);
        return ok;
    }

    std::unique_ptr<platform::sim::Lab> lab;
    std::array<std::uint8_t, vandrel::kSectorBytes> reply{};

private:
    platformtest::TempDir m_dir;
    std::unique_ptr<platform::ScopedMachine> m_machine;
    platform::ManualClock m_clock;
    platform::ScopedClock m_scopedClock{m_clock};
};

// One drive setup and what every one of its disks must answer.
struct RaidCase {
    const char* name;
    const char* raid;  // the drive's "raid" entry ("" none)
    int disks;
    bool identified;   // the identify check's answer on every disk
    // An int rather than a byte, so that -1 can stand apart from the mode codes.
    int mode;          // the mode read's code (-1: not asked)
};

// Without a raid entry the expected mode follows the disk count: two disks give JBOD, one gives
// RAID 1. The two fault cases expect the identify check to fail and therefore ask for no mode.
const RaidCase kRaidCases[] = {
    {"DefaultTwoDisksAreJbod", "", 2, true, vandrel::kModeJbod},
    {"DefaultOneDiskIsRaid1", "", 1, true, vandrel::kModeRaid1},
    {"Raid0", R"({ "mode": "RAID 0" })", 1, true, vandrel::kModeRaid0},
    {"LateReplyWithinThePolls", R"({ "mode": "RAID 1", "replyAfterPolls": 5 })", 1, true, vandrel::kModeRaid1},
    {"OneSignature", R"({ "faults": { "oneSignature": true } })", 2, false, -1},
    {"FailedReplyReads", R"({ "faults": { "failReplyReads": 20 } })", 1, false, -1},
};

class LabRaidDriveTest : public testing::TestWithParam<RaidCase> {};

std::string caseName(const testing::TestParamInfo<RaidCase>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, LabRaidDriveTest, testing::ValuesIn(kRaidCases), caseName);

// Asks each disk through its own node, since all disks of a drive must give the same answers. The
// node names repeat the scheme of labWith, so the two must change together.
TEST_P(LabRaidDriveTest, AnswersTheIdentifyCheckThroughTheLabNodes) {
    const RaidCase& c = GetParam();
    RaidLab raid(labWith("QTR-RA", c.raid, c.disks));
    ASSERT_NE(raid.lab->raidEnclosure("raid-1"), nullptr);
    for (int k = 0; k < c.disks; ++k) {
        const std::string node = std::string("sd") + static_cast<char>('p' + k);
        EXPECT_EQ(raid.send(node, vandrel::kIdentifyCheckCommand), c.identified) << node;
        // The status byte is compared only after a successful command; a failed one promises
        // nothing about the reply.
        if (c.identified) {
            EXPECT_EQ(raid.reply[vandrel::kReplyStatusOffset], vandrel::kStatusDone);
        }
        if (c.mode < 0) continue;
        // An assertion, because the two checks below would otherwise read a reply that never came.
        ASSERT_TRUE(raid.send(node, vandrel::kModeReadCommand)) << node;
        EXPECT_EQ(raid.reply[vandrel::kReplyStatusOffset], vandrel::kStatusModeRead);
        EXPECT_EQ(raid.reply[vandrel::kReplyModeOffset], c.mode) << node;
    }
}

TEST(LabRaidDriveLoadTest, ACountedFaultWearsOffAndEveryKnobIsRead) {
    RaidLab raid(labWith("QTR-RA", R"({ "faults": { "badCrc": 1, "lostSeparators": 2, "failReplyReads": 0,
        "noise": { "beforeRead": 5000, "sectors": [67, 113] } } })"));
    // Copied before any command is sent, so the values compared are the ones loaded, not what is
    // left after use.
    const platform::sim::VandrelFaults f = raid.lab->raidEnclosure("raid-1")->faults();
    EXPECT_EQ(f.lostSeparators, 2);
    EXPECT_EQ(f.noise.beforeRead, 5000);
    EXPECT_EQ(f.noise.sectors, (std::vector<std::uint64_t>{67, 113}));
    // With badCrc at 1, the first identify check fails and the same command then succeeds on the
    // second try.
    EXPECT_FALSE(raid.send("sdp", vandrel::kIdentifyCheckCommand));
    EXPECT_TRUE(raid.send("sdp", vandrel::kIdentifyCheckCommand));
}

// The raid key belongs to one product only: another drive gets no enclosure, and giving it the key
// makes the load fail. Each refused entry is paired with the part of the error message that names
// the field at fault.
TEST(LabRaidDriveLoadTest, OtherDrivesHaveNoEnclosureAndBadEntriesAreRefused) {
    RaidLab plain(labWith("QTR-S512", ""));
    EXPECT_EQ(plain.lab->raidEnclosure("raid-1"), nullptr);
    EXPECT_FALSE(plain.send("sdp", vandrel::kIdentifyCheckCommand)) << "an ordinary disk never answers";

    const struct {
        std::string json;
        const char* problem;
    } refused[] = {
        {labWith("QTR-S512", R"({ "mode": "JBOD" })"), "drives[0].raid: only for a drive whose product is \"QTR-RA\""},
        {labWith("QTR-RA", R"({ "mode": "RAID 5" })"), "drives[0].raid.mode: must be"},
        {labWith("QTR-RA", R"({ "faults": { "slow": 1 } })"), "drives[0].raid.faults.slow: unknown field"},
        {labWith("QTR-RA", R"("RAID 1")"), "drives[0].raid: must be an object"},
    };
    for (const auto& r : refused) {
        try {
            // Loading throws inside the constructor, so the next line runs only if a bad entry was
            // accepted. The machine of plain stays installed throughout the loop.
            RaidLab bad(r.json);
            ADD_FAILURE() << "loaded: " << r.json;
        } catch (const std::runtime_error& e) {
            // Searches for a substring, so a row may give just the start of a message, as "must
            // be" does for the mode.
            EXPECT_NE(std::string(e.what()).find(r.problem), std::string::npos) << e.what();
        }
    }
}

} // namespace

// The RAID drive of a lab: a "QTR-RA" drive's disks answer the sector-encoded commands through
// the lab's nodes, in the mode and with the faults its lab entry gives.
#include "model/support/RaidLabSupport.h"  // first: see CardLabSupport.h

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace vandrel = platform::vandrel;
using raidtest::labWith;
using raidtest::RaidLab;

// A row that expects no identification sets mode to -1, so the test skips the mode read on that
// disk.
struct RaidCase {
    const char* name;
    const char* raid;  // the drive's "raid" entry ("" none)
    int disks;
    bool identified;   // the identify check's answer on every disk
    int mode;          // the mode read's code (-1: not asked)
};

// Without a "mode" the number of disks decides: two give JBOD, one gives RAID 1. A reply held back
// for 5 polls still falls within the sender's twenty, while 20 failed reply reads use up all of
// them, so that row expects no answer.
const RaidCase kRaidCases[] = {
    {"DefaultTwoDisksAreJbod", "", 2, true, vandrel::kModeJbod},
    {"DefaultOneDiskIsRaid1", "", 1, true, vandrel::kModeRaid1},
    {"Raid0", R"({ "mode": "RAID 0" })", 1, true, vandrel::kModeRaid0},
    {"LateReplyWithinThePolls", R"({ "mode": "RAID 1", "replyAfterPolls": 5 })", 1, true, vandrel::kModeRaid1},
    {"OneSignature", R"({ "faults": { "oneSignature": true } })", 2, false, -1},
    {"FailedReplyReads", R"({ "faults": { "failReplyReads": 20 } })", 1, false, -1},
};

class LabRaidDriveTest : public testing::TestWithParam<RaidCase> {};

// GoogleTest appends this to the test name, so each row's name must be unique and made of letters,
// digits or underscores.
std::string caseName(const testing::TestParamInfo<RaidCase>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, LabRaidDriveTest, testing::ValuesIn(kRaidCases), caseName);

TEST_P(LabRaidDriveTest, AnswersTheIdentifyCheckThroughTheLabNodes) {
    const RaidCase& c = GetParam();
    RaidLab raid(labWith("QTR-RA", c.raid, c.disks));
    ASSERT_NE(raid.lab->raidEnclosure("raid-1"), nullptr);
    for (int k = 0; k < c.disks; ++k) {
        const std::string node = std::string("sd") + static_cast<char>('p' + k);
        EXPECT_EQ(raid.send(node, vandrel::kIdentifyCheckCommand), c.identified) << node;
        // Both sends leave their answer in raid.reply, so the identify status has to be checked
        // before the mode read below replaces it.
        if (c.identified) {
            EXPECT_EQ(raid.reply[vandrel::kReplyStatusOffset], vandrel::kStatusDone);
        }
        if (c.mode < 0) continue;
        // ASSERT, because after a failed send the two checks below would judge a reply that is not
        // this command's.
        ASSERT_TRUE(raid.send(node, vandrel::kModeReadCommand)) << node;
        EXPECT_EQ(raid.reply[vandrel::kReplyStatusOffset], vandrel::kStatusModeRead);
        EXPECT_EQ(raid.reply[vandrel::kReplyModeOffset], c.mode) << node;
    }
}

TEST(LabRaidDriveLoadTest, ACountedFaultWearsOffAndEveryKnobIsRead) {
    RaidLab raid(labWith("QTR-RA", R"({ "faults": { "badCrc": 1, "lostSeparators": 2, "failReplyReads": 0,
        "noise": { "beforeRead": 5000, "sectors": [67, 113] } } })"));
    // Copied before the first send, so the values compared are those loaded from the JSON, not
    // what is left once commands have used them up.
    const platform::sim::VandrelFaults f = raid.lab->raidEnclosure("raid-1")->faults();
    EXPECT_EQ(f.lostSeparators, 2);
    EXPECT_EQ(f.noise.beforeRead, 5000);
    EXPECT_EQ(f.noise.sectors, (std::vector<std::uint64_t>{67, 113}));
    // badCrc is 1, so it spoils the first identify check and is spent; the second is answered. The
    // noise set for read 5000 lies far past the reads these two sends make.
    EXPECT_FALSE(raid.send("sdp", vandrel::kIdentifyCheckCommand));
    EXPECT_TRUE(raid.send("sdp", vandrel::kIdentifyCheckCommand));
}

TEST(LabRaidDriveLoadTest, OtherDrivesHaveNoEnclosureAndBadEntriesAreRefused) {
    RaidLab plain(labWith("QTR-S512", ""));
    EXPECT_EQ(plain.lab->raidEnclosure("raid-1"), nullptr);
    EXPECT_FALSE(plain.send("sdp", vandrel::kIdentifyCheckCommand)) << "an ordinary disk never answers";

    // Here problem is the part of the message that names the field's path and usually the rule.
    // Several values sit just outside a limit: a serial of 21 characters where 20 are allowed,
    // member 2 where the indexes are 0 and 1, id and status 0 where the range starts at 1.
    const struct {
        std::string json;
        const char* problem;
    } refused[] = {
        {labWith("QTR-S512", R"({ "mode": "JBOD" })"), "drives[0].raid: only for a drive whose product is \"QTR-RA\""},
        {labWith("QTR-RA", R"({ "mode": "RAID 5" })"), "drives[0].raid.mode: must be"},
        {labWith("QTR-RA", R"({ "faults": { "slow": 1 } })"), "drives[0].raid.faults.slow: unknown field"},
        {labWith("QTR-RA", R"("RAID 1")"), "drives[0].raid: must be an object"},
        {labWith("QTR-RA", R"({ "members": [ { "model": "M", "serial": "S", "firmware": "F" } ] })"),
         "drives[0].raid.members: must hold two members"},
        {labWith("QTR-RA", R"({ "members": [ { "model": "M", "serial": "S\u0001", "firmware": "F" }, {} ] })"),
         "drives[0].raid.members[0].serial: must be ASCII text"},
        {labWith("QTR-RA", R"({ "members": [ { "model": "M", "serial": "123456789012345678901", "firmware": "F" },
            {} ] })"), "drives[0].raid.members[0].serial: at most 20 characters"},
        {labWith("QTR-RA", R"({ "members": [ { "model": "M", "serial": "S", "firmware": "F",
            "attributes": [ { "id": 0, "worst": 1 } ] }, {} ] })"),
         "drives[0].raid.members[0].attributes[0].id: must be 1 to 255"},
        {labWith("QTR-RA", R"({ "faults": { "failSteps": [ { "step": "identify", "member": 0 } ] } })"),
         "drives[0].raid.faults.failSteps[0].step: must be"},
        {labWith("QTR-RA", R"({ "faults": { "failSteps": [ { "step": "smartSet", "member": 2 } ] } })"),
         "drives[0].raid.faults.failSteps[0].member"},
        {labWith("QTR-RA", R"({ "faults": { "failSteps": [ { "step": "smartSet", "member": 0, "page": 1 } ] } })"),
         "drives[0].raid.faults.failSteps[0].page: only for a get step"},
        {labWith("QTR-RA", R"({ "faults": { "failSteps": [ { "step": "smartGet", "member": 0, "status": 0 } ] } })"),
         "drives[0].raid.faults.failSteps[0].status: must be 1 to 255"},
    };
    for (const auto& r : refused) {
        try {
            // Loading happens in the constructor, so a bad entry shows as an exception here;
            // reaching the next line means it was accepted.
            RaidLab bad(r.json);
            ADD_FAILURE() << "loaded: " << r.json;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.problem), std::string::npos) << e.what();
        }
    }
}

} // namespace

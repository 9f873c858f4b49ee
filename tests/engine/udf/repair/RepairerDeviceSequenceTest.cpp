// The repair's device sequence on a simulated card: which mount information is repaired, the
// geometry checks, the unmount that must leave nothing mounted, and the remount after every
// failure past the unmount ("mount in catch"), seen on the disk-arbitration log.
#include "engine/support/FormatterTestSupport.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ProcessCallback.h"
#include "engine/udf/repair/RepairerImpl.h"
#include "platform/DiskArbitration.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace flowtest;
using platform::DiskOp;
using platform::sim::SimDiskAnswer;

// The status the repair accepts as its reason to work. The refusal text of the "write protected"
// row below prints it as 0x80000001.
constexpr std::uint32_t kInconsistent = platform::MOUNT_STATUS_INCONSISTED_VOLUME;

// The card file system's answers: the first one before the repair, the later ones after it.
void answerMountInfo(sim::SimDevice& disk, std::uint32_t status, std::uint32_t flags) {
    // The lambda holds copies of status and flags, because the device asks for the mount
    // information long after this function has returned. The structure is zeroed first, so a field
    // not set here reads as 0, and the return value 0 means success.
    disk.setMountInfoResponder([status, flags](platform::mountinfo_t& info) {
        info = platform::mountinfo_t{};
        info.MountStatus = status;
        info.WriteProtectReasonFlags = flags;
        // The extent length is in bytes: 65536 is 32 sectors of 2048 bytes.
        info.MasterVDSExtentLength = 65536;
        info.MasterVDSExtentLocation = 257;
        return 0;
    });
}

// Errors leave as exceptions, which the tests catch through expectKivError. The device node
// /dev/sdb is the same disk that the arbiter's log calls "sdb".
void repair(CardRig& rig) { k::RepairerImpl().Repair("/dev/sdb", &rig.answers); }

// Three ways to be turned away at the first question: a consistent volume, an inconsistent one
// with a further write protection, and a request that fails with EIO. Flags of 9 are 8 plus 1; the
// next test passes this check with 8 alone, so it is the extra bit that refuses.
TEST(RepairerDeviceSequenceTest, OnlyAnInconsistentWritableVolumeIsRepaired) {
    struct Case {
        const char* what;
        std::function<void(sim::SimDevice&)> answer;
        std::string text;
    };
    const Case cases[] = {
        {"consistent", [](sim::SimDevice& d) { answerMountInfo(d, 0, 0); },
         "Error: Not Repairable MountStatus=0x00000000 WriteProtectReasonFlags=0x00000000"},
        {"write protected besides the driver", [](sim::SimDevice& d) { answerMountInfo(d, kInconsistent, 9); },
         "Error: Not Repairable MountStatus=0x80000001 WriteProtectReasonFlags=0x00000009"},
        {"information unavailable", [](sim::SimDevice& d) { MountScript(d, {failure(EIO)}); },
         "Error: Not Repairable(getMountInformation error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardRig rig(Transport::DeviceNode);
        rig.mountCard();
        c.answer(*rig.disk);
        cardtest::expectKivError(k::KIV_ERR_NOT_REPAIRABLE, {c.text}, [&] { repair(rig); });
        // Refused before the unmount: the volume stays as it was, mounted.
        EXPECT_TRUE(rig.arbiter().calls().empty());
        // The refusal must come before any change of state: the card is still mounted, nothing is
        // written, progress stops at its first report of 0, and the global progress object is
        // gone, so the next row starts without one.
        EXPECT_TRUE(rig.cardMounted());
        EXPECT_EQ(rig.writes(), 0u);
        EXPECT_EQ(join(rig.answers.reports), "0");
        EXPECT_EQ(k::gProgressRepair.get(), nullptr);
    }
}

// Each row changes one property of the card before the rig is built. The mount information is
// acceptable in each, so the repair gets past the first check, unmounts, and fails at the geometry
// or at the search for a volume.
TEST(RepairerDeviceSequenceTest, FailuresPastTheUnmountRemountTheCard) {
    struct Case {
        const char* what;
        CardRig::Tweak tweak;
        bool formatted;
        std::uint64_t code;
        std::string text;
    };
    // The last row has no tweak: its geometry passes, and the repair fails because the card holds
    // no volume. For the block address, 2048 << 20 bytes are 1048576 sectors of 2048 bytes, so the
    // last address is 1048575.
    const Case cases[] = {
        {"page size", [](sim::KivCardSpec& s) { s.pageBytes = 4096; }, false, k::KIV_ERR_PAGE_SIZE,
         "Error: Invalid Page Size 4096 bytes"},
        {"page-group size", [](sim::KivCardSpec& s) { s.pageGroupPages = 3; }, false, k::KIV_ERR_PAGE_GROUP_SIZE,
         "Error: Invalid Page Group Size 3 sectors"},
        {"erase-block size", [](sim::KivCardSpec& s) { s.eraseBlockPages = 100; }, false,
         k::KIV_ERR_ERASE_BLOCK_SIZE, "Error: Invalid Erase Block Size 100 sectors"},
        {"last block address", [](sim::KivCardSpec& s) { s.capacityBytes = 2048ULL << 20; }, false,
         k::KIV_ERR_LAST_LBA, "Error: Invalid Last Logical Block Address 1048575"},
        {"no volume on the card", nullptr, false, k::KIV_ERR_REPAIR_NO_LVD,
         "Error: Valid LVD is not exist in master VDS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardRig rig(Transport::DeviceNode, c.tweak);
        rig.mountCard();
        answerMountInfo(*rig.disk, kInconsistent, 8);
        cardtest::expectKivError(c.code, {c.text}, [&] { repair(rig); });
        // The whole call list is compared, so a second unmount, a missing remount or a swapped
        // order fails the test.
        EXPECT_EQ(arbiterCalls(rig.arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
        EXPECT_TRUE(logged(rig.log, "mount in catch")) << tail(rig.log);
        EXPECT_EQ(rig.writes(), 0u);
        EXPECT_EQ(k::gProgressRepair.get(), nullptr);
    }
}

// A card whose unmount is refused while a volume of it is still mounted is never written; one
// whose unmount gets no answer but holds no mounted volume goes on.
TEST(RepairerDeviceSequenceTest, NeverWritesUnderAMountedVolume) {
    {
        SCOPED_TRACE("still mounted");
        CardRig rig(Transport::DeviceNode);
        rig.mountCard();
        answerMountInfo(*rig.disk, kInconsistent, 8);
        // The arbiter answers the unmount with a refusal and the volume stays mounted, so the
        // repair has to stop here.
        rig.arbiter().setAnswer(DiskOp::Unmount, "sdb", SimDiskAnswer::refuse(platform::kDiskStatusBusy, "in use"));
        cardtest::expectKivError(k::KIV_ERR_UNMOUNT, {"unmount error"}, [&] { repair(rig); });
        // There is no "mount sdb" in the list, as the card was not unmounted.
        EXPECT_EQ(arbiterCalls(rig.arbiter()), (std::vector<std::string>{"unmount sdb"}));
        EXPECT_TRUE(rig.cardMounted());
        EXPECT_EQ(rig.writes(), 0u);
        // Zero writes alone would not show a device opened for writing. O_RDONLY has no bit of its
        // own to test, so the access mode is masked out and compared.
        for (const sim::LogEntry& e : rig.disk->log()) EXPECT_FALSE(e.op == "open" && (e.flags & O_ACCMODE) != O_RDONLY);
    }
    {
        // The card is not mounted here and the unmount request gets no answer. The repair logs the
        // error and goes on, until it ends for want of a volume on the blank card.
        SCOPED_TRACE("nothing mounted");
        CardRig rig(Transport::DeviceNode);
        answerMountInfo(*rig.disk, kInconsistent, 8);
        rig.arbiter().setAnswer(DiskOp::Unmount, "sdb", SimDiskAnswer::never());
        // An empty text list leaves the error code as the thing checked.
        cardtest::expectKivError(k::KIV_ERR_REPAIR_NO_LVD, {}, [&] { repair(rig); });
        EXPECT_TRUE(logged(rig.log, "unmount error"));
        EXPECT_EQ(arbiterCalls(rig.arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
    }
}

} // namespace

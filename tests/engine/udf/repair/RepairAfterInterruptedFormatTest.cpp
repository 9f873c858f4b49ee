// A card whose format failed at one of its writes, then repaired: the repair either leaves a
// volume that the engine's check and udfinfo call consistent, or ends with a coded error; it
// never answers success over a volume the check still refuses. A new format always succeeds
// afterwards.
#include "engine/support/FormatterTestSupport.h"

#include "engine/base/KivUtilityException.h"
#include "engine/format/KivUtility.h"

#include <gtest/gtest.h>

namespace {

using namespace flowtest;

bool haveTool(const std::string& name) { return !fattest::tool(name).empty(); }

std::uint32_t mountStatus() {
    k::DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(false);
    platform::mountinfo_t info{};
    if (!drive.getMountInformation(info)) return 0xFFFFFFFFu;
    return info.MountStatus;
}

TEST(RepairAfterInterruptedFormatTest, RepairNeverPassesOffAnInconsistentVolume) {
    const bool judge = haveTool("udfinfo");
    CardRig rig(Transport::DeviceNode);
    const FormatWrites writes(rig);
    const std::size_t total = writes.size();
    ASSERT_GT(total, 8u);

    const std::vector<std::size_t> failing = writes.failing(4, 3, 6);
    std::size_t repaired = 0;
    for (std::size_t k : failing) {
        SCOPED_TRACE("failing write " + std::to_string(k) + " of " + std::to_string(total));
        writes.restore(rig);
        sim::Faults f;
        f.failWriteAt = static_cast<int>(k);
        rig.disk->setFaults(f);
        EXPECT_THROW(rig.format(false, "SECOND"), k::KivUtilityException);
        rig.disk->setFaults(sim::Faults{});

        bool succeeded = false;
        try {
            k::KivUtility facade(nullptr);
            facade.setCallback(&rig.answers);
            facade.doRepair("/dev/sdb");
            succeeded = true;
        } catch (const k::KivUtilityException& e) {
            EXPECT_NE(e.code(), 0u) << e.what();
        }
        if (succeeded) {
            ++repaired;
            EXPECT_EQ(mountStatus(), platform::MOUNT_STATUS_NO_ERROR) << "a repair answered success" << tail(rig.log);
            if (judge) {
                const fattest::ToolResult info =
                    fattest::run(fattest::tool("udfinfo") + " " + fattest::quote(rig.card->spec().image));
                EXPECT_EQ(info.rc, 0) << info.output;
                EXPECT_NE(info.output.find("integrity=closed"), std::string::npos) << info.output;
            }
        }
        // Whatever the repair made of it, the card formats again.
        EXPECT_NO_THROW(rig.format(false, "THIRD")) << tail(rig.log);
        EXPECT_EQ(mountStatus(), platform::MOUNT_STATUS_NO_ERROR);
    }
    std::cout << "[ NOTE     ] " << repaired << " of " << failing.size() << " interrupted formats repaired\n";
}

} // namespace

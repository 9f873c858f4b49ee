// The AHCI disks' ATA SMART service on Linux: each read is one ATA PASS-THROUGH(16) over SG_IO
// on the disk's node (a recording SG_IO call; the disk's node is /dev/null, a character node
// the device nodes take SG_IO for), and what SG_IO reports maps to the service's result.
#include "platform/AtaSmart.h"
#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/linux/LinuxDeviceNodes.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/support/ForwardingMachine.h"
#include "platform/support/RecordingSgIo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <scsi/sg.h>
#include <vector>

using namespace platform;
using namespace platform::linuxhost;

namespace {

// The machine of the test run, with these nodes and this tree.
class AhciMachine final : public platformtest::ForwardingMachine {
public:
    // Just references are kept, so the real machine, the nodes and the tree must outlive this
    // object. Nodes and tree come from the test, while the rest is left to the base class.
    AhciMachine(Machine& real, DeviceNodes& nodes, DeviceTree& tree)
        : ForwardingMachine(real), m_nodes(nodes), m_tree(tree) {}
    DeviceNodes& nodes() override { return m_nodes; }
    DeviceTree& deviceTree() override { return m_tree; }

private:
    DeviceNodes& m_nodes;
    DeviceTree& m_tree;
};

struct Row {
    const char* name;
    sgiotest::SgOutcome outcome;
    int result;
    std::size_t dataBytes;    // bytes of the answer in the sector, zeros after them
};

TEST(AtaSmartOnLinux, SmartReadsArePassThrough16OverSgIo) {
    // An outcome lists errno, SCSI status, host status, driver status and the bytes not
    // transferred. The short transfer leaves 312 of 512, so 200 bytes arrive and the read still
    // succeeds.
    const std::vector<Row> rows = {
        {"good", {0, 0, 0, 0, 0}, kReturnSuccess, 512},
        {"short transfer", {0, 0, 0, 0, 312}, kReturnSuccess, 200},
        {"check condition", {0, 2, 0, 0x08, 0}, kReturnError, 0},
        {"host time-out", {0, 0, 0x03, 0, 0}, kReturnError, 0},
        {"driver time-out", {0, 0, 0, 0x06, 0}, kReturnError, 0},
        {"no connection", {0, 0, 0x01, 0, 0}, kReturnError, 0},
        {"ioctl failed", {EIO, 0, 0, 0, 0}, kReturnError, 0},
    };
    const std::vector<std::uint8_t> data16 = {0x85, 0x08, 0x0E, 0x00, 0xD0, 0x00, 0x01, 0x00,
                                              0x00, 0x00, 0x4F, 0x00, 0xC2, 0x00, 0xB0, 0x00};
    std::vector<std::uint8_t> thresholds16 = data16;
    // The two commands differ in this one byte.
    thresholds16[4] = 0xD1;

    LinuxTopology topology{LinuxPaths{}};
    LinuxDeviceNodes nodes(topology);
    // Answered here, so that the result does not depend on the rights of the user who runs the
    // test.
    nodes.setRawIoProbe([] { return true; });
    DeviceTree tree;
    // The tree is put together from the inside out, since each entry is moved into its parent: the
    // media named "null" ends up below the AHCI entry, and its name leads to /dev/null.
    EntrySpec media{"ATA QTR-S512 Media", "", {"IOMedia", "IOStorage"}, {{"BSD Name", "null"}}, {}};
    EntrySpec drive{"IOBlockStorageServices", "", {"IOBlockStorageServices"}, {}, {std::move(media)}};
    EntrySpec ahci{"IOAHCIBlockStorageDevice", "", {"IOAHCIBlockStorageDevice"}, {{"SMART Capable", true}}, {std::move(drive)}};
    const DeviceEntry ahciEntry = tree.attach(tree.root(), std::move(ahci));
    // Wraps the machine of the test main, so it has to be made before ScopedMachine puts it in
    // that one's place.
    AhciMachine machine(platform::machine(), nodes, tree);
    ScopedMachine installed(machine);

    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        sgiotest::RecordingSgIo sg;
        sg.outcome = r.outcome;
        // Each row has a fresh recorder, so the counts below start at zero.
        sg.install(nodes);
        const auto& seen = sg.seen;
        const auto& cdbs = sg.cdbs;
        const auto smart = createAtaSmartInterface(ahciEntry);
        ASSERT_NE(smart, nullptr);
        AtaSector data;
        // Filled with a value other than zero, to show that the zeros expected after a failure
        // were written by the read.
        data.fill(0xA5);
        AtaSector thresholds;
        thresholds.fill(0xA5);
        EXPECT_EQ(smart->SMARTReadData(data), r.result);
        EXPECT_EQ(smart->SMARTReadDataThresholds(thresholds), r.result);

        // One call for each read, also on failure: nothing is tried again. It is an ASSERT because
        // the lines below index both.
        ASSERT_EQ(seen.size(), 2U);
        EXPECT_EQ(cdbs[0], data16);
        EXPECT_EQ(cdbs[1], thresholds16);
        for (const auto& hdr : seen) {
            EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_FROM_DEV);
            EXPECT_EQ(hdr.dxfer_len, 512U);
            // SG_IO counts in milliseconds, so this is 10 s.
            EXPECT_EQ(hdr.timeout, 10000U);
        }
        auto expected = sgiotest::pattern(512);
        // With 200 bytes, the pattern stays in 0 to 199 and 200 to 511 become zero; with 0 the
        // whole sector is zero.
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(r.dataBytes), expected.end(), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), expected) << "zeros past what came, or on a failure";
        EXPECT_EQ(std::vector<std::uint8_t>(thresholds.begin(), thresholds.end()), expected);
    }
    // The recorders ended with their loop rounds, so the call that leads to the last one is taken
    // out.
    nodes.setSgIoCall(nullptr);
}

TEST(AtaSmartOnLinux, NoServiceWithoutADiskBelowTheEntry) {
    DeviceTree tree;
    EntrySpec ahci{"IOAHCIBlockStorageDevice", "", {"IOAHCIBlockStorageDevice"}, {}, {}};
    // The entry has no media below it, hence no disk name and no node to send commands to.
    const DeviceEntry bare = tree.attach(tree.root(), std::move(ahci));
    LinuxTopology topology{LinuxPaths{}};
    LinuxDeviceNodes nodes(topology);
    AhciMachine machine(platform::machine(), nodes, tree);
    ScopedMachine installed(machine);
    EXPECT_EQ(createAtaSmartInterface(bare), nullptr);
    EXPECT_EQ(createAtaSmartInterface(DeviceEntry()), nullptr);
}

} // namespace

// The device watcher's storage watch: which entries the vendor tests take for the maker's
// drives (a table over tree shapes), and the drives a simulated lab connects and disconnects
// as the watcher lists and announces them (real storage disks of the lab's simulated drives).
#include "platform/sim/Lab.h"

#include "model/DeviceWatcher.h"

#include "model/support/ModelTestSupport.h"

#include "platform/DeviceTree.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"
#include "platform/sim/SimTopology.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using platform::DeviceEntry;
using platform::DeviceTree;
using platform::EntrySpec;
using platform::PropertyDict;
namespace topology = platform::sim::topology;

namespace {

EntrySpec node(std::string name, std::vector<std::string> chain, PropertyDict props = {},
               std::vector<EntrySpec> children = {}) {
    return EntrySpec{.name = std::move(name), .location = {}, .classChain = std::move(chain),
                     .properties = std::move(props), .children = std::move(children)};
}

EntrySpec medium(const std::string& bsd) {
    return node("Tavo QTR Media", {"IOMedia", "IOStorage"},
                {{"BSD Name", bsd}, {"Whole", true}, {"Removable", false}, {"Ejectable", false}, {"Writable", true}});
}

// The first entry at or below top (the root: anywhere) conforming to cls, the n-th one counting
// from 0.
DeviceEntry nth(const DeviceTree& tree, const DeviceEntry& top, const std::string& cls, std::size_t n = 0) {
    std::vector<DeviceEntry> below;
    tree.descendants(top, below);
    below.insert(below.begin(), top);
    for (const DeviceEntry& e : below)
        if (tree.conformsTo(e, cls) && n-- == 0) return e;
    return {};
}

// ---- vendor tests over tree shapes ----------------------------------------------------------

topology::DriveShape drive(std::string bus, std::uint64_t vendorId, std::string smartPath = {}, std::size_t disks = 1) {
    topology::DriveShape d;
    d.vendor = "Tavo";
    d.product = "QTR-RA";
    d.bus = std::move(bus);
    d.vendorId = vendorId;
    d.smartPath = std::move(smartPath);
    d.serials = {"S1", "S2"};
    d.locationId = 0x14100000;
    d.disks = disks;
    return d;
}

// Attaches a drive as the lab does (a Thunderbolt drive's switch names switchPath, or the
// drive's PCI function when empty) and a medium below each of its disks; answers the last one.
DeviceEntry attachDrive(DeviceTree& tree, const topology::DriveShape& d, std::string switchPath = {}) {
    const DeviceEntry top = tree.attach({}, topology::driveEntry(d));
    if (d.bus == "thunderbolt") {
        if (switchPath.empty()) tree.path(top, switchPath);
        tree.attach({}, topology::driveSwitch(d, switchPath));
    }
    DeviceEntry last;
    for (std::size_t k = 0; k < d.disks; ++k)
        last = tree.attach(nth(tree, top, topology::kBlockStorageServices, k), medium("disk" + std::to_string(k)));
    return last;
}

EntrySpec tbSwitch(const char* vendorName, std::uint64_t vendorId, const std::string& pciPath) {
    return node("IOThunderboltSwitchType3", {"IOThunderboltSwitchType3", "IOThunderboltSwitch"},
                {{"Device Vendor ID", vendorId}, {"Device Vendor Name", vendorName}, {"Device Model Name", "QTR-TB"}},
                {node("IOThunderboltPort", {"IOThunderboltPort"}, {{"PCI Path", pciPath}})});
}

// A disk behind an AHCI function tunnelled through an untunnelled bridge, each with a
// "Thunderbolt Path" and a switch of the maker's whose port names it: "Near" the function's,
// "Far" the bridge's. pathFault makes the function's path unreadable.
DeviceEntry bridgedAhci(DeviceTree& tree, int pathFault) {
    const DeviceEntry bridge = tree.attach(
        {}, node("pci-bridge", {"IOPCIDevice"}, {{"IOPCITunnelled", false}, {"Thunderbolt Path", "1"}}));
    const DeviceEntry ahci =
        tree.attach(bridge, node("pci1b21,0612", {"IOPCIDevice"}, {{"IOPCITunnelled", true}, {"Thunderbolt Path", "2"}}));
    const DeviceEntry media =
        tree.attach(ahci, node(topology::kAhciName, {topology::kAhciName}, {},
                               {node(topology::kBlockStorageServices, {topology::kBlockStorageServices}, {},
                                     {medium("disk0")})}));
    std::string bridgePath, ahciPath;
    tree.path(bridge, bridgePath);
    tree.path(ahci, ahciPath);
    tree.attach({}, tbSwitch("Near", 35, ahciPath));
    tree.attach({}, tbSwitch("Far", 35, bridgePath));
    tree.setFaults(ahci, {.path = pathFault});
    return nth(tree, media, "IOMedia");
}

struct VendorCase {
    const char* name;
    std::function<DeviceEntry(DeviceTree&)> build;  // answers the entry tested
    bool usb = false;
    bool firewire = false;
    bool thunderbolt = false;
    const char* vendorName = nullptr;   // Thunderbolt: the names answered
    const char* productName = nullptr;
    QStringList log = {};
};

void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

const VendorCase kVendorCases[] = {
    {"UsbWithPassThroughDriver", [](DeviceTree& t) { return attachDrive(t, drive("usb", 61639, "passThroughDriver")); },
     true},
    {"UsbWithoutPassThroughDriver", [](DeviceTree& t) { return attachDrive(t, drive("usb", 61639)); }, true},
    {"UsbJbodSecondDisk", [](DeviceTree& t) { return attachDrive(t, drive("usb", 61639, "passThroughDriver", 2)); },
     true},
    {"UsbForeignVendor", [](DeviceTree& t) { return attachDrive(t, drive("usb", 0x0781, "passThroughDriver")); }},
    {"FireWire", [](DeviceTree& t) { return attachDrive(t, drive("firewire", 0xF0C7A5, "passThroughDriver")); }, false,
     true},
    {"FireWireForeignVendor", [](DeviceTree& t) { return attachDrive(t, drive("firewire", 0x00A0B0)); }},
    // The vendor number is read from the device's first child only.
    {"FireWireVendorOnASecondChild",
     [](DeviceTree& t) {
         const DeviceEntry dev = t.attach({}, node("IOFireWireDevice", {"IOFireWireDevice"}, {},
                                                   {node("IOFireWireUnit", {"IOFireWireUnit"}, {{"Vendor_ID", 7}}),
                                                    node("IOFireWireUnit", {"IOFireWireUnit"},
                                                         {{"Vendor_ID", 0xF0C7A5}}, {medium("disk0")})}));
         return nth(t, dev, "IOMedia");
     }},
    {"Thunderbolt", [](DeviceTree& t) { return attachDrive(t, drive("thunderbolt", 35, "", 2)); }, false, false, true,
     "Tavo", "QTR-RA"},
    {"ThunderboltSwitchOfAnotherVendor", [](DeviceTree& t) { return attachDrive(t, drive("thunderbolt", 0x8086)); }},
    {"ThunderboltPortNamingNoPciFunction",
     [](DeviceTree& t) { return attachDrive(t, drive("thunderbolt", 35), "IOService:/elsewhere"); }},
    {"ThunderboltUntunnelledFunction",
     [](DeviceTree& t) {
         const DeviceEntry m = attachDrive(t, drive("thunderbolt", 35));
         t.setProperty(nth(t, t.root(), "IOPCIDevice"), "IOPCITunnelled", false);
         return m;
     }},
    // The tunnelled function is taken first; above it the bridge is taken without the test.
    {"ThunderboltTunnelledFunctionFirst", [](DeviceTree& t) { return bridgedAhci(t, 0); }, false, false, true, "Near",
     "QTR-TB"},
    {"ThunderboltPathFaultTriesTheNextPciAncestor", [](DeviceTree& t) { return bridgedAhci(t, 0x2C0); }, false, false,
     true, "Far", "QTR-TB", QStringList{QStringLiteral("IORegistryEntryGetPath() error 0x000002c0")}},
    // A function below the first tunnelled one is not looked at, even with a matching port.
    {"ThunderboltFunctionBelowTheTunnelIsSkipped",
     [](DeviceTree& t) {
         const DeviceEntry tunnel = t.attach({}, node("pci-bridge", {"IOPCIDevice"}, {{"IOPCITunnelled", true}}));
         const DeviceEntry below = t.attach(
             tunnel, node("pci1b21,0612", {"IOPCIDevice"}, {{"Thunderbolt Path", "2"}}, {medium("disk0")}));
         std::string path;
         t.path(below, path);
         t.attach({}, tbSwitch("Near", 35, path));
         return nth(t, below, "IOMedia");
     }},
    // The first switch above the port decides.
    {"ThunderboltNearestSwitchDecides",
     [](DeviceTree& t) {
         const DeviceEntry m = attachDrive(t, drive("thunderbolt", 35));
         const DeviceEntry port = nth(t, t.root(), "IOThunderboltPort");
         const DeviceEntry sw = t.parent(port);
         t.attach(sw, node("IOThunderboltSwitchType3", {"IOThunderboltSwitch"}, {{"Device Vendor ID", 0x8086}},
                           {node("IOThunderboltPort", {"IOThunderboltPort"},
                                 {{"PCI Path", *t.property(port, "PCI Path")->asString()}})}));
         t.detach(port);
         return m;
     }},
    // The SSD of a Thunderbolt drive whose switch names neither vendor nor model.
    {"ThunderboltSwitchWithoutNames",
     [](DeviceTree& t) {
         const DeviceEntry m = attachDrive(t, drive("thunderbolt", 35));
         const DeviceEntry sw = nth(t, t.root(), "IOThunderboltSwitch");
         t.removeProperty(sw, "Device Vendor Name");
         t.removeProperty(sw, "Device Model Name");
         return m;
     },
     false, false, true},
};

class VendorTest : public ::testing::TestWithParam<VendorCase> {
protected:
    DeviceTree tree;
    platform::QueueDispatcher dispatcher;
    NotificationCenter center;
    DeviceWatcher watcher{tree, dispatcher, DeviceClasses{}, center};
};

TEST_P(VendorTest, TakesOnlyTheMakersDrives) {
    const VendorCase& c = GetParam();
    const DeviceEntry entry = c.build(tree);
    ASSERT_TRUE(entry);
    modeltest::LogCapture log;
    EXPECT_EQ(watcher.isTAVOVendorUSBDevice(entry), c.usb);
    EXPECT_EQ(watcher.isTAVOVendorFireWireDevice(entry), c.firewire);
    QString vendor = QStringLiteral("stale"), product = QStringLiteral("stale");
    EXPECT_EQ(watcher.isTAVOVendorThunderboltDevice(entry, vendor, product), c.thunderbolt);
    EXPECT_EQ(vendor, c.vendorName ? QString::fromLatin1(c.vendorName) : QString());
    EXPECT_EQ(product, c.productName ? QString::fromLatin1(c.productName) : QString());
    EXPECT_EQ(vendor.isNull(), !c.vendorName);
    EXPECT_EQ(log.lines, c.log);
}

std::string vendorCaseName(const ::testing::TestParamInfo<VendorCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Shapes, VendorTest, ::testing::ValuesIn(kVendorCases), vendorCaseName);

}  // namespace

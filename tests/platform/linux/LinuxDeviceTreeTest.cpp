/*
 * Tests that turn sysfs files and udev records into a tree of device entries and check the
 * entries' names, parents, properties and notifications. The pure mapping functions are tried
 * first with plain values. The fixture tests then lay out a machine in a temporary folder, point a
 * LinuxDeviceTree at it, call refresh() and query the DeviceTree it filled; a change to the files
 * shows in the tree after the next refresh(). The last tests use the real host, comparing the tree
 * with lsblk's listing and following a loop device as it comes and goes; they skip themselves when
 * a tool or the loop device cannot be had.
 */
#include "platform/Dispatcher.h"
#include "platform/linux/LinuxDeviceTree.h"
#include "platform/linux/LinuxMachine.h"
#include "platform/linux/PkexecHelperLauncher.h"
#include "platform/linux/RootMounter.h"
#include "platform/support/DispatcherPump.h"
#include "platform/support/FakeSysfs.h"
#include "platform/support/LoopDeviceSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace platform;
using namespace platform::linuxhost;
using platformtest::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- pure mapping -------------------------------------------------------------------------

TEST(LinuxDeviceTreeMapping, LocationIdFromBusAndDevicePath) {
    // The bus number fills the top byte and each port of the path takes one hex digit after it,
    // from the left. Bus 0x14 with "1.4.2" gives 0x14, then 1, 4, 2, then zeros: 0x14142000. Port
    // 17 does not fit a digit and becomes F. The three bytes below the bus hold six digits, so the
    // seventh port of the last case is dropped.
    struct Case {
        unsigned bus;
        const char* devpath;
        std::uint32_t want;
    } cases[] = {
        {0x14, "1", 0x14100000},         // a device on the root hub's first port
        {0x14, "2", 0x14200000},         // its pair on the second
        {0x14, "1.4.2", 0x14142000},     // behind two hubs
        {0x14, "0", 0x14000000},         // the root hub itself
        {3, "17", 0x03F00000},           // a port above 15 keeps the top value
        {1, "1.2.3.4.5.6.7", 0x01123456},  // six nibbles at the most
    };
    for (const auto& c : cases) EXPECT_EQ(usbLocationId(c.bus, c.devpath), c.want) << c.devpath;
}

// Vendor and model are trimmed and joined with one space, and a part that is blank after trimming
// leaves no stray space behind. The kernel name is used only when both are blank, as with loop3,
// where the model is a single space.
TEST(LinuxDeviceTreeMapping, MediaNames) {
    EXPECT_EQ(mediaEntryName(" Tavo ", "MOLA-KR41  ", "sdb"), "Tavo MOLA-KR41 Media");
    EXPECT_EQ(mediaEntryName("", "Samsung SSD 980", "nvme0n1"), "Samsung SSD 980 Media");
    EXPECT_EQ(mediaEntryName("ATA", "", "sda"), "ATA Media");
    EXPECT_EQ(mediaEntryName("", " ", "loop3"), "loop3 Media");
}

// ---- a machine in a folder ----------------------------------------------------------------

// Whether this process holds CAP_SYS_RAWIO (the vendor commands of a reader can be sent).
bool holdsRawIo() {
    // CapEff is the effective capability set as a hex mask, and CAP_SYS_RAWIO is bit 17. A mask of
    // 0000000000020000 shifted right by 17 leaves 1, so the answer is true. substr(7) cuts off the
    // label, and stoull skips the tab after it.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> 17) & 1) != 0;
    // An unreadable status file or one without the CapEff line counts as not holding the
    // capability.
    return false;
}

using sysfstest::FakeMachine;
using sysfstest::symlink;
using sysfstest::writeFile;

// A USB card reader with a card of two partitions in it, a SATA disk behind an AHCI host, and
// an empty loop device.
class FakeMachineTest : public ::testing::Test {
protected:
    // Builds the folder only; the tree stays empty until a test creates its LinuxDeviceTree and
    // refreshes it. A test can therefore add or change devices first and have them seen in the
    // first reading.
    FakeMachineTest() : m(tmp) {
        const fs::path pci = m.root / "devices" / "pci0000:00";
        fs::create_directories(pci);
        const fs::path xhci =
            m.device(pci / "0000:00:14.0", "pci", {{"vendor", "0x8086"}, {"device", "0xa36d"}, {"class", "0x0c0330"}});
        // busnum is decimal while the expected location IDs are hex: bus 20 is 0x14, the top byte
        // of the reader's 0x14200000.
        const fs::path hub = m.device(xhci / "usb1", "usb",
                                      {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"busnum", "20"}, {"devpath", "0"},
                                       {"product", "xHCI Host Controller"}});
        const fs::path reader = m.device(hub / "1-2", "usb",
                                         {{"idVendor", "f0c7"}, {"idProduct", "0041"}, {"busnum", "20"}, {"devpath", "2"},
                                          {"product", "MOLA-KR41"}, {"serial", "KR41-0001"}});
        const fs::path iface = m.device(reader / "1-2:1.0", "usb");  // an interface: passed through
        // SCSI inquiry strings are padded with spaces to a fixed width, 8 for the vendor and 16
        // for the model. The padding is kept here so that the tests prove it is trimmed from names
        // and characteristics.
        const fs::path nub = m.device(iface / "host2" / "target2:0:0" / "2:0:0:0", "scsi",
                                      {{"type", "0"}, {"vendor", "Tavo    "}, {"model", "MOLA-KR41       "}, {"rev", "1.00"}});
        fs::create_directories(nub / "scsi_generic" / "sg1");
        // Sizes are counted in sectors of 512 bytes, so this card has 1 GiB.
        sdb = m.disk(nub, "sdb", 2 * 1024 * 1024, "8:16", true);
        symlink(nub, sdb / "device");
        m.record("8:16", {{"ID_PART_TABLE_TYPE", "dos"}});
        m.partition(sdb, "sdb1", 1, 1024 * 1024, "8:17", {{"ID_PART_ENTRY_SCHEME", "dos"}, {"ID_PART_ENTRY_TYPE", "0xc"}});
        // The second partition is 2048 sectors shorter than half the card. Together with the first
        // one and 2048 sectors left over for the partition table, it comes to exactly the 2097152
        // sectors of the disk.
        m.partition(sdb, "sdb2", 2, 1024 * 1024 - 2048, "8:18",
                    {{"ID_PART_ENTRY_SCHEME", "dos"}, {"ID_PART_ENTRY_TYPE", "0x83"}});

        const fs::path sata =
            m.device(pci / "0000:00:17.0", "pci", {{"vendor", "0x8086"}, {"device", "0xa352"}, {"class", "0x010601"}});
        // A driver link in sysfs ends in the name of the bound driver, here ahci.
        symlink(m.root / "bus" / "pci" / "drivers" / "ahci", sata / "driver");
        const fs::path ataNub = m.device(sata / "ata1" / "host0" / "target0:0:0" / "0:0:0:0", "scsi",
                                         {{"type", "0"}, {"vendor", "ATA"}, {"model", "QTR-S512"}, {"rev", "0104"}});
        const fs::path sda = m.disk(ataNub, "sda", 1000, "8:0");
        symlink(ataNub, sda / "device");
        // The record says that SMART is supported but not whether it is switched on;
        // FixedAndVirtualDisks expects such a disk to count as capable.
        m.record("8:0", {{"ID_SERIAL_SHORT", "S123"}, {"ID_ATA_FEATURE_SET_SMART", "1"}});

        // A size of zero means no medium. The disk also has no device link to any hardware, so its
        // drive entry ends up directly below the root.
        loop = m.disk(m.root / "devices" / "virtual", "loop0", 0, "7:0");
    }

    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    // With no match the test is marked failed and goes on with a null entry; with several it goes
    // on with the first.
    DeviceEntry only(const EntryMatch& match) {
        std::vector<DeviceEntry> found;
        EXPECT_EQ(tree.matching(match, found), kReturnSuccess);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? DeviceEntry() : found.front();
    }

    std::string nameOf(const DeviceEntry& e) {
        std::string n;
        tree.name(e, n);
        return n;
    }

    std::string pathOf(const DeviceEntry& e) {
        std::string p;
        tree.path(e, p);
        return p;
    }

    // An absent property fails the test under its key and yields a default value, so the caller
    // can still compare without touching an empty optional.
    PropertyValue prop(const DeviceEntry& e, const char* key) {
        auto v = tree.property(e, key);
        EXPECT_TRUE(v.has_value()) << key;
        return v.value_or(PropertyValue());
    }

    // Looks the medium up by its kernel name, since the entry's own name is made from vendor and
    // model. Unlike only(), it does not fail the test when nothing matches but returns a null
    // entry.
    DeviceEntry mediaOf(const std::string& bsd) {
        EntryMatch match = EntryMatch::byClass("IOMedia");
        match.properties["BSD Name"] = bsd;
        std::vector<DeviceEntry> found;
        tree.matching(match, found);
        return found.empty() ? DeviceEntry() : found.front();
    }

    // The folder is declared before the machine because the machine is constructed from it.
    TempDir tmp;
    FakeMachine m;
    fs::path sdb;
    fs::path loop;
    // The tests create their LinuxDeviceTree as a local variable, so it is destroyed before this
    // tree, which it refers to.
    DeviceTree tree;
};

TEST_F(FakeMachineTest, ReaderWalkedUpFromItsPartitions) {
    LinuxDeviceTree source(tree, m.paths);
    source.refresh();

    // A partition's entry is found under its kernel name, while a whole disk's carries the vendor
    // and model name.
    const DeviceEntry part = only(EntryMatch::byName("sdb1"));
    EXPECT_EQ(prop(part, "Partition ID"), PropertyValue(1u));
    EXPECT_EQ(prop(part, "Content"), PropertyValue("Windows_FAT_32"));
    EXPECT_EQ(prop(part, "Whole"), PropertyValue(false));
    // 1024 * 1024 sectors of 512 bytes are 512 MiB: the property is in bytes, the sysfs size in
    // sectors.
    EXPECT_EQ(prop(part, "Size"), PropertyValue(512ull * 1024 * 1024));
    EXPECT_EQ(prop(mediaOf("sdb2"), "Content"), PropertyValue("")) << "an MBR type without a name";

    // Upwards exactly as the card objects walk: scheme, media, drive, nub, USB device (a card
    // reader is the card driver's: no pass-through driver above it).
    const std::vector<std::pair<std::string, std::string>> up = {
        {"FDisk_partition_scheme", "IOPartitionScheme"},
        {"Tavo MOLA-KR41 Media", "IOMedia"},
        {"IOBlockStorageServices", "IOBlockStorageServices"},
        {holdsRawIo() || PkexecHelperLauncher::installed() ? "IOSCSIPeripheralDeviceType004KR41"
                                                            : "IOSCSIPeripheralDeviceType00",
         "IOSCSIPeripheralDeviceNub"},
        {"MOLA-KR41", "IOUSBDevice"},
        {"xHCI Host Controller", "IOUSBDevice"},
        {"pci8086,a36d", "IOPCIDevice"},
    };
    // Each round climbs one parent, so the rows must stay in order from the partition up. After
    // one wrong or additional level the remaining rows would fail as well.
    DeviceEntry at = part;
    for (const auto& [name, cls] : up) {
        at = tree.parent(at);
        EXPECT_EQ(nameOf(at), name);
        EXPECT_TRUE(tree.conformsTo(at, cls)) << name;
    }
    // The walk ends at the PCI controller, whose parent is the root: the pci0000:00 folder gets no
    // entry of its own.
    EXPECT_EQ(tree.parent(at), tree.root());

    const DeviceEntry media = mediaOf("sdb");
    EXPECT_EQ(prop(media, "Removable"), PropertyValue(true));
    EXPECT_EQ(prop(media, "Ejectable"), PropertyValue(true));
    EXPECT_EQ(prop(media, "Writable"), PropertyValue(true));
    EXPECT_EQ(prop(media, "Content"), PropertyValue("FDisk_partition_scheme"));
    EXPECT_EQ(prop(media, "Preferred Block Size"), PropertyValue(512u));

    const DeviceEntry usb = only(EntryMatch::byName("MOLA-KR41"));
    // The sysfs file holds hex without a prefix: f0c7 is 61639.
    EXPECT_EQ(prop(usb, "idVendor"), PropertyValue(61639u));
    EXPECT_EQ(prop(usb, "USB Serial Number"), PropertyValue("KR41-0001"));
    EXPECT_EQ(prop(usb, "locationID"), PropertyValue(0x14200000u));
    // The location is the same number as locationID, written as hex digits without 0x.
    EXPECT_EQ(tree.location(usb), "14200000");

    const DeviceEntry drive = tree.parent(media);
    const auto characteristics = prop(drive, "Device Characteristics");
    // Must be an ASSERT, because the next lines dereference the pointer.
    ASSERT_NE(characteristics.asDictionary(), nullptr);
    EXPECT_EQ(characteristics.asDictionary()->at("Vendor Name"), PropertyValue("Tavo"));
    EXPECT_EQ(characteristics.asDictionary()->at("Product Name"), PropertyValue("MOLA-KR41"));

    // A description's media path names the same entries.
    for (const char* name : {"sdb", "sdb1", "sdb2", "sda"})
        EXPECT_EQ(mediaTreePath(m.paths, name).value_or("none"), pathOf(mediaOf(name))) << name;
    // loop0 exists in the folder but has size zero, so it gets the same answer as sdz, which does
    // not exist at all.
    EXPECT_EQ(mediaTreePath(m.paths, "loop0"), std::nullopt) << "no medium, no media entry";
    EXPECT_EQ(mediaTreePath(m.paths, "sdz"), std::nullopt);
}

TEST_F(FakeMachineTest, DescriptionsAgreeWithTheTree) {
    // A USB disk whose medium is fixed is still ejectable: it is attached from outside.
    writeFile(sdb / "removable", "0");
    LinuxDeviceTree source(tree, m.paths);
    source.refresh();
    // The describer is given the folder and not the tree, so the two reach their answers
    // separately and the comparison means something.
    const RootMounter describer(m.paths);
    for (const char* name : {"sdb", "sdb1", "sda"}) {
        SCOPED_TRACE(name);
        const DeviceEntry media = mediaOf(name);
        const auto d = describer.describe(name);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->mediaPath, pathOf(media));
        // With value_or(true), a description that leaves the flag out counts as removable. sdb and
        // sda are both fixed here, so an absent flag would clash with the tree instead of passing
        // unnoticed.
        EXPECT_EQ(PropertyValue(d->mediaRemovable.value_or(true)), prop(media, "Removable"));
        EXPECT_EQ(PropertyValue(d->mediaRemovable.value_or(true)), prop(media, "Ejectable"));
    }
    // A fixed disk over USB: the description calls it ejectable, its medium is not.
    EXPECT_EQ(prop(mediaOf("sdb"), "Ejectable"), PropertyValue(false));
    // Here the fallback is false, so an absent flag fails the check too.
    EXPECT_TRUE(describer.describe("sdb")->mediaEjectable.value_or(false));
}

TEST_F(FakeMachineTest, FixedAndVirtualDisks) {
    LinuxDeviceTree source(tree, m.paths);
    source.refresh();

    const DeviceEntry sda = mediaOf("sda");
    EXPECT_EQ(nameOf(sda), "ATA QTR-S512 Media");
    EXPECT_EQ(prop(sda, "Ejectable"), PropertyValue(false));
    // Two steps up from the medium: the first parent is the block storage drive, the second the
    // AHCI device.
    const DeviceEntry ahci = tree.parent(tree.parent(sda));
    EXPECT_EQ(nameOf(ahci), "IOAHCIBlockStorageDevice");
    EXPECT_EQ(nameOf(tree.parent(ahci)), "IOSCSIPeripheralDeviceType00") << "no reader: no card-driver name";
    const auto c = prop(ahci, "Device Characteristics");
    ASSERT_NE(c.asDictionary(), nullptr);
    // The whole dictionary is compared, so an additional key would fail too. The vendor "ATA"
    // appears in the medium's name but must not appear here as a Vendor Name.
    EXPECT_EQ(*c.asDictionary(), (PropertyDict{{"Serial Number", "S123"},
                                               {"Product Revision Level", "0104"},
                                               {"Product Name", "QTR-S512"}}));
    EXPECT_EQ(prop(ahci, "SMART Capable"), PropertyValue(true));

    // An empty loop device: a drive hanging from the root, no medium.
    std::vector<DeviceEntry> drives, below;
    tree.matching(EntryMatch::byName("IOBlockStorageServices"), drives);
    // The drives of sdb, sda and loop0 all share one entry name, so only the location tells them
    // apart.
    const auto loopDrive = std::find_if(drives.begin(), drives.end(), [&](const DeviceEntry& e) { return tree.location(e) == "loop0"; });
    // The iterator is dereferenced below, so the test has to stop here when the drive is not
    // found.
    ASSERT_NE(loopDrive, drives.end());
    EXPECT_EQ(tree.parent(*loopDrive), tree.root());
    // The location follows the name after an @, which keeps the paths of drives with the same name
    // distinct.
    EXPECT_EQ(pathOf(*loopDrive), "IOService:/IOBlockStorageServices@loop0");
    tree.children(*loopDrive, below);
    EXPECT_TRUE(below.empty());
}

// What udev's ATA feature keys say about SMART, and where the serial number comes from when
// udev has none.
TEST_F(FakeMachineTest, AhciDiskSmartCapabilityAndSerial) {
    const fs::path sda = m.root / "devices" / "pci0000:00" / "0000:00:17.0" / "ata1" / "host0" / "target0:0:0" /
                         "0:0:0:0" / "block" / "sda";
    struct Row {
        const char* name;
        std::map<std::string, std::string> udev;
        std::optional<bool> capable;  // nullopt: no "SMART Capable" at all
    } rows[] = {
        {"supported and on", {{"ID_ATA_FEATURE_SET_SMART", "1"}, {"ID_ATA_FEATURE_SET_SMART_ENABLED", "1"}}, true},
        {"supported, no state", {{"ID_ATA_FEATURE_SET_SMART", "1"}}, true},
        {"supported but off", {{"ID_ATA_FEATURE_SET_SMART", "1"}, {"ID_ATA_FEATURE_SET_SMART_ENABLED", "0"}}, false},
        {"not supported", {{"ID_ATA_FEATURE_SET_SMART", "0"}}, false},
        {"udev does not know", {}, std::nullopt},
    };
    // No udev serial: VPD page 0x80 (length 10, NUL padded) gives it.
    std::string page("\x00\x80\x00\x0a  VPD-77\0\0", 14);
    // The page goes into the SCSI device's folder, two levels above sda. Its four header bytes end
    // in the length 10, which covers two spaces, the six characters of VPD-77 and two NULs. The
    // explicit 14 in the string is needed because the page starts with a NUL, where a plain C
    // string would end. The temporary stream is closed at the end of this statement, so the file
    // is complete before the tree reads it.
    std::ofstream(sda.parent_path().parent_path() / "vpd_pg80", std::ios::binary) << page;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Replaces the fixture's record for this disk, including its ID_SERIAL_SHORT, so that the
        // serial number has to come from the page.
        m.record("8:0", r.udev);
        // A new tree for each row keeps a property set by an earlier row from answering for a
        // later one.
        DeviceTree fresh;
        LinuxDeviceTree source(fresh, m.paths);
        source.refresh();
        std::vector<DeviceEntry> found;
        fresh.matching(EntryMatch::byName("IOAHCIBlockStorageDevice"), found);
        ASSERT_EQ(found.size(), 1U);
        const auto capable = fresh.property(found[0], "SMART Capable");
        // An absent property and a false one are different answers: absent means that udev said
        // nothing, false that SMART is unsupported or switched off.
        if (r.capable)
            EXPECT_EQ(capable, std::optional<PropertyValue>(PropertyValue(*r.capable)));
        else
            EXPECT_FALSE(capable.has_value());
        const auto c = fresh.property(found[0], "Device Characteristics");
        ASSERT_TRUE(c && c->asDictionary());
        EXPECT_EQ(c->asDictionary()->at("Serial Number"), PropertyValue("VPD-77"));
    }
}

// The pass-through driver's entry sits above the maker's disks behind a USB bridge only, and
// passThroughDisks() names the same disks.
TEST_F(FakeMachineTest, PassThroughDriverAboveTheMakersBridgeDisksOnly) {
    const fs::path hub = m.root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1";
    // Adds a USB device on the given port with an interface folder, a SCSI host, a target and a
    // disk below it. The port number doubles as the SCSI host number, so port 3 leads to 3:0:0:0.
    // Calls must come before refresh().
    auto usbDisk = [&](const std::string& port, const std::string& vendor, const std::string& model,
                       const std::string& name, const std::string& dev) {
        const fs::path usb = m.device(hub / ("1-" + port), "usb",
                                      {{"idVendor", "f0c7"}, {"idProduct", "0100"}, {"busnum", "20"}, {"devpath", port},
                                       {"product", model}});
        const fs::path nub = m.device(usb / ("1-" + port + ":1.0") / ("host" + port) / ("target" + port + ":0:0") /
                                          (port + ":0:0:0"),
                                      "scsi", {{"type", "0"}, {"vendor", vendor}, {"model", model}, {"rev", "0001"}});
        // The disk's device link points back to its SCSI device.
        symlink(nub, m.disk(nub, name, 4096, dev) / "device");
    };
    // Both disks have the same USB IDs and model and differ in the SCSI vendor string, so that
    // string must decide.
    usbDisk("3", "Tavo    ", "QTR-S512", "sdd", "8:48");
    usbDisk("4", "ACME", "QTR-S512", "sde", "8:64");  // another maker's disk

    LinuxDeviceTree source(tree, m.paths);
    source.refresh();
    // Two steps above the medium sits the pass-through driver for this disk, and the plain SCSI
    // entry for the other maker's.
    EXPECT_EQ(nameOf(tree.parent(tree.parent(mediaOf("sdd")))), "com_tavo_memory_apps_GLDSMARTDriver");
    EXPECT_EQ(nameOf(tree.parent(tree.parent(mediaOf("sde")))), "IOSCSIPeripheralDeviceType00");
    std::vector<DeviceEntry> drivers;
    tree.matching(EntryMatch::byName("com_tavo_memory_apps_GLDSMARTDriver"), drivers);
    EXPECT_EQ(drivers.size(), 1U) << "not above the card reader, the AHCI disk or another maker's disk";

    // Takes only the paths and no tree, so it has to reach the same choice from the folder by
    // itself. The vendor comes back without its padding.
    const auto disks = passThroughDisks(m.paths);
    ASSERT_EQ(disks.size(), 1U);
    EXPECT_EQ(disks[0].name, "sdd");
    EXPECT_EQ(disks[0].devNumber, "8:48");
    EXPECT_EQ(disks[0].vendor, "Tavo");
}

TEST_F(FakeMachineTest, FireWireThunderboltAndTunnelledPci) {
    const fs::path pci = m.root / "devices" / "pci0000:00";
    // A FireWire disk: node, unit, then the SBP-2 SCSI device.
    const fs::path ohci = m.device(pci / "0000:00:1e.0", "pci", {{"vendor", "0x104c"}, {"device", "0x8023"}, {"class", "0x0c0010"}});
    // The vendor number is stored on the node only, yet Vendor_ID is expected on the unit's entry
    // below it, so the value has to be carried down.
    const fs::path node = m.device(ohci / "fw1", "firewire",
                                   {{"guid", "0xf0c7a50000001234"}, {"vendor", "0xf0c7a5"}, {"vendor_name", "Tavo"}});
    const fs::path unit = m.device(node / "fw1.0", "firewire", {{"model_name", "QTR-RA"}});
    const fs::path fwNub = m.device(unit / "host3" / "target3:0:0" / "3:0:0:0", "scsi",
                                    {{"type", "0"}, {"vendor", "Tavo"}, {"model", "QTR-RA"}});
    symlink(fwNub, m.disk(fwNub, "sdc", 4096, "8:32") / "device");
    // A Thunderbolt switch below the host interface, and a disk behind a tunnelled bridge.
    const fs::path nhi = m.device(pci / "0000:00:0d.2", "pci", {{"vendor", "0x8086"}, {"device", "0x9a1b"}, {"class", "0x0c0340"}});
    const fs::path sw = m.device(nhi / "domain0" / "0-1", "thunderbolt",
                                 {{"vendor", "0x23"}, {"vendor_name", "Tavo"}, {"device_name", "MOLA-KW500"}});
    // Thunderbolt devices are also listed as links in their bus folder, as in a real sysfs.
    symlink(sw, m.root / "bus" / "thunderbolt" / "devices" / "0-1");
    // Class 0x060400 is a PCI-to-PCI bridge. Together with its removable attribute, this is the
    // bridge expected to be marked IOPCITunnelled.
    const fs::path bridge = m.device(pci / "0000:00:07.0" / "0000:05:01.0", "pci",
                                     {{"vendor", "0x8086"}, {"device", "0x15ef"}, {"class", "0x060400"}, {"removable", "removable"}});
    const fs::path nvme = m.device(bridge / "0000:06:00.0" / "nvme" / "nvme0", "nvme", {{"model", "QTR-S1T"}, {"serial", "N1"}});
    symlink(nvme, m.disk(nvme, "nvme0n1", 8192, "259:0") / "device");

    LinuxDeviceTree source(tree, m.paths);
    source.refresh();

    const DeviceEntry fw = mediaOf("sdc");
    EXPECT_EQ(prop(fw, "Ejectable"), PropertyValue(false)) << "a fixed disk's medium, wherever attached";
    // The FireWire disk of this vendor gets the same driver entry as one behind a USB bridge.
    EXPECT_EQ(nameOf(tree.parent(tree.parent(fw))), "com_tavo_memory_apps_GLDSMARTDriver");
    const DeviceEntry fwUnit = only(EntryMatch::byClass("IOFireWireUnit"));
    const DeviceEntry fwDevice = only(EntryMatch::byClass("IOFireWireDevice"));
    std::vector<DeviceEntry> kids;
    tree.children(fwDevice, kids);
    ASSERT_FALSE(kids.empty());
    EXPECT_EQ(kids.front(), fwUnit) << "Vendor_ID is read from the device's first child";
    EXPECT_EQ(prop(fwUnit, "Vendor_ID"), PropertyValue(0xF0C7A5u));
    EXPECT_EQ(prop(fwUnit, "FireWire Product Name"), PropertyValue("QTR-RA"));

    const DeviceEntry tb = only(EntryMatch::byClass("IOThunderboltSwitch"));
    // The sysfs value 0x23 is 35 in decimal.
    EXPECT_EQ(prop(tb, "Device Vendor ID"), PropertyValue(35u));
    EXPECT_EQ(prop(tb, "Device Model Name"), PropertyValue("MOLA-KW500"));
    EXPECT_EQ(nameOf(tree.parent(tb)), "pci8086,9a1b");

    const DeviceEntry ssd = mediaOf("nvme0n1");
    // The NVMe controller has no vendor file here, so the name is made from the model alone.
    EXPECT_EQ(nameOf(ssd), "QTR-S1T Media");
    EXPECT_EQ(prop(ssd, "Ejectable"), PropertyValue(false)) << "a fixed disk's medium, also behind a tunnelled bridge";
    const DeviceEntry bridgeEntry = only(EntryMatch::byName("pci-bridge"));
    EXPECT_EQ(prop(bridgeEntry, "IOPCITunnelled"), PropertyValue(true));
    // The address 0000:05:01.0 is device 1, function 0; device times eight plus function gives 8.
    EXPECT_EQ(prop(bridgeEntry, "IOChildIndex"), PropertyValue(8u));
    EXPECT_EQ(prop(bridgeEntry, "device-id"), PropertyValue(0x15EFu));
}

TEST_F(FakeMachineTest, CardRemovedAndInsertedIsMediaTerminatedAndAppearing) {
    LinuxDeviceTree source(tree, m.paths);
    source.refresh();
    QueueDispatcher dispatcher;
    std::vector<std::string> appeared, terminated;
    // Registered after the first refresh(). The media already in the tree are not reported, which
    // is why appeared must still be empty once the card has gone.
    auto first = tree.notifyFirstMatch(EntryMatch::byClass("IOMedia"), dispatcher, [&](const DeviceEntry& e) {
        appeared.push_back(tree.property(e, "BSD Name")->asString() ? *tree.property(e, "BSD Name")->asString() : "");
    });
    // The callback reads the name of an entry that has already ended, so properties must stay
    // readable after termination.
    auto gone = tree.notifyTerminated(EntryMatch::byClass("IOMedia"), dispatcher, [&](const DeviceEntry& e) {
        terminated.push_back(*tree.property(e, "BSD Name")->asString());
    });
    const DeviceEntry reader = only(EntryMatch::byName("MOLA-KR41"));
    const DeviceEntry oldMedia = mediaOf("sdb");

    // The card goes: the kernel drops the partitions and the size.
    fs::remove(m.root / "class" / "block" / "sdb1");
    // Both the class link and the partition's own folder are removed, as the kernel does, so that
    // neither still leads to the partition.
    fs::remove(m.root / "class" / "block" / "sdb2");
    fs::remove_all(sdb / "sdb1");
    fs::remove_all(sdb / "sdb2");
    // The disk's folder stays and only its size drops to zero: this is how an empty reader slot
    // looks.
    writeFile(sdb / "size", "0");
    source.refresh();
    dispatcher.drain();
    // The order is part of the check: partitions are reported before the disk they lie on.
    EXPECT_EQ(terminated, (std::vector<std::string>{"sdb1", "sdb2", "sdb"}));
    EXPECT_TRUE(appeared.empty());
    EXPECT_FALSE(tree.attached(oldMedia));
    EXPECT_TRUE(tree.attached(reader)) << "the reader stays";
    std::vector<DeviceEntry> drives;
    tree.matching(EntryMatch::byName("IOBlockStorageServices"), drives);
    // The three drives are those of sdb, sda and loop0.
    EXPECT_EQ(drives.size(), 3u) << "the empty slot keeps its drive";

    // Another card, without partitions.
    m.record("8:16", {});
    // 4096 sectors of 512 bytes make a medium of 2 MiB.
    writeFile(sdb / "size", "4096");
    source.refresh();
    source.refresh();  // nothing new: nothing told twice
    dispatcher.drain();
    EXPECT_EQ(appeared, (std::vector<std::string>{"sdb"}));
    EXPECT_EQ(terminated.size(), 3u);
    EXPECT_EQ(prop(mediaOf("sdb"), "Size"), PropertyValue(4096ull * 512));

    // Write protection switched: the same medium, one property changed.
    const DeviceEntry media = mediaOf("sdb");
    std::vector<std::uint32_t> messages;
    auto interest = tree.notifyInterest(media, dispatcher, [&](const DeviceEntry&, std::uint32_t msg) { messages.push_back(msg); });
    writeFile(sdb / "ro", "1");
    source.refresh();
    dispatcher.drain();
    // Exactly one message is expected, and the handle taken before the change must show the new
    // value.
    EXPECT_EQ(messages, (std::vector<std::uint32_t>{kEntryMessagePropertiesChanged}));
    EXPECT_EQ(prop(media, "Writable"), PropertyValue(false));
    EXPECT_EQ(appeared.size(), 1u);
}

// ---- the real machine ---------------------------------------------------------------------

struct LsblkDevice {
    std::string name;
    // In bytes, because lsblk is run with -b; zero stands for a drive without a medium.
    std::uint64_t size = 0;
    bool removable = false;
    bool readOnly = false;
};

// lsblk's JSON, read just far enough: every object's name, size, rm and ro.
std::vector<LsblkDevice> lsblkDevices(const std::string& json) {
    std::vector<LsblkDevice> out;
    // Returns the raw text of a key's value, or an empty string when the key does not begin
    // between from and to.
    auto field = [&](std::size_t from, std::size_t to, const std::string& key) {
        const auto at = json.find("\"" + key + "\":", from);
        if (at == std::string::npos || at > to) return std::string();
        // Skips the key, its two quotes and the colon: for rm these are 2 + 3 = 5 characters.
        std::size_t v = at + key.size() + 3;
        while (v < json.size() && json[v] == ' ') ++v;
        // Quoted values are returned without their quotes; bare numbers and booleans run to the
        // next comma, brace or line end.
        if (json[v] == '"') return json.substr(v + 1, json.find('"', v + 1) - v - 1);
        const auto end = json.find_first_of(",}\n", v);
        return json.substr(v, end - v);
    };
    std::size_t at = 0;
    while ((at = json.find("\"name\":", at)) != std::string::npos) {
        // An object's own fields end at its closing brace or at the bracket that opens its
        // children. Stopping there keeps a disk from taking a partition's values. This needs NAME
        // to be the first column asked for, since the search starts at the name.
        const auto end = json.find_first_of("}[", at);
        LsblkDevice d;
        d.name = field(at, end, "name");
        d.size = std::stoull(field(at, end, "size"));
        // lsblk prints flags as true or as "1" depending on its version, so both are accepted.
        d.removable = field(at, end, "rm") == "true" || field(at, end, "rm") == "1";
        d.readOnly = field(at, end, "ro") == "true" || field(at, end, "ro") == "1";
        out.push_back(d);
        // Going on from the bracket and not from the end of the object finds the children next, so
        // disks and partitions end up in one flat list.
        at = end;
    }
    return out;
}

TEST(LinuxDeviceTreeReal, ListsEveryBlockDeviceLsblkLists) {
    if (auto missing = looptest::missingTool({"lsblk"})) GTEST_SKIP() << *missing;
    const std::string lsblk = looptest::tool("lsblk") + " -J -b -o NAME,SIZE,RM,RO,TYPE";
    const auto before = looptest::run(lsblk);
    ASSERT_EQ(before.rc, 0) << before.output;
    // The machine is created between the two lsblk runs, so a device listed alike in both was most
    // likely unchanged while the tree was read.
    LinuxMachine machine;
    DeviceTree& tree = machine.deviceTree();
    const auto after = looptest::run(lsblk);
    ASSERT_EQ(after.rc, 0) << after.output;
    // Loop devices of other programs may come and go meanwhile: what lsblk listed alike before
    // and after the tree was read is compared.
    const auto listedAfter = lsblkDevices(after.output);
    std::vector<LsblkDevice> devices;
    for (const LsblkDevice& d : lsblkDevices(before.output)) {
        if (std::any_of(listedAfter.begin(), listedAfter.end(), [&](const LsblkDevice& a) {
                return a.name == d.name && a.size == d.size && a.removable == d.removable && a.readOnly == d.readOnly;
            }))
            devices.push_back(d);
    }
    // Without this, an empty list would let the test pass with nothing compared.
    ASSERT_FALSE(devices.empty()) << before.output;
    for (const LsblkDevice& d : devices) {
        SCOPED_TRACE(d.name);
        if (d.size == 0) {
            // No medium: its drive is there, named by location.
            std::vector<DeviceEntry> drives;
            tree.matching(EntryMatch::byName("IOBlockStorageServices"), drives);
            EXPECT_TRUE(std::any_of(drives.begin(), drives.end(), [&](const DeviceEntry& e) { return tree.location(e) == d.name; }));
            continue;
        }
        EntryMatch match = EntryMatch::byClass("IOMedia");
        match.properties["BSD Name"] = d.name;
        std::vector<DeviceEntry> found;
        tree.matching(match, found);
        // Stops before found[0] is used on an empty result.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(tree.property(found[0], "Size"), PropertyValue(d.size));
        EXPECT_EQ(tree.property(found[0], "Removable"), PropertyValue(d.removable));
        EXPECT_EQ(tree.property(found[0], "Writable"), PropertyValue(!d.readOnly));
    }
}

using platformtest::pumpUntil;

TEST(LinuxDeviceTreeReal, LoopDeviceAttachedAndDetachedIsMediaAppearingAndTerminating) {
    if (auto missing = looptest::missingTool({"sfdisk", "partx"})) GTEST_SKIP() << *missing;
    LinuxMachine machine;
    DeviceTree& tree = machine.deviceTree();
    QueueDispatcher dispatcher;
    // Entries, not names: loop device names are reused at once by other processes' tests.
    std::vector<DeviceEntry> appeared, terminated;
    auto bsd = [&](const DeviceEntry& e) {
        auto v = tree.property(e, "BSD Name");
        return v && v->asString() ? *v->asString() : std::string();
    };
    // Both callbacks are registered before the loop device exists, so neither its arrival nor its
    // end can be missed.
    auto first = tree.notifyFirstMatch(EntryMatch::byClass("IOMedia"), dispatcher,
                                       [&](const DeviceEntry& e) { appeared.push_back(e); });
    auto gone = tree.notifyTerminated(EntryMatch::byClass("IOMedia"), dispatcher,
                                      [&](const DeviceEntry& e) { terminated.push_back(e); });

    TempDir tmp;
    looptest::LoopDevice loop(tmp.file("disk.img"), 8 * 1024 * 1024);
    if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
    // One partition, so that the scheme and the partition entry come too (added explicitly:
    // not every kernel reads the table by itself).
    const auto sfdisk = looptest::run("echo 'start=2048, type=c' | " + looptest::tool("sfdisk") + " -q " + looptest::quote(loop.node()));
    ASSERT_EQ(sfdisk.rc, 0) << sfdisk.output;
    // partx is run only when the kernel has not made the partition already, because adding an
    // existing one fails. A disk name that ends in a digit gets a p before the partition number,
    // as in loop0p1.
    if (!fs::exists("/sys/class/block/" + loop.name() + "p1")) {
        const auto partx = looptest::run(looptest::tool("partx") + " -a " + looptest::quote(loop.node()));
        ASSERT_EQ(partx.rc, 0) << partx.output;
    }
    const std::string name = loop.name();
    const std::string part = name + "p1";
    // The attached entry of a name now (null when none).
    auto entryNamed = [&](const std::string& bsdName) {
        EntryMatch match = EntryMatch::byClass("IOMedia");
        match.properties["BSD Name"] = bsdName;
        std::vector<DeviceEntry> found;
        tree.matching(match, found);
        // No match and several matches both give a null entry, so the wait below simply tries
        // again.
        return found.size() == 1 ? found[0] : DeviceEntry();
    };
    auto count = [](const std::vector<DeviceEntry>& v, const DeviceEntry& e) { return std::count(v.begin(), v.end(), e); };
    auto names = [&](const std::vector<DeviceEntry>& v) {
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(bsd(e));
        return ::testing::PrintToString(out);
    };

    DeviceEntry medium, partition;
    // Both names are looked up afresh in each round, because an entry may be replaced while the
    // partition table is being read. Counting these very entries in appeared also waits until
    // their callbacks have run.
    ASSERT_TRUE(pumpUntil(dispatcher, [&] {
        medium = entryNamed(name);
        partition = entryNamed(part);
        return medium && partition && count(appeared, medium) && count(appeared, partition);
    })) << "appeared: " << names(appeared);
    EXPECT_EQ(count(appeared, medium), 1);
    EXPECT_EQ(tree.property(partition, "Content"), PropertyValue("Windows_FAT_32"));
    EXPECT_EQ(tree.property(partition, "Partition ID"), PropertyValue(1u));
    const auto description = machine.diskArbitration().describe(part);
    std::string path;
    tree.path(partition, path);
    // The description is optional on a real host; when there is one, its path must be the tree's
    // path.
    if (description) {
        EXPECT_EQ(description->mediaPath.value_or(""), path);
    }

    loop.detach();
    // Looks for the entries saved above and not for their names, as the names no longer lead to an
    // attached entry once the device has gone.
    ASSERT_TRUE(pumpUntil(dispatcher, [&] { return count(terminated, medium) && count(terminated, partition); }))
        << "terminated: " << names(terminated);
    EXPECT_EQ(count(terminated, medium), 1);
    EXPECT_EQ(count(terminated, partition), 1);
    EXPECT_EQ(count(appeared, medium), 1) << "told once";
    EXPECT_FALSE(tree.attached(medium));
}

} // namespace

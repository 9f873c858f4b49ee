// The device watcher's storage watch: which entries the vendor tests take for the maker's
// drives (a table over tree shapes), and the drives a simulated lab connects and disconnects
// as the watcher lists and announces them (real storage disks of the lab's simulated drives).
#include "model/support/StorageLabSupport.h"  // first: see there

#include "model/watcher/DeviceWatcher.h"
#include "model/support/WatcherSettle.h"

#include "model/support/ModelTestSupport.h"

#include "platform/DeviceTree.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"
#include "platform/sim/SimTopology.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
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

// ---- storage drives of a simulated lab --------------------------------------------------------

using storagetest::LabDiskJson;
using storagetest::LabDriveJson;

QString q(const char* s) { return QString::fromUtf8(s); }

// Records every entry the watcher asks a disk for and every disk made (kept or dropped): the
// program's own storage disk, made of the lab's simulated drives.
// An entry in refused gets no disk, as a drive that did not answer in time.
struct DiskFactory {
    std::vector<DeviceEntry> asked;
    std::vector<std::shared_ptr<StorageDisk>> made;
    std::vector<DeviceEntry> refused;

    std::shared_ptr<StorageDisk> make(const DeviceEntry& media) {
        asked.push_back(media);
        if (std::find(refused.begin(), refused.end(), media) != refused.end()) return nullptr;
        auto disk = StorageDisk::initWithService(media);
        if (disk) made.push_back(disk);
        return disk;
    }
};

struct Post {
    QString name;
    const void* object;
    bool operator==(const Post&) const = default;
};

void PrintTo(const Post& p, std::ostream* os) { *os << p.name.toStdString() << "(" << p.object << ")"; }

Post added(const std::shared_ptr<StorageDisk>& disk) { return {kAddStorageDiskNotification, disk.get()}; }
const Post kRemoved{kRemoveStorageDiskNotification, nullptr};

// The lab's drives: one per transport, a JBOD pair, a foreign drive, one whose serial number
// reads blank and one whose product the model-name table does not know. Every disk answers
// with the lab's default identity: model "<product> DISK" and the drive's serial.
std::vector<LabDriveJson> storageLabDrives() {
    const auto drive = [](std::string id, std::string product, std::vector<std::string> serials, std::string bus = "usb",
                          std::string extra = {}) {
        LabDriveJson d{.id = std::move(id), .product = std::move(product), .bus = std::move(bus),
                       .serials = std::move(serials), .extra = std::move(extra)};
        d.disks.resize(d.serials.size());
        return d;
    };
    return {drive("usb", "QTR-S512", {"U1"}), drive("firewire", "QTR-F1", {"F1"}, "firewire"),
            drive("thunderbolt", "QTR-TB", {"T1"}, "thunderbolt"),
            drive("jbod", "QTR-RA", {"J1", "J2"}, "usb", R"("raid": { "mode": "JBOD" })"),
            drive("foreign", "QTR-S512", {"X1"}, "usb", R"("vendorId": 1921)"), drive("noserial", "QTR-S512", {""}),
            drive("nomodel", "QTR-Z", {"Z1"})};
}

const char* const kDriveIds[] = {"usb", "firewire", "thunderbolt", "jbod", "foreign", "noserial", "nomodel"};

// The lab with every drive disconnected (connect() brings them), the storage watcher over its
// tree with the recording factory, and every post of the watcher's centre recorded.
class StorageWatchTest : public ::testing::Test {
protected:
    StorageWatchTest() {
        DeviceClasses classes;
        classes.createStorageDisk = [f = factory](const DeviceEntry& media) { return f->make(media); };
        for (const char* id : kDriveIds) lab.lab->disconnectDevice(id);
        dispatcher.drain();
        watcher = std::make_unique<DeviceWatcher>(tree(), dispatcher, std::move(classes), center);
        m_observer = center.addObserver({}, nullptr, [this](const DeviceNotification& n) {
            posts.push_back({n.name, n.object});
        });
    }

    DeviceTree& tree() { return lab.tree(); }
    void connect(const char* id) {
        lab.lab->connectDevice(id);
        watchertest::settle(dispatcher, watcher.get());
    }
    void disconnect(const char* id) {
        lab.lab->disconnectDevice(id);
        watchertest::settle(dispatcher, watcher.get());
    }
    const DeviceWatcher::StorageList& listed() const { return watcher->getDeviceList_Storage(); }
    const DeviceWatcher::StorageList& waiting() const { return watcher->getNewOneDiskJBODList(); }
    std::shared_ptr<StorageDisk> made(std::size_t k) const {
        return k < factory->made.size() ? factory->made[k] : nullptr;
    }

    storagetest::StorageLab lab{storageLabDrives()};
    platform::QueueDispatcher dispatcher;
    NotificationCenter center;
    std::shared_ptr<DiskFactory> factory = std::make_shared<DiskFactory>();
    std::unique_ptr<DeviceWatcher> watcher;
    std::vector<Post> posts;
    std::unique_ptr<NotificationCenter::Observer> m_observer;
};

// The standard classes make the program's storage disk.
TEST(StorageClassesTest, TheStandardClassesMakeTheStorageDisk) {
    storagetest::StorageLab lab{{LabDriveJson{.id = "usb", .product = "QTR-S512", .serials = {"U1"}}}};
    const auto classes = DeviceClasses::standard();
    ASSERT_TRUE(classes.createStorageDisk);
    const DeviceEntry media = lab.mediaOf("usb", 0);
    const auto disk = classes.createStorageDisk(media);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->thisDevice(), media);
    EXPECT_EQ(classes.createStorageDisk(DeviceEntry()), nullptr);
}

struct TransportCase {
    const char* drive;
    int connectType;     // the transport set-up the disk was given
    const char* vendor;  // the identification it read
    const char* product;
    const char* serial;  // the drive's identity
    const char* model;   // its product model name
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.drive; }

std::string transportCaseName(const ::testing::TestParamInfo<TransportCase>& info) { return info.param.drive; }

class StorageTransportTest : public StorageWatchTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(StorageTransportTest, ADriveIsListedWhileConnected) {
    const TransportCase& c = GetParam();
    ASSERT_TRUE(watcher->startStorageWatcher());
    EXPECT_TRUE(posts.empty());

    connect(c.drive);
    ASSERT_EQ(factory->made.size(), 1u);
    const auto disk = made(0);
    EXPECT_EQ(disk->deviceConnectType(), c.connectType);
    EXPECT_EQ(disk->vendorID(), q(c.vendor));
    EXPECT_EQ(disk->productID(), q(c.product));
    EXPECT_EQ(disk->modelNameQTR(), q(c.model));
    EXPECT_EQ(posts, std::vector<Post>{added(disk)});
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0]->disks(), std::vector<std::shared_ptr<StorageDisk>>{disk});
    EXPECT_EQ(listed()[0]->serialNumbers(), q(c.serial));
    EXPECT_EQ(disk->device(), listed()[0].get());

    disconnect(c.drive);
    EXPECT_EQ(posts, (std::vector<Post>{added(disk), kRemoved}));
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(waiting().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, StorageTransportTest,
    ::testing::Values(TransportCase{"usb", 0, "Tavo", "QTR-S512", "QTR-S512 DISK_U1", "QTR-S512 512GB"},
                      TransportCase{"firewire", 1, "Tavo", "QTR-F1", "QTR-F1 DISK_F1", "QTR-F1 1TB"},
                      TransportCase{"thunderbolt", 2, "Tavo", "QTR-TB", "QTR-TB DISK_T1", "QTR-TB 2TB"}),
    transportCaseName);

// Another vendor's drive gets no disk; a disk without a serial number or a model name is made
// and dropped. None of them is listed or announced, coming or going.
TEST_F(StorageWatchTest, DrivesThatAreNotTheMakersAreIgnoredSilently) {
    ASSERT_TRUE(watcher->startStorageWatcher());
    for (const char* id : {"foreign", "noserial", "nomodel"}) connect(id);
    ASSERT_EQ(factory->made.size(), 2u) << "a disk is made only for the maker's drives";
    EXPECT_TRUE(made(0)->serialNumber().isEmpty());
    EXPECT_TRUE(made(1)->modelNameQTR().isNull());
    for (const char* id : {"foreign", "noserial", "nomodel"}) disconnect(id);
    EXPECT_TRUE(posts.empty());
    EXPECT_TRUE(listed().empty());
}

// A reader's own entry goes through the storage test as well; below a hub of the maker's it
// passes the USB vendor test, yet only a medium is ever made a disk.
TEST_F(StorageWatchTest, AnEntryThatIsNoMediumGetsNoDisk) {
    ASSERT_TRUE(watcher->startStorageWatcher());
    ASSERT_TRUE(watcher->startWatcher());
    const DeviceEntry hub = tree().attach(
        {}, node("Tavo Hub", {"IOUSBDevice"}, {{"idVendor", 61639u}},
                 {node("MOLA-KR41", {"IOUSBDevice"}, {{"idVendor", 61639u}, {"USB Serial Number", "KR41000001"}})}));
    watchertest::settle(dispatcher, watcher.get());
    EXPECT_TRUE(watcher->isTAVOVendorUSBDevice(nth(tree(), hub, "IOUSBDevice", 1)));
    EXPECT_TRUE(factory->asked.empty());
    EXPECT_TRUE(posts.empty());
    watcher->stopWatcher();
}

// Both disks of a JBOD drive (present when the watch starts) form one device; when either
// leaves, the whole device leaves with one post, and the other's going later says nothing.
class JbodTest : public StorageWatchTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(JbodTest, APairIsOneDeviceAndLeavesWithEitherDisk) {
    connect("jbod");
    ASSERT_TRUE(watcher->startStorageWatcher());
    watchertest::settle(dispatcher, watcher.get());
    ASSERT_EQ(factory->made.size(), 2u);
    EXPECT_EQ(posts, (std::vector<Post>{added(made(0)), added(made(1))}));
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0]->disks().size(), 2u);
    EXPECT_EQ(listed()[0]->serialNumbers(), q("QTR-RA DISK_J1|QTR-RA DISK_J2"));
    EXPECT_EQ(made(0)->raidMode(), q("JBOD"));
    EXPECT_EQ(made(0)->device(), listed()[0].get());
    EXPECT_EQ(made(1)->device(), listed()[0].get());

    const std::size_t leaving = GetParam();
    lab.lab->machine().removeDisk(lab.drive("jbod").disks[leaving].node);
    watchertest::settle(dispatcher, watcher.get());
    EXPECT_EQ(posts, (std::vector<Post>{added(made(0)), added(made(1)), kRemoved}));
    EXPECT_TRUE(listed().empty());

    disconnect("jbod");
    EXPECT_EQ(posts.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(EitherDisk, JbodTest, ::testing::Values(0u, 1u));

// An entry as a spec that attaches an equal one: name, location, classes, properties and
// the entries below it.
EntrySpec specOf(const DeviceTree& tree, const DeviceEntry& e) {
    std::string name;
    tree.name(e, name);
    EntrySpec s{.name = name, .location = tree.location(e), .classChain = tree.classChain(e),
                .properties = tree.properties(e), .children = {}};
    std::vector<DeviceEntry> children;
    tree.children(e, children);
    for (const DeviceEntry& c : children) s.children.push_back(specOf(tree, c));
    return s;
}

// A device holding one disk of a JBOD pair (its partner's disk was not made: it did not
// answer), set aside, is completed by its partner when the partner's medium appears again,
// and listed again; set aside, it still leaves (with its post) when its disk goes.
TEST_F(StorageWatchTest, ASetAsideJbodHalfIsCompletedByItsPartner) {
    connect("jbod");
    const DeviceEntry partner = lab.mediaOf("jbod", 1);
    ASSERT_TRUE(partner);
    factory->refused = {partner};
    ASSERT_TRUE(watcher->startStorageWatcher());
    watchertest::settle(dispatcher, watcher.get());
    ASSERT_EQ(factory->made.size(), 1u);
    ASSERT_EQ(listed().size(), 1u);
    const auto half = listed()[0];

    watcher->moveNewOneJBODList(half);
    watcher->moveNewOneJBODList(half);  // moved already: stays where it is, once
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(waiting(), DeviceWatcher::StorageList{half});

    // The partner's medium goes (it was no listed disk: nothing said) and comes again.
    const DeviceEntry slot = tree().parent(partner);
    const EntrySpec again = specOf(tree(), partner);
    factory->refused.clear();
    tree().detach(partner);
    watchertest::settle(dispatcher, watcher.get());
    tree().attach(slot, again);
    watchertest::settle(dispatcher, watcher.get());
    ASSERT_EQ(factory->made.size(), 2u);
    EXPECT_EQ(posts, (std::vector<Post>{added(made(0)), added(made(1))}));
    EXPECT_EQ(listed(), DeviceWatcher::StorageList{half});
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(half->serialNumbers(), q("QTR-RA DISK_J1|QTR-RA DISK_J2"));

    watcher->moveNewOneJBODList(half);
    disconnect("jbod");
    EXPECT_EQ(posts, (std::vector<Post>{added(made(0)), added(made(1)), kRemoved}));
    EXPECT_TRUE(waiting().empty());
}

TEST_F(StorageWatchTest, StoppingEmptiesBothListsWithoutPosts) {
    connect("usb");
    connect("jbod");
    ASSERT_TRUE(watcher->startStorageWatcher());
    EXPECT_FALSE(watcher->startStorageWatcher()) << "started already";
    watchertest::settle(dispatcher, watcher.get());
    ASSERT_EQ(listed().size(), 2u);
    watcher->moveNewOneJBODList(listed()[1]);  // the list's own element, as a caller may hold it
    const std::size_t before = posts.size();

    EXPECT_TRUE(watcher->stopStorageWatcher());
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(waiting().empty());
    disconnect("usb");
    disconnect("jbod");
    EXPECT_EQ(posts.size(), before) << "nothing announced on stopping, nor afterwards";
}

TEST_F(StorageWatchTest, RemovingByAnySerialOfADeviceSaysNothing) {
    connect("usb");
    connect("jbod");
    ASSERT_TRUE(watcher->startStorageWatcher());
    watchertest::settle(dispatcher, watcher.get());
    ASSERT_EQ(listed().size(), 2u);
    const auto usb = listed()[0];
    ASSERT_EQ(usb->serialNumbers(), q("QTR-S512 DISK_U1"));
    const std::size_t before = posts.size();

    EXPECT_FALSE(watcher->removeDeviceAtSerial_Storage(q("QTR-RA DISK_J3")));
    EXPECT_TRUE(watcher->removeDeviceAtSerial_Storage(q("nothing|QTR-RA DISK_J2")));
    EXPECT_EQ(listed(), DeviceWatcher::StorageList{usb});
    EXPECT_FALSE(watcher->removeDeviceAtSerial_Storage(q("QTR-RA DISK_J1")));
    EXPECT_TRUE(watcher->removeDeviceAtSerial_Storage(q("QTR-S512 DISK_U1")));
    EXPECT_TRUE(listed().empty());

    disconnect("jbod");
    EXPECT_EQ(posts.size(), before) << "a drive removed by serial is no longer announced leaving";
}

}  // namespace

// The storage drive object over real storage disks: its disks and their order, the identity
// built from the serial numbers, the JBOD pairing on the device tree, the drive's health value
// with the partner looked for on a manual clock, and the disk's back reference that never owns
// the device.
#include "model/support/StorageLabSupport.h"  // first: see there

#include "model/storage/StorageDevice.h"
#include "model/utility/Func_Class.h"

#include "model/support/CardObjectSupport.h"

#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

using namespace std::chrono_literals;

namespace {

QString q(const char* s) { return QString::fromUtf8(s); }

platform::EntrySpec spec(std::string name, std::vector<std::string> chain, platform::PropertyDict props = {},
                         std::vector<platform::EntrySpec> children = {}) {
    return platform::EntrySpec{.name = std::move(name), .location = {}, .classChain = std::move(chain),
                               .properties = std::move(props), .children = std::move(children)};
}

const std::vector<std::string> kMedia{"IOMedia", "IOStorage", "IOService"};

platform::EntrySpec wholeMedium(const char* bsd) {
    return spec(std::string("Tavo QTR-RA Media ") + bsd, kMedia, {{"BSD Name", bsd}, {"Whole", true}},
                {spec("GUID_partition_scheme", {"IOPartitionScheme", "IOStorage", "IOService"}, {},
                      {spec("Data", kMedia, {{"BSD Name", std::string(bsd) + "1"}, {"Whole", false}})})});
}

// One JBOD member: SCSI nub -> SMART pass-through driver -> drive -> whole medium.
platform::EntrySpec member(const char* bsd) {
    return spec("IOSCSIPeripheralDeviceType00", {"IOSCSIPeripheralDeviceNub", "IOService"},
                {{"Vendor Identification", "Tavo"}, {"Product Identification", "QTR-RA"}},
                {spec("com_tavo_memory_apps_GLDSMARTDriver", {"com_tavo_memory_apps_GLDSMARTDriver", "IOService"}, {},
                      {spec("IOBlockStorageServices", {"IOBlockStorageServices", "IOService"}, {},
                            {wholeMedium(bsd)})})});
}

// The simulated machine's tree, with the drives each test builds.
class StorageTreeTest : public ::testing::Test {
protected:
    static platform::DeviceTree& tree() { return platform::deviceTree(); }
    platform::DeviceEntry usbEnclosure(std::vector<platform::EntrySpec> members) {
        return tree().attach({}, spec("QTR-RA", {"IOUSBDevice", "IOService"}, {{"idVendor", 61639u}}, std::move(members)));
    }
    platform::DeviceEntry firstChild(const platform::DeviceEntry& e) {
        std::vector<platform::DeviceEntry> children;
        tree().children(e, children);
        return children.empty() ? platform::DeviceEntry() : children.front();
    }
    // A disk of a bare medium of its own (nothing read from any drive): for the device's list
    // keeping, which looks at nothing but the disk object.
    std::shared_ptr<StorageDisk> plainDisk() {
        const auto medium = tree().attach({}, wholeMedium("sdz"));
        return StorageDisk::initWithService(medium);
    }

    platform::sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
};

// ---- an empty device ---------------------------------------------------------------------

TEST_F(StorageTreeTest, AnEmptyDeviceAnswersNullTextsAndNoHealth) {
    platform::ManualClock clock;
    platform::ScopedClock guard{clock};
    StorageDevice device;
    EXPECT_EQ(device.disk1(), nullptr);
    EXPECT_EQ(device.disk2(), nullptr);
    EXPECT_TRUE(device.seriesName().isNull());
    EXPECT_TRUE(device.modelNameQTR().isNull());
    EXPECT_TRUE(device.raidMode().isNull());
    EXPECT_FALSE(device.isVandrel());
    EXPECT_FALSE(device.isDisplayedRewritingLife());
    EXPECT_EQ(device.smartValue(), -1);
    EXPECT_EQ(clock.sleepCount(), 0);
    EXPECT_TRUE(device.serialNumberArray().isEmpty());
    EXPECT_EQ(device.serialNumbers(), q(""));
    EXPECT_FALSE(device.serialNumbers().isNull());
    EXPECT_EQ(device.getDiskAtSerial(q("S1")), nullptr);
    EXPECT_TRUE(device.getDiskVolumeList().empty());
    EXPECT_FALSE(device.isSameDevice(*plainDisk()));
}

// ---- the back reference ------------------------------------------------------------------

TEST_F(StorageTreeTest, TheDisksBackReferenceNeverOwnsOrOutlivesTheDevice) {
    auto disk = plainDisk();
    auto other = plainDisk();
    std::weak_ptr<StorageDevice> watch;
    {
        auto device = std::make_shared<StorageDevice>(disk);
        device->addDisk(other);
        watch = device;
        EXPECT_EQ(disk->device(), device.get());
        EXPECT_EQ(other->device(), device.get());
    }
    // The disks do not keep the device alive, and point nowhere once it is gone.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(disk->device(), nullptr);
    EXPECT_EQ(other->device(), nullptr);
    EXPECT_EQ(disk.use_count(), 1);
}

TEST_F(StorageTreeTest, ADeviceLettingADiskGoLeavesItsOtherDeviceAlone) {
    auto disk = plainDisk();
    auto kept = plainDisk();
    auto later = std::make_unique<StorageDevice>();
    {
        StorageDevice earlier(disk);
        earlier.addDisk(kept);
        later->addDisk(disk);  // the disk joins another device, still listed in the first
        EXPECT_EQ(disk->device(), later.get());
        // Dropped from the list: a disk pointing here loses its back reference (see below),
        // one pointing elsewhere keeps it, a kept disk keeps it.
        earlier.setDisks({kept});
        EXPECT_EQ(kept->device(), &earlier);
        EXPECT_EQ(disk->device(), later.get());

        auto dropped = plainDisk();
        StorageDevice holder(dropped);
        holder.setDisks({});
        EXPECT_EQ(dropped->device(), nullptr);
    }
    EXPECT_EQ(disk->device(), later.get());
    EXPECT_EQ(kept->device(), nullptr);
    later.reset();
    EXPECT_EQ(disk->device(), nullptr);
}

TEST_F(StorageTreeTest, ANullDiskIsRefused) {
    EXPECT_THROW(StorageDevice(std::shared_ptr<StorageDisk>()), std::invalid_argument);
    StorageDevice device(plainDisk());
    EXPECT_THROW(device.addDisk(nullptr), std::invalid_argument);
    EXPECT_EQ(device.disks().size(), 1u);
}

// ---- the device tree ---------------------------------------------------------------------

TEST_F(StorageTreeTest, MediaCountHoldsWholeMediaAtAnyDepth) {
    const auto usb = usbEnclosure({member("sdb"), member("sdc")});
    const auto nub = firstChild(usb);
    // Entries that do not count: a medium without "Whole", one whose "Whole" is not a
    // boolean, a whole entry that is no medium; an optical medium conforms to "IOMedia".
    const auto odd = tree().attach({}, spec("Odd", {"IOService"}, {},
                                            {spec("NoWhole", kMedia),
                                             spec("WholeAsNumber", kMedia, {{"Whole", 1}}),
                                             spec("WholeAsText", kMedia, {{"Whole", "true"}}),
                                             spec("NotMedia", {"IOBlockStorageServices", "IOService"}, {{"Whole", true}}),
                                             spec("Disc", {"IOCDMedia", "IOMedia", "IOStorage", "IOService"},
                                                  {{"Whole", true}})}));
    std::vector<platform::DeviceEntry> wholes;
    tree().matching(platform::EntryMatch::byName("Tavo QTR-RA Media sdb"), wholes);
    ASSERT_EQ(wholes.size(), 1u);

    const struct {
        const char* what;
        platform::DeviceEntry entry;
        int count;
    } cases[] = {
        {"the enclosure", usb, 2},
        {"one member", nub, 1},
        {"the whole medium itself is not below itself", wholes[0], 0},
        {"odd entries", odd, 1},
        {"a null entry", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StorageDevice::getIOMediaCount(c.entry), c.count);
    }

    // A walk the tree refuses counts nothing; a detached enclosure has nothing below it.
    tree().setFaults(usb, platform::EntryFaults{0, 0, 0, platform::kReturnError});
    EXPECT_EQ(StorageDevice::getIOMediaCount(usb), 0);
    tree().setFaults(usb, platform::EntryFaults{});
    tree().detach(usb);
    EXPECT_EQ(StorageDevice::getIOMediaCount(usb), 0);
}

// ---- drives of a simulated lab -----------------------------------------------------------

using storagetest::LabDiskJson;
using storagetest::LabDriveJson;
using storagetest::StorageLab;

// An ordinary drive of one disk; ata: its "ata" entry ("" the lab's healthy default).
LabDriveJson plainDrive(const std::string& id, const std::string& serial, const std::string& ata = {}) {
    return {.id = id, .product = "QTR-H1", .serials = {serial}, .disks = {LabDiskJson{.ata = ata}}};
}
// The RAID drive in mode, with disks disks (each its own "ata" entry when given).
LabDriveJson raidDrive(const std::string& id, const std::string& mode, std::vector<LabDiskJson> disks,
                       const std::string& bus = "usb", bool passThroughDriver = true) {
    std::vector<std::string> serials;
    for (std::size_t k = 0; k < disks.size(); ++k) serials.push_back(id + "-" + std::to_string(k));
    return {.id = id, .product = "QTR-RA", .bus = bus, .serials = serials, .disks = std::move(disks),
            .passThroughDriver = passThroughDriver, .extra = R"("raid": { "mode": ")" + mode + R"(" })"};
}
std::vector<LabDiskJson> disks(std::size_t n) { return std::vector<LabDiskJson>(n); }

// SMART tables that the threshold table's default entry reads as a warning (attribute 5 at
// worst 15 against threshold 10), and none at all.
const char kWarningAta[] =
    R"({ "attributes": [ { "id": 5, "worst": 15 } ], "thresholds": [ { "id": 5, "threshold": 10 } ] })";
const char kNoSmartAta[] = R"({ "attributes": [], "thresholds": [] })";

TEST(StorageDeviceLabTest, TextsAndKindComeFromTheFirstDisk) {
    StorageLab lab({plainDrive("plain", "P1"), raidDrive("mirror", "RAID 1", disks(1))});
    const auto raid = lab.disk("mirror");
    const auto plain = lab.disk("plain");
    ASSERT_EQ(raid->storageType(), 2);
    ASSERT_EQ(plain->storageType(), 1);
    ASSERT_NE(raid->seriesName(), plain->seriesName());

    StorageDevice device(raid);
    device.addDisk(plain);  // equal first volume names (none): the first stays first
    EXPECT_EQ(device.disk1(), raid);
    EXPECT_EQ(device.seriesName(), raid->seriesName());
    EXPECT_EQ(device.modelNameQTR(), q("QTR-RA 4TB"));
    EXPECT_EQ(device.raidMode(), q("RAID 1"));
    EXPECT_TRUE(device.isVandrel());
    EXPECT_FALSE(StorageDevice(plain).isVandrel());
    EXPECT_EQ(StorageDevice(plain).raidMode(), q("-"));
}

// A drive of one disk with these volumes (named, mounted partitions).
LabDriveJson volumeDrive(const std::string& id, std::vector<std::string> volumes) {
    return {.id = id, .product = "QTR-H1", .serials = {id}, .disks = {LabDiskJson{.volumes = std::move(volumes)}}};
}

TEST(StorageDeviceLabTest, DisksAreKeptSortedByFirstVolumeName) {
    const struct {
        const char* first;   // the disk the device is made with ("": no volume)
        const char* second;  // the disk added
        bool addedFirst;
    } cases[] = {
        {"Data", "Backup", true},
        {"Backup", "Data", false},
        {"", "Backup", false},  // a disk without volumes sorts first
        {"Backup", "", true},
        {"b", "B", true},       // plain comparison: upper case before lower case
        {"Same", "Same", false},  // equal names keep the order they came in
    };
    const auto volumes = [](const char* name) {
        return *name ? std::vector<std::string>{name} : std::vector<std::string>{};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second);
        StorageLab lab({volumeDrive("present", volumes(c.first)), volumeDrive("added", volumes(c.second))});
        const auto present = lab.disk("present");
        const auto added = lab.disk("added");
        ASSERT_EQ(present->firstVolumeName(), q(c.first));
        ASSERT_EQ(added->firstVolumeName(), q(c.second));
        StorageDevice device(present);
        device.addDisk(added);
        ASSERT_EQ(device.disks().size(), 2u);
        EXPECT_EQ(device.disk1(), c.addedFirst ? added : present);
        EXPECT_EQ(device.disk2(), c.addedFirst ? present : added);
        EXPECT_EQ(device.serialNumbers(), q(c.addedFirst ? "QTR-H1 DISK_added|QTR-H1 DISK_present"
                                                          : "QTR-H1 DISK_present|QTR-H1 DISK_added"));
    }
}

// A listed disk whose volume has lost its name since (unmounted): a disk added to its device
// is sorted against the name the volume was listed under, without asking the system for the
// name again (the watcher adds disks on the main thread, where nothing waits).
TEST(StorageDeviceLabTest, DisksAreSortedByTheNamesTheirVolumesWereListedUnder) {
    StorageLab lab({volumeDrive("present", {"Data"}), volumeDrive("added", {"Backup"})});
    const auto present = lab.disk("present");
    const auto added = lab.disk("added");
    const QString node = QString::fromStdString("/dev/" + lab.drive("present").disks[0].node + "1");
    lab.lab->machine().removeMount(Func_Class::volumeNameWithBSDPath(node).toStdString());
    ASSERT_TRUE(Func_Class::VolumeNameOfBSDPath(node).isEmpty());

    const auto sleptBefore = lab.clock.slept();
    EXPECT_EQ(present->firstVolumeName(), q("Data"));
    StorageDevice device(present);
    device.addDisk(added);
    EXPECT_EQ(lab.clock.slept(), sleptBefore);
    EXPECT_EQ(device.disk1(), added);
    EXPECT_EQ(device.disk2(), present);
}

// A disk whose volume is not mounted yet: built with its volume waits skipped (as the watcher
// builds its disks) it takes no pause and leaves the volume unknown; the volume read that waits,
// done once the volume is mounted and applied, fills in the volume, its file system and its
// free space. Built with the waits, the same disk pauses for the mount.
TEST(StorageDeviceLabTest, AVolumeNotMountedYetIsLeftUnknownAndReadBehind) {
    StorageLab lab({volumeDrive("drive", {"A"})});
    const std::string node = "/dev/" + lab.drive("drive").disks[0].node + "1";
    QString point, fileSystem;
    {
        const auto mounted = lab.disk("drive");
        ASSERT_EQ(mounted->volumeList().size(), 1u);
        fileSystem = mounted->FileSystem();
        point = Func_Class::volumeNameWithBSDPath(QString::fromStdString(node));
        ASSERT_FALSE(point.isEmpty());
    }
    lab.lab->machine().removeMount(point.toStdString());

    const int sleepsBefore = lab.clock.sleepCount();
    std::shared_ptr<StorageDisk> disk;
    {
        StorageDisk::VolumeWaitSkipped skipped;
        disk = lab.disk("drive");
    }
    EXPECT_EQ(lab.clock.sleepCount(), sleepsBefore) << "the disk waited for its volume";
    EXPECT_TRUE(disk->volumeList().empty());
    EXPECT_TRUE(disk->HasUnkownVolume());
    EXPECT_TRUE(disk->volumeNotKnownYet());
    EXPECT_EQ(disk->FileSystem(), "-");
    EXPECT_EQ(disk->GetFreeSize(), "-");

    lab.disk("drive");  // with the waits: the mount is waited for
    EXPECT_GT(lab.clock.sleepCount(), sleepsBefore);

    lab.lab->machine().addMount({node, point.toStdString(), "vfat", "", false});
    const auto reading = StorageDisk::readVolumes(disk->thisDevice(), disk->devicePath());
    ASSERT_TRUE(reading.done);
    EXPECT_EQ(disk->FileSystem(), "-") << "nothing changes before the reading is applied";
    disk->applyVolumes(reading);
    ASSERT_EQ(disk->volumeList().size(), 1u);
    EXPECT_EQ(disk->volumeList()[0]->devicePath().toStdString(), node);
    EXPECT_FALSE(disk->HasUnkownVolume());
    EXPECT_EQ(disk->FileSystem(), fileSystem);

    // A read stopped before it ends reads nothing, and applying it leaves the disk as it is.
    std::atomic<bool> stopping{true};
    const auto stopped = StorageDisk::readVolumes(disk->thisDevice(), disk->devicePath(), &stopping);
    EXPECT_FALSE(stopped.done);
    disk->applyVolumes(stopped);
    EXPECT_EQ(disk->volumeList().size(), 1u);
}

// The SMART commands a disk has received so far.
std::size_t smartCommands(StorageLab& lab, const std::string& driveId) {
    std::size_t n = 0;
    for (const auto& e : lab.lab->machine().device("/dev/" + lab.drive(driveId).disks[0].node)->log())
        if (e.op == "scsi" && e.cdb.size() > 9 && e.cdb[0] == 0xA1 && e.cdb[9] == 0xB0) ++n;
    return n;
}

TEST(StorageDeviceLabTest, VolumeListFollowsEachDiskAndVolumesAreFoundByObject) {
    StorageLab lab({volumeDrive("first", {"A", "B"}), volumeDrive("second", {"C"})});
    const auto first = lab.disk("first");
    const auto second = lab.disk("second");
    ASSERT_EQ(first->volumeList().size(), 2u);
    ASSERT_EQ(second->volumeList().size(), 1u);
    const auto v1 = first->volumeList()[0];
    const auto v2 = first->volumeList()[1];
    const auto v3 = second->volumeList()[0];
    StorageDevice device(second);
    device.addDisk(first);

    const std::vector<StorageDevice::DiskOrVolume> expected{first, v1, v2, second, v3};
    EXPECT_EQ(device.getDiskVolumeList(), expected);

    EXPECT_EQ(device.getDiskOf(v2.get()), first);
    EXPECT_EQ(device.getDiskOf(v3.get()), second);
    const StorageVolume sameEntry(v3->volume());  // another object of the same partition
    EXPECT_EQ(device.getDiskOf(&sameEntry), nullptr);
    EXPECT_EQ(device.getDiskOf(nullptr), nullptr);

    // Refresh reads each disk's health again.
    const std::size_t before[] = {smartCommands(lab, "first"), smartCommands(lab, "second")};
    ASSERT_GT(before[0], 0u);
    device.Refresh();
    EXPECT_GT(smartCommands(lab, "first"), before[0]);
    EXPECT_GT(smartCommands(lab, "second"), before[1]);
}

// The lab's disks for the identity cases: ordinary drives (model "QTR-H1 DISK"), the RAID
// drive in "RAID 1" (its members' model and serials), and a drive whose serial is blank.
class IdentityLab : public ::testing::Test {
protected:
    StorageLab lab{{plainDrive("p1", "S1"), plainDrive("p2", "S2"), plainDrive("p3", "S3"),
                    raidDrive("mirror", "RAID 1", disks(1)), plainDrive("blank", "")}};
};

TEST_F(IdentityLab, SerialListHoldsEachDisksSerialThenItsSecond) {
    const struct {
        const char* what;
        std::vector<const char*> drives;
        const char* joined;
    } cases[] = {
        {"one disk", {"p1"}, "QTR-H1 DISK_S1"},
        {"two disks", {"p1", "p2"}, "QTR-H1 DISK_S1|QTR-H1 DISK_S2"},
        {"a two-member drive", {"mirror"}, "QTR-RA-MEMBER_VRM0000001|QTR-RA-MEMBER_VRM0000002"},
        {"a two-member drive and a disk", {"mirror", "p3"},
         "QTR-RA-MEMBER_VRM0000001|QTR-RA-MEMBER_VRM0000002|QTR-H1 DISK_S3"},
        {"an unreadable first member", {"blank"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StorageDevice device;
        for (const char* id : c.drives) device.addDisk(lab.disk(id));
        EXPECT_EQ(device.serialNumbers(), q(c.joined));
        EXPECT_EQ(device.serialNumberArray().join(q("|")), q(c.joined));
        EXPECT_EQ(device.serialNumberArray().size(), QString::fromUtf8(c.joined).isEmpty()
                                                         ? 1
                                                         : QString::fromUtf8(c.joined).count(QLatin1Char('|')) + 1);
    }
}

TEST_F(IdentityLab, DiskAtSerialMatchesOneWholePieceOfTheText) {
    const auto first = lab.disk("p1");
    const auto second = lab.disk("mirror");
    StorageDevice device(first);
    device.addDisk(second);
    ASSERT_EQ(device.disk1(), first);

    const struct {
        const char* text;
        std::shared_ptr<StorageDisk> disk;
    } cases[] = {
        {"QTR-RA-MEMBER_VRM0000001", second},
        {"X|QTR-RA-MEMBER_VRM0000001", second},
        {"QTR-RA-MEMBER_VRM0000001|", second},
        {"QTR-RA-MEMBER_VRM0000002", second},  // the second member's serial
        {"QTR-RA-MEMBER_VRM0000001|QTR-H1 DISK_S1", first},  // the first disk in list order
        {"QTR-H1 DISK_S1|QTR-RA-MEMBER_VRM0000001", first},
        {"QTR-H1 DISK_S", nullptr},  // pieces compare exactly
        {"QTR-H1 DISK_S1QTR-RA-MEMBER_VRM0000001", nullptr},
        {"qtr-h1 disk_s1", nullptr},
        {"QTR-H1 DISK_S1 ", nullptr},
        {"S1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(device.getDiskAtSerial(q(c.text)), c.disk);
    }
}

// The JBOD pairing over the lab's bus shapes: USB drives with the pass-through driver compare
// their USB devices, Thunderbolt drives (no driver) their PCI functions; a FireWire drive has
// neither a USB device nor a PCI function.
TEST(StorageDeviceLabTest, OnlyJbodDisksBehindTheSameAncestorAreTheSameDevice) {
    StorageLab lab({raidDrive("usb-a", "JBOD", disks(2)), raidDrive("usb-b", "JBOD", disks(1)),
                    raidDrive("tb-a", "JBOD", disks(2), "thunderbolt"), raidDrive("tb-b", "JBOD", disks(1), "thunderbolt"),
                    raidDrive("fw", "JBOD", disks(2), "firewire"), raidDrive("usb-nodriver", "JBOD", disks(2), "usb", false),
                    raidDrive("stripe", "RAID 0", disks(1)), raidDrive("mirror", "RAID 1", disks(1)),
                    plainDrive("plain", "P1")});
    const struct {
        const char* what;
        const char* first;    // drive of the device's disk (its disk 0)
        const char* other;    // drive of the disk asked about
        std::size_t otherDisk;
        bool same;
    } cases[] = {
        {"JBOD, same USB device", "usb-a", "usb-a", 1, true},
        {"JBOD, other USB device", "usb-a", "usb-b", 0, false},
        {"JBOD, no USB device (FireWire)", "usb-a", "fw", 0, false},
        {"JBOD without driver, same PCI function", "tb-a", "tb-a", 1, true},
        {"JBOD without driver, other PCI function", "tb-a", "tb-b", 0, false},
        {"RAID 0", "usb-a", "stripe", 0, false},
        {"RAID 1", "usb-a", "mirror", 0, false},
        {"no RAID", "usb-a", "plain", 0, false},
        // Neither disk has the ancestor compared: two disks of one enclosure are not joined.
        {"FireWire pair (driver, no USB device)", "fw", "fw", 1, false},
        {"USB pair without driver (no PCI function)", "usb-nodriver", "usb-nodriver", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StorageDevice device(lab.disk(c.first));
        const auto other = lab.disk(c.other, c.otherDisk);
        EXPECT_EQ(device.isSameDevice(*other), c.same);
    }
}

TEST(StorageDeviceLabTest, HealthIsTheLowestOfTheDisksAndZeroForAJbodHalfAlone) {
    StorageLab lab({plainDrive("warn", "W1", kWarningAta), raidDrive("mirror", "RAID 1", disks(1)),
                    raidDrive("pair", "JBOD", {LabDiskJson{}, LabDiskJson{.ata = kWarningAta}}),
                    raidDrive("pair-nodata", "JBOD", {LabDiskJson{}, LabDiskJson{.ata = kNoSmartAta}}),
                    raidDrive("half", "JBOD", disks(1)), raidDrive("three", "JBOD", disks(3)),
                    raidDrive("tb-pair", "JBOD", {LabDiskJson{.ata = kWarningAta}, LabDiskJson{}}, "thunderbolt"),
                    raidDrive("usb-nodriver", "JBOD", disks(2), "usb", false), raidDrive("fw", "JBOD", disks(1), "firewire")});

    const struct {
        const char* what;
        std::vector<std::pair<const char*, std::size_t>> disks;  // drive, disk
        std::int64_t value;
        int pauses;  // of 500 ms each
    } cases[] = {
        {"one ordinary disk", {{"warn", 0}}, 5, 0},
        {"RAID 1", {{"mirror", 0}}, 100, 0},
        {"the lowest of two", {{"pair", 0}, {"pair", 1}}, 5, 0},
        {"signed comparison", {{"pair-nodata", 0}, {"pair-nodata", 1}}, -1, 0},
        {"JBOD half with its partner (USB)", {{"pair", 0}}, 100, 0},
        {"JBOD half with its partner (PCI)", {{"tb-pair", 0}}, 5, 0},
        {"JBOD half alone", {{"half", 0}}, 0, 3},
        // Without the driver the PCI function is looked at, not the USB device holding both.
        {"JBOD half alone, PCI looked at", {{"usb-nodriver", 0}}, 0, 3},
        {"three whole media are not a pair", {{"three", 0}}, 0, 3},
        {"JBOD half without an ancestor", {{"fw", 0}}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StorageDevice device;
        for (const auto& [drive, disk] : c.disks) device.addDisk(lab.disk(drive, disk));
        const int before = lab.clock.sleepCount();
        const auto slept = lab.clock.slept();
        EXPECT_EQ(device.smartValue(), c.value);
        EXPECT_EQ(lab.clock.sleepCount() - before, c.pauses);
        EXPECT_EQ((lab.clock.slept() - slept).count(),
                  std::chrono::nanoseconds(c.pauses * StorageDevice::kRegistryPause).count());
    }
}

TEST(StorageDeviceLabTest, APartnerThatArrivesWhileTheDeviceWaitsIsFound) {
    StorageLab lab({raidDrive("half", "JBOD", {LabDiskJson{.ata = kWarningAta}})});
    const auto disk = lab.disk("half");
    ASSERT_EQ(disk->smartValue(), 5);
    StorageDevice device(disk);
    const auto enclosure = disk->getIOUSBDevice();
    ASSERT_TRUE(enclosure);

    for (std::size_t arrivesIn : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(arrivesIn);
        cardtest::PauseClock clock;
        platform::ScopedClock guard{clock};
        platform::DeviceEntry partner;
        clock.onPause = [&](std::size_t n) {
            if (n == arrivesIn) partner = lab.tree().attach(enclosure, member("sdy"));
        };
        // Found at the next look; a partner that comes after the third look is too late.
        EXPECT_EQ(device.smartValue(), arrivesIn < 3 ? 5 : 0);
        EXPECT_EQ(clock.pauses(500ms), arrivesIn);
        lab.tree().detach(partner);
    }
}

} // namespace

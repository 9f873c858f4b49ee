#if 0  // moves to the concrete storage disk next

// The storage drive object: its disks and their order, the identity built from the serial
// numbers, the JBOD pairing on the device tree, the drive's health value with the partner
// looked for on a manual clock, and the disk's back reference that never owns the device.
#include "model/StorageDevice.h"

#include "model/support/CardObjectSupport.h"
#include "model/support/StorageDiskDouble.h"

#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using storagetest::DiskDouble;
using storagetest::VolumeDouble;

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
    platform::DeviceEntry pciFunction(std::vector<platform::EntrySpec> below) {
        return tree().attach({}, spec("pci1b21,1166", {"IOPCIDevice", "IOService"}, {{"IOPCITunnelled", true}},
                                      std::move(below)));
    }
    platform::DeviceEntry firstChild(const platform::DeviceEntry& e) {
        std::vector<platform::DeviceEntry> children;
        tree().children(e, children);
        return children.empty() ? platform::DeviceEntry() : children.front();
    }

    platform::sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
};

// ---- an empty device, getters of the first disk ------------------------------------------

TEST(StorageDeviceTest, AnEmptyDeviceAnswersNullTextsAndNoHealth) {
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
    EXPECT_FALSE(device.isSameDevice(*storagetest::disk(q("S1"))));
}

TEST(StorageDeviceTest, TextsAndKindComeFromTheFirstDisk) {
    auto raid = storagetest::disk(q("R"), q("A"));
    raid->series = q("ST0-2");
    raid->model = q("QTR-RA 8TB");
    raid->mode = q("RAID 1");
    raid->type = 2;
    auto plain = storagetest::disk(q("P"), q("B"));
    plain->series = q("ST0-1");
    plain->model = q("QTR-S 1TB");

    StorageDevice device(plain);
    device.addDisk(raid);  // sorts first
    EXPECT_EQ(device.seriesName(), q("ST0-2"));
    EXPECT_EQ(device.modelNameQTR(), q("QTR-RA 8TB"));
    EXPECT_EQ(device.raidMode(), q("RAID 1"));
    EXPECT_TRUE(device.isVandrel());
    EXPECT_FALSE(StorageDevice(storagetest::disk(q("O"))).isVandrel());
}

// ---- identity ----------------------------------------------------------------------------

TEST(StorageDeviceTest, SerialListHoldsEachDisksSerialThenItsSecond) {
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> disks;  // serial, serial2 (null: none)
        const char* joined;
    } cases[] = {
        {"one disk", {{"M_S1", nullptr}}, "M_S1"},
        {"two disks", {{"M_S1", nullptr}, {"M_S2", nullptr}}, "M_S1|M_S2"},
        {"a two-member drive", {{"M_S1", "M_S2"}}, "M_S1|M_S2"},
        {"a two-member drive and a disk", {{"M_S1", "M_S2"}, {"M_S3", nullptr}}, "M_S1|M_S2|M_S3"},
        {"an unreadable first member", {{"", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StorageDevice device;
        QStringList expected;
        for (const auto& [serial, serial2] : c.disks) {
            auto d = storagetest::disk(q(serial));
            if (serial2) d->serial2 = q(serial2);
            device.addDisk(d);
            expected << q(serial);
            if (serial2) expected << q(serial2);
        }
        EXPECT_EQ(device.serialNumberArray(), expected);
        EXPECT_EQ(device.serialNumbers(), q(c.joined));
    }
}

TEST(StorageDeviceTest, DiskAtSerialMatchesOneWholePieceOfTheText) {
    auto first = storagetest::disk(q("M_S1"), q("A"));
    auto second = storagetest::disk(q("M_S2"), q("B"));
    second->serial2 = q("M_S3");
    StorageDevice device(first);
    device.addDisk(second);

    const struct {
        const char* text;
        std::shared_ptr<DiskDouble> disk;
    } cases[] = {
        {"M_S2", second},
        {"X|M_S2", second},
        {"M_S2|", second},
        {"M_S3", second},         // the second member's serial
        {"M_S2|M_S1", first},     // the first disk in list order
        {"M_S1|M_S2", first},
        {"M_S", nullptr},          // pieces compare exactly
        {"M_S1M_S2", nullptr},
        {"m_s1", nullptr},
        {"M_S1 ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(device.getDiskAtSerial(q(c.text)), c.disk);
    }
}

// ---- disk order --------------------------------------------------------------------------

TEST(StorageDeviceTest, DisksAreKeptSortedByFirstVolumeName) {
    const struct {
        const char* first;   // the disk the device is made with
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
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second);
        auto present = storagetest::disk(q("P"), q(c.first));
        auto added = storagetest::disk(q("N"), q(c.second));
        StorageDevice device(present);
        device.addDisk(added);
        ASSERT_EQ(device.disks().size(), 2u);
        EXPECT_EQ(device.disk1(), c.addedFirst ? added : present);
        EXPECT_EQ(device.disk2(), c.addedFirst ? present : added);
        EXPECT_EQ(device.serialNumbers(), q(c.addedFirst ? "N|P" : "P|N"));
    }
}

// ---- volumes and refresh -----------------------------------------------------------------

TEST(StorageDeviceTest, VolumeListFollowsEachDiskAndVolumesAreFoundByObject) {
    auto v1 = std::make_shared<VolumeDouble>(q("A"));
    auto v2 = std::make_shared<VolumeDouble>(q("B"));
    auto v3 = std::make_shared<VolumeDouble>(q("C"));
    auto first = storagetest::disk(q("S1"), q("A"));
    first->volumes = {v1, v2};
    auto second = storagetest::disk(q("S2"), q("C"));
    second->volumes = {v3};
    StorageDevice device(second);
    device.addDisk(first);

    const auto list = device.getDiskVolumeList();
    const std::vector<StorageDevice::DiskOrVolume> expected{
        std::shared_ptr<StorageDisk>(first), std::shared_ptr<StorageVolume>(v1), std::shared_ptr<StorageVolume>(v2),
        std::shared_ptr<StorageDisk>(second), std::shared_ptr<StorageVolume>(v3)};
    EXPECT_EQ(list, expected);

    EXPECT_EQ(device.getDiskOf(v2.get()), first);
    EXPECT_EQ(device.getDiskOf(v3.get()), second);
    const VolumeDouble sameName(q("C"));  // another object with the same name
    EXPECT_EQ(device.getDiskOf(&sameName), nullptr);
    EXPECT_EQ(device.getDiskOf(nullptr), nullptr);

    device.Refresh();
    EXPECT_EQ(first->refreshes, 1);
    EXPECT_EQ(second->refreshes, 1);
}

// ---- the back reference ------------------------------------------------------------------

TEST(StorageDeviceTest, TheDisksBackReferenceNeverOwnsOrOutlivesTheDevice) {
    auto disk = storagetest::disk(q("S1"), q("A"));
    auto other = storagetest::disk(q("S2"), q("B"));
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

TEST(StorageDeviceTest, ADeviceLettingADiskGoLeavesItsOtherDeviceAlone) {
    auto disk = storagetest::disk(q("S1"), q("A"));
    auto kept = storagetest::disk(q("S2"), q("B"));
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

        auto dropped = storagetest::disk(q("S3"));
        StorageDevice holder(dropped);
        holder.setDisks({});
        EXPECT_EQ(dropped->device(), nullptr);
    }
    EXPECT_EQ(disk->device(), later.get());
    EXPECT_EQ(kept->device(), nullptr);
    later.reset();
    EXPECT_EQ(disk->device(), nullptr);
}

TEST(StorageDeviceTest, ANullDiskIsRefused) {
    EXPECT_THROW(StorageDevice(std::shared_ptr<StorageDisk>()), std::invalid_argument);
    StorageDevice device(storagetest::disk(q("S1")));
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

TEST_F(StorageTreeTest, OnlyJbodDisksBehindTheSameAncestorAreTheSameDevice) {
    const auto usbA = usbEnclosure({member("sdb")});
    const auto usbB = usbEnclosure({member("sdc")});
    const auto pciA = pciFunction({});
    const auto pciB = pciFunction({});
    const auto driver = firstChild(firstChild(usbA));

    auto first = storagetest::disk(q("S1"), q("A"));
    first->mode = q("JBOD");
    first->smartDriver = driver;
    first->usbDevice = usbA;
    first->pciDevice = pciA;
    StorageDevice device(first);

    const struct {
        const char* what;
        const char* mode;
        bool smartDriver;  // the given disk has a pass-through driver: USB ancestors compare
        platform::DeviceEntry usb, pci;
        bool same;
    } cases[] = {
        {"JBOD, same USB device", "JBOD", true, usbA, pciB, true},
        {"JBOD, other USB device", "JBOD", true, usbB, pciA, false},
        {"JBOD, no USB device", "JBOD", true, {}, pciA, false},
        {"JBOD without driver, same PCI function", "JBOD", false, usbB, pciA, true},
        {"JBOD without driver, other PCI function", "JBOD", false, usbA, pciB, false},
        {"RAID 0", "RAID 0", true, usbA, pciA, false},
        {"RAID 1", "RAID 1", true, usbA, pciA, false},
        {"no RAID", "-", true, usbA, pciA, false},
        {"no mode", "", true, usbA, pciA, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiskDouble other;
        other.mode = q(c.mode);
        if (c.smartDriver) other.smartDriver = driver;
        other.usbDevice = c.usb;
        other.pciDevice = c.pci;
        EXPECT_EQ(device.isSameDevice(other), c.same);
    }

    // Neither disk has the ancestor: two unrelated disks are not joined.
    for (bool withDriver : {true, false}) {
        SCOPED_TRACE(withDriver);
        auto lone = storagetest::disk(q("S8"));
        lone->mode = q("JBOD");
        DiskDouble orphan;
        orphan.mode = q("JBOD");
        if (withDriver) lone->smartDriver = orphan.smartDriver = driver;
        EXPECT_FALSE(StorageDevice(lone).isSameDevice(orphan));
    }
}

TEST_F(StorageTreeTest, HealthIsTheLowestOfTheDisksAndZeroForAJbodHalfAlone) {
    const auto pair = usbEnclosure({member("sdb"), member("sdc")});
    const auto half = usbEnclosure({member("sdd")});
    const auto three = usbEnclosure({member("sde"), member("sdf"), member("sdg")});
    const auto pciPair = pciFunction({member("sdh"), member("sdi")});
    const auto driver = firstChild(firstChild(pair));

    const struct {
        const char* what;
        std::vector<std::pair<const char*, std::int64_t>> disks;  // RAID mode, SMART value
        bool smartDriver;
        platform::DeviceEntry usb, pci;
        std::int64_t value;
        int pauses;  // of 500 ms each
    } cases[] = {
        {"one ordinary disk", {{"-", 5}}, true, half, {}, 5, 0},
        {"RAID 1", {{"RAID 1", 100}}, true, half, {}, 100, 0},
        {"the lowest of two", {{"JBOD", 100}, {"JBOD", 5}}, true, half, {}, 5, 0},
        {"signed comparison", {{"JBOD", 100}, {"JBOD", -1}}, true, half, {}, -1, 0},
        {"JBOD half with its partner (USB)", {{"JBOD", 100}}, true, pair, pciPair, 100, 0},
        {"JBOD half with its partner (PCI)", {{"JBOD", 5}}, false, half, pciPair, 5, 0},
        {"JBOD half alone", {{"JBOD", 100}}, true, half, pciPair, 0, 3},
        {"JBOD half alone, PCI looked at", {{"JBOD", 100}}, false, pair, half, 0, 3},
        {"three whole media are not a pair", {{"JBOD", 100}}, true, three, {}, 0, 3},
        {"JBOD half without an ancestor", {{"JBOD", 100}}, true, {}, {}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ManualClock clock;
        platform::ScopedClock guard{clock};
        StorageDevice device;
        for (const auto& [mode, value] : c.disks) {
            auto d = storagetest::disk(q("S"));
            d->mode = q(mode);
            d->smart = value;
            if (c.smartDriver) d->smartDriver = driver;
            d->usbDevice = c.usb;
            d->pciDevice = c.pci;
            device.addDisk(d);
        }
        EXPECT_EQ(device.smartValue(), c.value);
        EXPECT_EQ(clock.sleepCount(), c.pauses);
        EXPECT_EQ(clock.slept().count(), std::chrono::nanoseconds(c.pauses * StorageDevice::kRegistryPause).count());
    }
}

TEST_F(StorageTreeTest, APartnerThatArrivesWhileTheDeviceWaitsIsFound) {
    const auto enclosure = usbEnclosure({member("sdb")});
    auto d = storagetest::disk(q("S1"), q("A"));
    d->mode = q("JBOD");
    d->smart = 5;
    d->smartDriver = firstChild(firstChild(enclosure));
    d->usbDevice = enclosure;
    StorageDevice device(d);

    for (std::size_t arrivesIn : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(arrivesIn);
        cardtest::PauseClock clock;
        platform::ScopedClock guard{clock};
        platform::DeviceEntry partner;
        clock.onPause = [&](std::size_t n) {
            if (n == arrivesIn) partner = tree().attach(enclosure, member("sdc"));
        };
        // Found at the next look; a partner that comes after the third look is too late.
        EXPECT_EQ(device.smartValue(), arrivesIn < 3 ? 5 : 0);
        EXPECT_EQ(clock.pauses(500ms), arrivesIn);
        tree().detach(partner);
    }
}

} // namespace
#endif

// The storage drive object over real storage disks: its disks and their order, the identity
// built from the serial numbers, the JBOD pairing on the device tree, the drive's health value
// with the partner looked for on a manual clock, and the disk's back reference that never owns
// the device.
#include "model/StorageDevice.h"

#include "model/support/CardObjectSupport.h"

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

} // namespace

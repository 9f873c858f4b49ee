// The storage disk on the lab's drives, one row per transport: identity, serials, model name,
// RAID mode, health value and the commands the drive received; then the model-name bounds,
// the failures with their values and log lines, and the queries of a bare disk.
#include "model/support/StorageDiskLabSupport.h"  // first: see CardLabSupport.h

#include "model/base/Strings.h"

#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace {

using disklab::DiskLab;
using disklab::DriveJson;
using disklab::logged;
using Cdb = std::vector<std::uint8_t>;

// The commands as the drive's bridge takes them (IDENTIFY DEVICE, SMART READ DATA, SMART READ
// THRESHOLDS, each reading one sector).
const Cdb kUsbIdentify = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00};
const Cdb kUsbData = {0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
const Cdb kUsbThresholds = {0xA1, 0x08, 0x0E, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
const Cdb kBridgeIdentify = {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xEC};
const Cdb kBridgeData = {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0};
const Cdb kBridgeThresholds = {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0};

struct TransportRow {
    const char* name;
    DriveJson drive;
    std::string node;
    std::string bus;
    // Expected.
    int connectType;
    int storageType;
    const char* vendorID;
    const char* serialNumber;
    const char* serialNumber2;  // nullptr: a null text
    const char* firmware;
    const char* modelName;
    const char* modelNameQTR;   // nullptr: a null text
    const char* raidMode;
    const char* seriesKey;      // localisation key, or nullptr: the text ""
    std::int64_t smartValue;
    std::vector<Cdb> cdbs;      // 0x85 (the AHCI service's form): only its opcode is compared
};

DriveJson drive(const char* product, const char* bus, bool passThrough = true) {
    DriveJson d;
    d.product = product;
    d.bus = bus;
    d.passThrough = passThrough;
    d.sizeBytes = "1000000000000";
    return d;
}

DriveJson raidDrive(const char* mode, int disks, const char* size) {
    DriveJson d = drive("QTR-RA", "usb");
    d.disks = disks;
    d.serials = {"R1", "R2"};
    d.sizeBytes = size;
    d.driveExtra = std::string(R"(, "raid": { "mode": ")") + mode + "\" }";
    return d;
}

DriveJson foreign() {
    DriveJson d = drive("X-1", "usb", false);
    d.vendor = "Other";
    return d;
}

const TransportRow kRows[] = {
    {"Usb", drive("QTR-H1", "usb"), "sdb", "usb", 0, 1, "Tavo", "QTR-H1 DISK_SN0001", nullptr, "R1.5", "QTR-H1 DISK",
     "QTR-H1 2TB", "-", "ST0-1", 100, {kUsbIdentify, kUsbData, kUsbThresholds}},
    {"FireWire", drive("QTR-F1", "firewire"), "sdb", "firewire", 1, 1, "Tavo", "QTR-F1 DISK_SN0001", nullptr, "R1.5",
     "QTR-F1 DISK", "QTR-F1 1TB", "-", "ST0-1", 100, {kBridgeIdentify, kBridgeData, kBridgeThresholds}},
    // The AHCI disk: identity from the AHCI entry's characteristics (the whole revision text),
    // SMART through the system's ATA service (ATA PASS-THROUGH(16)).
    {"Thunderbolt", drive("QTR-TB", "thunderbolt", false), "sdb", "thunderbolt", 2, 1, "Tavo", "QTR-TB DISK_SN0001",
     nullptr, "R1.50", "QTR-TB DISK", "QTR-TB 2TB", "-", "ST0-1", 100, {{0x85}, {0x85}}},
    // The RAID drive in a striped or mirrored mode: members through the enclosure's channel;
    // the mirrored drive counts both members' size.
    {"Raid0", raidDrive("RAID 0", 1, "2500000000000"), "sdb", "usb", 0, 2, "Tavo", "QTR-RA-MEMBER_VRM0000001",
     "QTR-RA-MEMBER_VRM0000002", "VR01", "QTR-RA-MEMBER", "QTR-RA 4TB", "RAID 0", "ST0-2", 100, {}},
    {"Raid1", raidDrive("RAID 1", 1, "2500000000000"), "sdb", "usb", 0, 2, "Tavo", "QTR-RA-MEMBER_VRM0000001",
     "QTR-RA-MEMBER_VRM0000002", "VR01", "QTR-RA-MEMBER", "QTR-RA 8TB", "RAID 1", "ST0-2", 100, {}},
    // A JBOD disk is read as a disk of its own through the pass-through driver.
    {"Jbod", raidDrive("JBOD", 2, "2500000000000"), "sdc", "usb", 0, 2, "Tavo", "QTR-RA DISK_R2", nullptr, "R1.5",
     "QTR-RA DISK", "QTR-RA 8TB", "JBOD", "ST0-2", 100, {kUsbIdentify, kUsbData, kUsbThresholds}},
    // Another maker's disk: no driver above it, nothing read, so the watcher does not keep it.
    {"Foreign", foreign(), "sdb", "usb", 0, 1, "Other", "", nullptr, "", "", nullptr, "-", "ST0-1", -1, {}},
};

void PrintTo(const TransportRow& r, std::ostream* os) { *os << r.name; }

class StorageDiskTransportTest : public testing::TestWithParam<TransportRow> {};

TEST_P(StorageDiskTransportTest, IdentityHealthAndCommands) {
    const TransportRow& r = GetParam();
    const DriveJson& d = r.drive;
    DiskLab lab({d});
    const auto disk = lab.setUp(r.node, r.bus, QStringLiteral("Tavo"), QString::fromStdString(d.product));
    ASSERT_NE(disk, nullptr);

    EXPECT_EQ(disk->deviceConnectType(), r.connectType);
    EXPECT_EQ(disk->storageType(), r.storageType);
    EXPECT_EQ(disk->devicePath(), QString::fromStdString("/dev/" + r.node));
    EXPECT_EQ(disk->BSDName(), QString::fromStdString(r.node));
    EXPECT_EQ(disk->vendorID(), QLatin1String(r.vendorID));
    EXPECT_EQ(disk->productID(), QString::fromStdString(d.product));
    EXPECT_EQ(disk->getDisplayName(), QStringLiteral("%1 %2 Media").arg(QLatin1String(r.vendorID),
                                                                          QString::fromStdString(d.product)));
    EXPECT_EQ(disk->serialNumber(), QLatin1String(r.serialNumber));
    if (r.serialNumber2) EXPECT_EQ(disk->serialNumber2(), QLatin1String(r.serialNumber2));
    else EXPECT_TRUE(disk->serialNumber2().isNull()) << disk->serialNumber2().toStdString();
    EXPECT_EQ(disk->firmwareName(), QLatin1String(r.firmware));
    EXPECT_EQ(disk->modelName(), QLatin1String(r.modelName));
    if (r.modelNameQTR) EXPECT_EQ(disk->modelNameQTR(), QLatin1String(r.modelNameQTR));
    else EXPECT_TRUE(disk->modelNameQTR().isNull()) << disk->modelNameQTR().toStdString();
    EXPECT_EQ(disk->raidMode(), QLatin1String(r.raidMode));
    EXPECT_EQ(disk->seriesName(), Strings::localized(QLatin1String(r.seriesKey)));
    EXPECT_EQ(disk->smartValue(), r.smartValue);
    // Without volumes: no file system, no free size.
    EXPECT_TRUE(disk->volumeList().empty());
    EXPECT_EQ(disk->FileSystem(), QStringLiteral("-"));
    EXPECT_EQ(disk->GetFreeSize(), QStringLiteral("-"));
    EXPECT_EQ(disk->firstVolumeName(), QString(QLatin1String("")));

    auto sent = lab.cdbs(r.node);
    if (!r.cdbs.empty() && r.cdbs.front().size() == 1)
        for (auto& c : sent) c.resize(std::min<std::size_t>(c.size(), 1));
    EXPECT_EQ(sent, r.cdbs);

    // A refresh reads the health again, the same way.
    lab.clearLog(r.node);
    disk->Refresh();
    EXPECT_EQ(disk->smartValue(), r.smartValue);
    std::vector<Cdb> health;
    for (const Cdb& c : r.cdbs)
        if (c != kUsbIdentify && c != kBridgeIdentify) health.push_back(c);
    sent = lab.cdbs(r.node);
    if (!health.empty() && health.front().size() == 1)
        for (auto& c : sent) c.resize(std::min<std::size_t>(c.size(), 1));
    EXPECT_EQ(sent, health);
}

INSTANTIATE_TEST_SUITE_P(Transports, StorageDiskTransportTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<TransportRow>& i) { return std::string(i.param.name); });

// The product's model name: the first size class at least the disk's size; past the last
// "Unknown"; a product the table does not list has none. Disks grow by whole sectors, so the
// byte past a bound is tested with a table whose bound is one byte below the disk's size.
TEST(StorageDiskModelNameTest, SizeClassBounds) {
    struct Case {
        const char* product;
        const char* size;
        const char* expected;  // nullptr: a null text
    };
    const Case cases[] = {
        {"QTR-H1", "2000000000000", "QTR-H1 2TB"},
        {"QTR-H1", "2000000000512", "QTR-H1 4TB"},
        {"QTR-H1", "4000000000000", "QTR-H1 4TB"},
        {"QTR-H1", "4000000000512", "Unknown"},
        {"QTR-Z9", "2000000000000", nullptr},
        {"QTR-Y1", "2000000000000", "B"},  // the table below: A up to 1,999,999,999,999 bytes
        {"QTR-Y0", "2000000000000", "Unknown"},  // listed without size classes
    };
    std::vector<DriveJson> drives;
    char node = 'b';
    for (const Case& c : cases) {
        DriveJson d = drive(c.product, "usb");
        d.id = std::string("d") + node;
        d.sizeBytes = c.size;
        d.firstNode = node++;
        drives.push_back(d);
    }
    DiskLab lab(drives);
    node = 'b';
    for (const Case& c : cases) {
        const std::string n(1, node++);
        const auto disk = lab.setUp("sd" + n, "usb");
        platformtest::TempDir own;
        if (std::string(c.product).rfind("QTR-Y", 0) == 0) {
            std::ofstream(own.file("QTRmodelName.plist"))
                << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                   R"(<key>QTR-Y1</key><array><dict><key>maxByteSize</key><integer>1999999999999</integer>)"
                   R"(<key>modelName</key><string>A</string></dict><dict><key>maxByteSize</key>)"
                   R"(<real>2000000000000</real><key>modelName</key><string>B</string></dict></array>)"
                   R"(<key>QTR-Y0</key><array/></dict></plist>)";
            Resources::setDirectory(QString::fromStdString(own.path()));
        }
        ASSERT_NE(disk, nullptr) << n;
        if (c.expected) EXPECT_EQ(disk->modelNameQTR(), QLatin1String(c.expected)) << c.size;
        else EXPECT_TRUE(disk->modelNameQTR().isNull()) << c.product;
        Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    }
}

// Each failure leaves its field empty, gives its value and logs its line.
TEST(StorageDiskFailureTest, ReadsThatFailLeaveFieldsEmptyAndAreLogged) {
    struct Case {
        const char* name;
        DriveJson drive;
        const char* bus;
        const char* serialNumber;
        std::int64_t smartValue;
        const char* logPrefix;  // nullptr: none of the disk's failure lines
    };
    DriveJson identifyTimesOut = drive("QTR-H1", "usb");
    identifyTimesOut.diskExtra = R"(, "ataFaults": { "timeout": true, "command": "identify" })";
    DriveJson dataTimesOut = drive("QTR-H1", "usb");
    dataTimesOut.diskExtra = R"(, "ataFaults": { "timeout": true, "command": "smartData" })";
    DriveJson thresholdsTimeOut = drive("QTR-F1", "firewire");
    thresholdsTimeOut.diskExtra = R"(, "ataFaults": { "timeout": true, "command": "thresholds" })";
    // CHECK CONDITION without data: the command counts as done, its sector reads as zeros.
    DriveJson noData = drive("QTR-H1", "usb");
    noData.diskExtra = R"(, "ataFaults": { "checkCondition": true, "command": "smartData" })";
    // The same for IDENTIFY: a zeroed sector names no model and no serial, so the disk is not
    // one the watcher keeps (never a drive listed under NUL characters).
    DriveJson noIdentity = drive("QTR-H1", "usb");
    noIdentity.diskExtra = R"(, "ataFaults": { "checkCondition": true, "command": "identify" })";
    // Another maker's disk below the driver's entry: the driver does not serve it.
    DriveJson notServed = foreign();
    notServed.passThrough = true;
    DriveJson notCapable = drive("QTR-TB", "thunderbolt", false);
    notCapable.driveExtra = R"(, "smartCapable": false)";
    DriveJson capabilityUnknown = drive("QTR-TB", "thunderbolt", false);
    capabilityUnknown.driveExtra = R"(, "smartCapable": "absent")";
    DriveJson ahciTimesOut = drive("QTR-TB", "thunderbolt", false);
    ahciTimesOut.diskExtra = R"(, "ataFaults": { "timeout": true, "command": "smartData" })";

    const Case cases[] = {
        // Without a model text the health is not read either.
        {"identify times out", identifyTimesOut, "usb", "", -1,
         "IOConnectCallStructMethod(READ SMART Command) error = 0x"},
        {"data times out", dataTimesOut, "usb", "QTR-H1 DISK_SN0001", -1,
         "IOConnectCallStructMethod(READ SMART Command) error = 0x"},
        {"thresholds time out", thresholdsTimeOut, "firewire", "QTR-F1 DISK_SN0001", -1,
         "IOConnectCallStructMethod(READ SMART Command) error = 0x"},
        {"no data", noData, "usb", "QTR-H1 DISK_SN0001", -1, nullptr},
        {"no identity", noIdentity, "usb", "", -1, nullptr},
        {"not served", notServed, "usb", "", -1, "IOServiceOpen() error = 0x000002c0\n"},
        {"not capable", notCapable, "thunderbolt", "QTR-TB DISK_SN0001", -1, "SMART is not capable."},
        {"capability unknown", capabilityUnknown, "thunderbolt", "QTR-TB DISK_SN0001", -1, nullptr},
        {"AHCI read times out", ahciTimesOut, "thunderbolt", "QTR-TB DISK_SN0001", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskLab lab({c.drive});
        const auto disk = lab.setUp("sdb", c.bus, QStringLiteral("Tavo"), QString::fromStdString(c.drive.product));
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->serialNumber(), QLatin1String(c.serialNumber));
        EXPECT_EQ(disk->smartValue(), c.smartValue);
        if (c.logPrefix) {
            EXPECT_TRUE(logged(lab.log.lines, QLatin1String(c.logPrefix))) << lab.log.lines.join(QLatin1Char('|')).toStdString();
        } else {
            for (const char* line : {"IOServiceOpen()", "IOConnectCallStructMethod", "SMART is not capable."})
                EXPECT_FALSE(logged(lab.log.lines, QLatin1String(line))) << line;
        }
    }
}

// The second member of the RAID drive with an unreadable serial: still two entries, so the
// drive reads; its second serial is not offered and its raw values are the first member's.
TEST(StorageDiskRaidTest, AnUnreadableMemberSerialLeavesOneSerial) {
    DriveJson d = raidDrive("RAID 1", 1, "16777216");
    d.driveExtra = R"(, "raid": { "mode": "RAID 1", "members": [ { "model": "M0", "serial": "AAAA000001",
        "firmware": "F0" }, { "model": "M1", "serial": "BBBB00000\u007f", "firmware": "F1" } ] })";
    DiskLab lab({d});
    const auto disk = lab.setUp("sdb", "usb");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->serialNumber(), QStringLiteral("M0_AAAA000001"));
    EXPECT_EQ(disk->secondSerialIndex(), -1);
    EXPECT_TRUE(disk->serialNumber2().isNull());
    EXPECT_TRUE(disk->smartRawValues2().isEmpty());
    EXPECT_EQ(disk->raidMode(), QStringLiteral("RAID 1"));
}

// A bare disk: the queries' empty answers, the storage type set by the product, the serial
// indexes over the member list.
TEST(StorageDiskQueryTest, ProductTypeAndEmptyAnswers) {
    DiskLab lab({drive("QTR-H1", "usb")});
    StorageDisk disk(lab.media("sdb"));
    EXPECT_EQ(disk.storageType(), 0);
    EXPECT_EQ(disk.seriesName(), QString(QLatin1String("")));
    EXPECT_EQ(disk.serialNumber(), QString(QLatin1String("")));
    EXPECT_EQ(disk.firstSerialIndex(), -1);
    EXPECT_EQ(disk.secondSerialIndex(), -1);
    EXPECT_TRUE(disk.smartRawValues().isEmpty());
    EXPECT_EQ(disk.raidMode(), QStringLiteral("-"));
    EXPECT_TRUE(disk.modelNameQTR().isNull());  // no device path yet
    for (const QString& text : {disk.devicePath(), disk.vendorID(), disk.productID(), disk.firmwareName()})
        EXPECT_TRUE(text.isEmpty() && !text.isNull());
    EXPECT_TRUE(disk.userClient());
    EXPECT_FALSE(disk.thunderboltClient());
    EXPECT_TRUE(disk.getIOUSBDevice());
    EXPECT_FALSE(disk.getIOPCIDevice());

    disk.setProductID(QStringLiteral("QTR-RA"));
    EXPECT_EQ(disk.storageType(), 2);
    EXPECT_EQ(disk.seriesName(), Strings::localized(QStringLiteral("ST0-2")));
    EXPECT_NE(disk.seriesName(), QStringLiteral("ST0-2"));  // the strings table has a text
    disk.setProductID(QStringLiteral("QTR-RA2"));
    EXPECT_EQ(disk.storageType(), 1);
    EXPECT_EQ(disk.seriesName(), Strings::localized(QStringLiteral("ST0-1")));
    EXPECT_FALSE(disk.IsSSD());
    disk.setProductID(QStringLiteral("QTR-S512"));
    EXPECT_TRUE(disk.IsSSD());

    EXPECT_FALSE(StorageDisk::initWithService({}));
    EXPECT_FALSE(StorageDisk::findDeviceWithUpTree(lab.media("sdb"), "no such entry"));
    EXPECT_EQ(StorageDisk::findDeviceWithUpTree(lab.media("sdb"), "com_tavo_memory_apps_GLDSMARTDriver"), disk.userClient());
}

} // namespace

namespace {

// The drive's disk image (64 MiB) with an MBR of FAT partitions, one per label, 24 MiB each
// from 1 MiB, made by sfdisk and mkfs.fat.
std::function<void(const std::string&)> partitioned(std::vector<std::string> labels) {
    return [labels](const std::string& folder) {
        std::filesystem::create_directories(folder + "/media");
        const std::string image = folder + "/media/d1-0.img";
        std::string script = "label: dos\n";
        for (std::size_t k = 0; k < labels.size(); ++k)
            script += "start=" + std::to_string(2048 + 49152 * k) + ", size=49152, type=c\n";
        const std::string quoted = testsupport::shellQuote(image);
        ASSERT_EQ(testsupport::runShell("truncate -s 64M " + quoted + " && printf '" + script + "' | sfdisk -q " + quoted).status, 0);
        for (std::size_t k = 0; k < labels.size(); ++k)
            ASSERT_EQ(testsupport::runShell("mkfs.fat -F 16 -n " + labels[k] + " --offset " +
                                            std::to_string(2048 + 49152 * k) + " " + quoted + " 24576 >/dev/null 2>&1")
                          .status,
                      0);
    };
}

DriveJson imaged() {
    DriveJson d = drive("QTR-H1", "usb");
    d.sizeBytes = "67108864";
    return d;
}

// The volume scan: named, mounted partitions are listed (the others set the unknown-volume
// flag); a disk of one volume shows that volume's file system, mount path and free size, a
// disk of two shows none.
TEST(StorageDiskVolumeTest, VolumesFileSystemAndFreeSize) {
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        std::vector<bool> mounted;
        std::size_t listed;
        bool unknown;
        bool oneVolume;
        const char* firstName;
    };
    const Case cases[] = {
        {"one mounted", {"ALPHA"}, {true}, 1, false, true, "ALPHA"},
        {"two mounted", {"BETA", "ALPHA"}, {true, true}, 2, false, false, "ALPHA"},
        {"second not mounted", {"ALPHA", "BETA"}, {true, false}, 1, true, true, "ALPHA"},
        // The one listed volume is the second partition: its file system and mount are shown,
        // not those of the unmounted partition before it.
        {"first not mounted", {"ALPHA", "BETA"}, {false, true}, 1, true, true, "BETA"},
        {"none mounted", {"ALPHA"}, {false}, 0, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskLab lab({imaged()}, partitioned(c.labels));
        // The machine mounted the external drive's volumes as it came, as a desktop does; the
        // case's own mounts take their place.
        if (const auto mounted = lab.machine().topology().mounts())
            for (const auto& m : *mounted)
                if (m.device.rfind("/dev/sdb", 0) == 0) lab.machine().removeMount(m.mountPoint);
        std::vector<std::string> points;
        for (std::size_t k = 0; k < c.labels.size(); ++k) {
            if (!c.mounted[k]) continue;
            const std::string point = lab.lab->folder() + "/mnt-" + std::to_string(k);
            std::filesystem::create_directories(point);
            lab.machine().addMount({"/dev/sdb" + std::to_string(k + 1), point, "vfat", "", false});
            points.push_back(point);
        }
        const auto disk = lab.setUp("sdb", "usb");
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->volumeList().size(), c.listed);
        for (const auto& v : disk->volumeList()) {
            EXPECT_EQ(v->diskDevicePath(), QStringLiteral("/dev/sdb"));
            EXPECT_TRUE(v->devicePath().startsWith(QStringLiteral("/dev/sdb")));
        }
        EXPECT_EQ(disk->HasUnkownVolume(), c.unknown);
        EXPECT_EQ(disk->firstVolumeName(), QLatin1String(c.firstName));
        if (c.oneVolume) {
            EXPECT_EQ(disk->FileSystem(), QStringLiteral("msdos"));
            EXPECT_EQ(disk->mountPath(), QString::fromStdString(points.front()));
            EXPECT_GT(disk->freeBytes(), 0U);
            EXPECT_FALSE(logged(lab.log.lines, QStringLiteral("wait for mount")));
            EXPECT_TRUE(disk->GetFreeSize().endsWith(QStringLiteral(" GB")) ||
                        disk->GetFreeSize().endsWith(QStringLiteral(" TB")));
        } else {
            EXPECT_EQ(disk->FileSystem(), QStringLiteral("-"));
            EXPECT_EQ(disk->freeBytes(), 0U);
            EXPECT_EQ(disk->GetFreeSize(), QStringLiteral("-"));
        }
    }
}

} // namespace

namespace {

// The disk's node name is waited for within its bound: on the manual clock the whole bound
// passes at once and the answer is null; on the system clock a name set meanwhile wakes the
// wait well before the bound.
TEST(StorageDiskWaitTest, TheNodeNameWaitEndsAtItsBoundOrWhenTheNameComes) {
    DiskLab lab({drive("QTR-H1", "usb")});
    platform::DeviceTree& tree = lab.machine().deviceTree();
    const platform::DeviceEntry bare =
        tree.attach({}, platform::EntrySpec{"Unnamed Media", "", {"IOMedia"}, {{"Whole", true}}, {}});
    StorageDisk disk(bare);
    const auto slept = lab.clock.slept();
    EXPECT_TRUE(disk.BSDName().isNull());
    EXPECT_EQ(lab.clock.slept() - slept, std::chrono::seconds(1));

    platform::SystemClock system;
    platform::ScopedClock onSystem(system);
    const auto start = std::chrono::steady_clock::now();
    std::thread naming([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tree.setProperty(bare, "BSD Name", "sdz");
    });
    EXPECT_EQ(disk.BSDName(), QStringLiteral("sdz"));
    naming.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

} // namespace

// The lab's storage drives answering ATA commands: the forms each bus takes, the sectors from
// the lab's texts and tables, the fault knobs, the AHCI entry's properties, refusals of bad
// lab values, and the AHCI SMART service reading through the device nodes.
#include "platform/AtaCommands.h"
#include "platform/AtaSmart.h"
#include "platform/Records.h"
#include "platform/UserClients.h"
#include "platform/sim/Lab.h"
#include "platform/support/SimScsiSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <numeric>

using namespace platformtest;
namespace ata = platform::ata;
using platform::sim::Lab;

namespace {

using Bytes = std::vector<std::uint8_t>;

using Reply = ScsiReply;

// Takes the 12-byte and the 16-byte commands alike, since the command's type is a template
// parameter. The transfer length is fixed at 512, one ATA sector, so a reply with fewer bytes
// means the drive moved less than a full sector.
template <typename Cdb>
Reply send(platform::sim::SimMachine& m, const std::string& node, const Cdb& cdb) {
    return nodeCommand(m, node, cdb, 512);
}

// Builds the same three-byte form that keyAscAscq takes out of a reply, so the two compare
// directly with EXPECT_EQ.
Bytes senseOf(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    return {key, asc, ascq};
}
// Reads fixed-format sense: the key is the low four bits of byte 2, ASC is byte 12 and ASCQ byte
// 13. Fewer than 14 bytes can't hold all three, so the result is then empty, which FaultKnobs uses
// as its expected value for replies without sense.
Bytes keyAscAscq(const Reply& r) {
    if (r.sense.size() < 14) return {};
    return {static_cast<std::uint8_t>(r.sense[2] & 0x0F), r.sense[12], r.sense[13]};
}

// Takes the drive objects as JSON text already joined by commas, and wraps them in the lab's outer
// object.
std::unique_ptr<Lab> loadLab(const TempDir& dir, const std::string& drives) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream would still be open, perhaps with unwritten text, when Lab::load reads the file.
    std::ofstream(dir.file("lab.json")) << R"({ "drives": [ )" + drives + " ] }";
    return Lab::load(dir.path());
}

// Makes one drive object with a single disk. The id also shapes the serial and the image name: "u"
// gives SERu and media/u.img. diskExtra lands inside the disk object and driveExtra after the
// disks array, in the drive object; each must begin with its own comma, or the JSON is broken.
std::string drive(const std::string& id, const std::string& bus, const std::string& node,
                  const std::string& diskExtra = "", const std::string& driveExtra = "") {
    return R"({ "id": ")" + id + R"(", "vendor": "Tavo", "product": "QTR-H2", "revision": "R1.5", "bus": ")" + bus +
           R"(", "serials": ["SER)" + id + R"("], "disks": [ { "image": "media/)" + id +
           R"(.img", "sizeBytes": 1048576, "node": ")" + node + "\"" + diskExtra + " } ]" + driveExtra + " }";
}

// ATA data sectors of this kind end in a byte chosen so that all 512 bytes sum to 0 modulo 256.
// The size test matters as well: an empty reply also sums to 0 and would pass without it.
bool sealed(const Bytes& s) {
    return s.size() == 512 && std::accumulate(s.begin(), s.end(), 0u) % 256 == 0;
}

// Starts from a zeroed sector and copies no more than either side holds, so a short reply reads as
// zeros past its end and later indexing stays within bounds.
ata::Sector toSector(const Bytes& b) {
    ata::Sector s{};
    std::copy_n(b.begin(), std::min(b.size(), s.size()), s.begin());
    return s;
}

// Each bus takes its forms and refuses the others with ILLEGAL REQUEST and no data.
TEST(LabDriveAta, EachBusAnswersItsFormsOnly) {
    TempDir dir;
    auto lab = loadLab(dir, drive("u", "usb", "sdb") + ", " + drive("f", "firewire", "sdc") + ", " +
                                drive("t", "thunderbolt", "sdd"));
    auto& m = lab->machine();
    // The flags say which command forms the node's bus accepts. Thunderbolt takes two of the
    // three, so the forms are not exclusive to one bus.
    const struct {
        const char* node;
        bool pt12, vendor, pt16;
    } buses[] = {{"/dev/sdb", true, false, false}, {"/dev/sdc", false, true, false}, {"/dev/sdd", false, true, true}};
    for (const auto& bus : buses) {
        for (const auto r :
             {ata::Request::IdentifyDevice, ata::Request::SmartReadData, ata::Request::SmartReadThresholds}) {
            // Captures the current bus and request by reference, so each call checks the form it
            // is given for that pair. The trace lives until the call returns and puts node, form
            // and request into any failure message.
            const auto check = [&](const Reply& reply, bool accepted, const char* form) {
                SCOPED_TRACE(std::string(bus.node) + " " + form + " request " + std::to_string(static_cast<int>(r)));
                if (accepted) {
                    EXPECT_EQ(reply.status, 0);
                    EXPECT_EQ(reply.retsts, platform::SCCMD_OK);
                    EXPECT_EQ(reply.data.size(), 512U);
                    EXPECT_TRUE(sealed(reply.data));
                } else {
                    EXPECT_EQ(reply.status, 2);
                    // Key 5 with 20/00 is the standard sense for an invalid operation code; status
                    // 2 above is CHECK CONDITION.
                    EXPECT_EQ(keyAscAscq(reply), senseOf(5, 0x20, 0));
                    EXPECT_TRUE(reply.data.empty());
                }
            };
            check(send(m, bus.node, ata::cdb12(ata::Form::PassThrough12, r)), bus.pt12, "A1");
            check(send(m, bus.node, ata::cdb12(ata::Form::BridgeVendor, r)), bus.vendor, "DF");
            check(send(m, bus.node, ata::cdb16(r)), bus.pt16, "85");
        }
    }
    // A request the product never sends, in an accepted form: refused.
    ata::Cdb12 other = ata::kSmartData12;
    // Byte 3 of this command carries the SMART feature. The rest stays as in the accepted
    // read-data command, so the refusal can only come from this byte.
    other[3] = 0xD5;  // SMART READ LOG
    EXPECT_EQ(keyAscAscq(send(m, "/dev/sdb", other)), senseOf(5, 0x20, 0));
    // The vendor form's thresholds request with D1 where the USB form carries it: refused.
    ata::Cdb12 misplaced = ata::kSmartDataVendor;
    // The node /dev/sdc takes the vendor form, as the loop above showed, so what is refused here
    // is the byte's content and not the form.
    misplaced[3] = 0xD1;
    EXPECT_EQ(keyAscAscq(send(m, "/dev/sdc", misplaced)), senseOf(5, 0x20, 0));
    // The plain disk's commands still answer.
    const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    // An INQUIRY with allocation length 36, the size of the standard data. The command is a plain
    // array, so its length, 6, is passed beside the transfer length.
    EXPECT_EQ(nodeCommand(m, "/dev/sdb", inquiry, 6, 36).status, 0);
}

TEST(LabDriveAta, SectorsFromTheLabAndTheirDefaults) {
    TempDir dir;
    // Drive d leaves "ata" out to show the defaults, while g sets the texts and both tables. The
    // raw value 281474976710655 is 2^48 - 1, the largest that fits an attribute's six raw bytes.
    auto lab = loadLab(dir, drive("d", "usb", "sdb") + ", " +
                                drive("g", "usb", "sdc", R"(, "ata": { "model": "QTR-S2000 SSD", "serial": "AB12",
        "firmware": "FW123456", "attributes": [ { "id": 231, "worst": 90, "value": 95, "raw": 281474976710655 } ],
        "thresholds": [ { "id": 231, "threshold": 20 } ] })"));
    auto& m = lab->machine();
    // Defaults: "<product> DISK", the drive's serial, the revision, a healthy set.
    const ata::Sector id = toSector(send(m, "/dev/sdb", ata::kIdentify12).data);
    EXPECT_EQ(ata::readText(id, ata::kModelOffset, ata::kModelBytes), "QTR-H2 DISK");
    EXPECT_EQ(ata::readText(id, ata::kSerialOffset, ata::kSerialBytes), "SERd");
    EXPECT_EQ(ata::readText(id, ata::kFirmwareOffset, ata::kFirmwareBytes), "R1.5");
    // The comparison above sees the text without its padding, so the padding is checked on the raw
    // sector. "SERd" fills 4 of the field's 20 bytes, leaving spaces in front.
    EXPECT_EQ(id[ata::kSerialOffset], ' ') << "serial right-justified";
    const Bytes data = send(m, "/dev/sdb", ata::kSmartData12).data;
    const Bytes thr = send(m, "/dev/sdb", ata::kSmartThresholds12).data;
    const std::uint8_t ids[] = {1, 5, 9, 194};
    const std::uint8_t thresholds[] = {6, 10, 0, 0};
    // Both tables start at byte 2 and use 12-byte entries with the id first. The worst value is 4
    // bytes into a data entry and the threshold 1 byte into a threshold entry: for i = 1 the id is
    // at 14, worst at 18 and the threshold at 15.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(data[2 + 12 * i], ids[i]);
        EXPECT_EQ(data[2 + 12 * i + 4], 100) << "worst";
        EXPECT_EQ(thr[2 + 12 * i], ids[i]);
        EXPECT_EQ(thr[3 + 12 * i], thresholds[i]);
    }
    // Id 0 marks an unused entry. After four attributes the next id would be at 2 + 48 = 50.
    EXPECT_EQ(data[2 + 12 * 4], 0) << "the table ends";
    // Given texts and tables.
    const ata::Sector id2 = toSector(send(m, "/dev/sdc", ata::kIdentify12).data);
    EXPECT_EQ(ata::readText(id2, ata::kModelOffset, ata::kModelBytes), "QTR-S2000 SSD");
    EXPECT_EQ(ata::readText(id2, ata::kSerialOffset, ata::kSerialBytes), "AB12");
    EXPECT_EQ(ata::readText(id2, ata::kFirmwareOffset, ata::kFirmwareBytes), "FW123456");
    const Bytes data2 = send(m, "/dev/sdc", ata::kSmartData12).data;
    // One entry's first 11 bytes: the id, two flag bytes, the current value 95, the worst value
    // 90, then the six raw bytes, all FF for 2^48 - 1. The lab text gives no flags, so 0x33, 0
    // comes from the simulation. Value and worst differ so that swapping them would show.
    EXPECT_EQ((Bytes(data2.begin() + 2, data2.begin() + 13)),
              (Bytes{231, 0x33, 0, 95, 90, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(data2[14], 0);
    const Bytes thr2 = send(m, "/dev/sdc", ata::kSmartThresholds12).data;
    EXPECT_EQ(thr2[2], 231);
    EXPECT_EQ(thr2[3], 20);
    // Every command is in the disk's log, in order.
    const auto log = m.device("/dev/sdc")->log();
    std::vector<Bytes> cdbs;
    for (const auto& e : log)
        if (e.op == "scsi") cdbs.push_back(e.cdb);
    ASSERT_EQ(cdbs.size(), 3U);
    EXPECT_EQ(cdbs[0], Bytes(ata::kIdentify12.begin(), ata::kIdentify12.end()));
    EXPECT_EQ(cdbs[2], Bytes(ata::kSmartThresholds12.begin(), ata::kSmartThresholds12.end()));
}

TEST(LabDriveAta, FaultKnobs) {
    const struct {
        const char* name;
        const char* faults;
        std::uint8_t status;
        // Kept apart from the SCSI status because neither tells the whole result: a time-out has
        // status 0 and shows only here, while a bare CHECK CONDITION shows only in the status.
        std::uint8_t retsts;
        // Empty means that fewer than 14 sense bytes came back, as for a CHECK CONDITION without
        // sense.
        Bytes sense;
        std::size_t moved;
        int failing;  // commands that fail before answers come back
    } cases[] = {
        {"sense", R"({ "sense": "3/11/00" })", 2, platform::SCCMD_SENSE, {3, 0x11, 0}, 0, 99},
        {"check condition", R"({ "checkCondition": true })", 2, platform::SCCMD_OK, {}, 0, 99},
        {"time-out", R"({ "timeout": true })", 0, platform::SCCMD_TIMEOUT, {}, 0, 99},
        {"short transfer", R"({ "shortTransfer": 100 })", 0, platform::SCCMD_OK, {}, 100, 99},
        {"twice", R"({ "sense": "4/44/00", "times": 2 })", 2, platform::SCCMD_SENSE, {4, 0x44, 0}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto lab = loadLab(dir, drive("d", "usb", "sdb", std::string(R"(, "ataFaults": )") + c.faults));
        // Three sends are enough to see a fault end: with failing = 2, k = 0 and 1 fail and k = 2
        // gets a full sector. The value 99 is beyond the loop, so those faults must last through
        // all three sends.
        for (int k = 0; k < 3; ++k) {
            const Reply r = send(lab->machine(), "/dev/sdb", ata::kSmartData12);
            if (k >= c.failing) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.data.size(), 512U);
                continue;
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.retsts, c.retsts);
            EXPECT_EQ(keyAscAscq(r), c.sense);
            EXPECT_EQ(r.data.size(), c.moved);
        }
    }
    // Only the named request fails.
    TempDir dir;
    // Identify and read-data go first to show that the fault passes them by; only the thresholds
    // request then times out.
    auto lab = loadLab(dir, drive("d", "usb", "sdb", R"(, "ataFaults": { "timeout": true, "command": "thresholds" })"));
    EXPECT_EQ(send(lab->machine(), "/dev/sdb", ata::kIdentify12).retsts, platform::SCCMD_OK);
    EXPECT_EQ(send(lab->machine(), "/dev/sdb", ata::kSmartData12).retsts, platform::SCCMD_OK);
    EXPECT_EQ(send(lab->machine(), "/dev/sdb", ata::kSmartThresholds12).retsts, platform::SCCMD_TIMEOUT);
}

// The AHCI entry of a Thunderbolt drive: "Device Characteristics" from the disk's texts and
// "SMART Capable" as the lab says.
TEST(LabDriveAta, AhciEntryProperties) {
    TempDir dir;
    // Three drives for three cases of "smartCapable": left out, false and "absent". The first also
    // names a model and firmware but no serial, so its serial must come from the drive.
    auto lab = loadLab(dir, drive("a", "thunderbolt", "sdb", R"(, "ata": { "model": "QTR-T MODEL", "firmware": "T9" })") +
                                ", " + drive("b", "thunderbolt", "sdc", "", R"(, "smartCapable": false)") + ", " +
                                drive("c", "thunderbolt", "sdd", "", R"(, "smartCapable": "absent")"));
    const platform::DeviceTree& tree = lab->machine().deviceTree();
    std::vector<platform::DeviceEntry> ahci;
    ASSERT_EQ(tree.matching(platform::EntryMatch::byName("IOAHCIBlockStorageDevice"), ahci), platform::kReturnSuccess);
    ASSERT_EQ(ahci.size(), 3U);
    // Entries are looked up by disk name, so the test doesn't depend on the order in which the
    // tree returns them.
    std::map<std::string, platform::DeviceEntry> byDisk;
    for (const auto& e : ahci) {
        // The name is searched for among the entry's children, because it belongs to the disk
        // below and not to the AHCI entry itself.
        const auto bsd = tree.searchProperty(e, "BSD Name", platform::DeviceTree::Search::Children);
        ASSERT_TRUE(bsd && bsd->asString());
        byDisk[*bsd->asString()] = e;
    }
    const auto chars = tree.property(byDisk["sdb"], "Device Characteristics");
    ASSERT_TRUE(chars && chars->asDictionary());
    EXPECT_EQ(*chars->asDictionary()->at("Product Name").asString(), "QTR-T MODEL");
    EXPECT_EQ(*chars->asDictionary()->at("Product Revision Level").asString(), "T9");
    EXPECT_EQ(*chars->asDictionary()->at("Serial Number").asString(), "SERa");
    // Returns an optional, so a missing property can be told from one that is false: sdc has the
    // property with the value false, sdd has none.
    const auto capable = [&](const char* disk) { return tree.property(byDisk[disk], "SMART Capable"); };
    ASSERT_TRUE(capable("sdb") && capable("sdb")->asBool());
    EXPECT_TRUE(*capable("sdb")->asBool());
    ASSERT_TRUE(capable("sdc") && capable("sdc")->asBool());
    EXPECT_FALSE(*capable("sdc")->asBool());
    EXPECT_FALSE(capable("sdd").has_value());
}

// The AHCI SMART service sends ATA PASS-THROUGH(16) through the disk's node.
TEST(LabDriveAta, AtaSmartServiceReadsThroughTheNode) {
    TempDir dir;
    // One healthy disk and three with faults: a short transfer for any request, a time-out for
    // read-data only, and a CHECK CONDITION for any request.
    auto lab = loadLab(dir, drive("a", "thunderbolt", "sdb", R"(, "ata": { "attributes": [ { "id": 9, "worst": 77 } ],
        "thresholds": [ { "id": 9, "threshold": 3 } ] })") + ", " +
                                drive("b", "thunderbolt", "sdc", R"(, "ataFaults": { "shortTransfer": 7 })") + ", " +
                                drive("c", "thunderbolt", "sdd", R"(, "ataFaults": { "timeout": true, "command": "smartData" })") + ", " +
                                drive("e", "thunderbolt", "sde", R"(, "ataFaults": { "checkCondition": true })"));
    // The interfaces below are created from an entry alone, with no machine passed in. The guard
    // is declared before them and so is also destroyed after them.
    platform::ScopedMachine guard{lab->machine()};
    const platform::DeviceTree& tree = lab->machine().deviceTree();
    std::vector<platform::DeviceEntry> ahci;
    ASSERT_EQ(tree.matching(platform::EntryMatch::byName("IOAHCIBlockStorageDevice"), ahci), platform::kReturnSuccess);
    ASSERT_EQ(ahci.size(), 4U);
    std::map<std::string, std::unique_ptr<platform::AtaSmartInterface>> smart;
    for (const auto& e : ahci) {
        const auto bsd = tree.searchProperty(e, "BSD Name", platform::DeviceTree::Search::Children);
        smart[*bsd->asString()] = platform::createAtaSmartInterface(e);
    }
    // The lookup adds a null pointer for a name not yet in the map, so this stops the test both
    // when creation failed and when a disk was not found, before anything is dereferenced.
    ASSERT_TRUE(smart["sdb"] && smart["sdc"] && smart["sdd"] && smart["sde"]);

    platform::AtaSector s{};
    ASSERT_EQ(smart["sdb"]->SMARTReadData(s), platform::kReturnSuccess);
    EXPECT_EQ(s[2], 9);
    // Worst is 4 bytes into the entry that starts at byte 2, hence index 6; the threshold checked
    // below is at index 3.
    EXPECT_EQ(s[6], 77);
    ASSERT_EQ(smart["sdb"]->SMARTReadDataThresholds(s), platform::kReturnSuccess);
    EXPECT_EQ(s[2], 9);
    EXPECT_EQ(s[3], 3);
    std::vector<Bytes> cdbs;
    for (const auto& e : lab->machine().device("/dev/sdb")->log())
        if (e.op == "scsi") cdbs.push_back(e.cdb);
    // The whole list is compared, so this also shows that creating the interface sent no SCSI
    // command of its own.
    EXPECT_EQ(cdbs, (std::vector<Bytes>{Bytes(ata::kSmartData16.begin(), ata::kSmartData16.end()),
                                        Bytes(ata::kSmartThresholds16.begin(), ata::kSmartThresholds16.end())}));

    // A short transfer: the bytes moved, zeros past them.
    s.fill(0xAB);
    // The service reports success although only 7 of 512 bytes moved, so a caller can't learn of a
    // short read from the return code.
    ASSERT_EQ(smart["sdc"]->SMARTReadData(s), platform::kReturnSuccess);
    EXPECT_EQ(s[0], 0x10);
    EXPECT_TRUE(std::all_of(s.begin() + 7, s.end(), [](std::uint8_t b) { return b == 0; }));
    // A time-out and a CHECK CONDITION are failures, with nothing stale in the sector.
    s.fill(0xAB);
    EXPECT_EQ(smart["sdd"]->SMARTReadData(s), platform::kReturnError);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; }));
    // This disk's fault names smartData, so the thresholds request succeeds on the same interface
    // that just failed.
    EXPECT_EQ(smart["sdd"]->SMARTReadDataThresholds(s), platform::kReturnSuccess);
    EXPECT_EQ(smart["sde"]->SMARTReadDataThresholds(s), platform::kReturnError);

    // No disk below the entry: no interface.
    std::vector<platform::DeviceEntry> ports;
    ASSERT_EQ(tree.matching(platform::EntryMatch::byName("IOThunderboltPort"), ports), platform::kReturnSuccess);
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(platform::createAtaSmartInterface(ports.front()), nullptr);
    // A default-constructed entry gives null as well, like the port that has no disk below it.
    EXPECT_EQ(platform::createAtaSmartInterface({}), nullptr);
}

TEST(LabDriveAta, BadValuesAreRefusedNamingTheField) {
    // Each case loads one drive with one bad value, so paths start at drives[0]. Lengths and
    // counts sit just past their limits: a model of 41 characters against 40, a serial of 21
    // against 20, firmware of 9 against 8. The "\t" stands in a raw string, so it reaches the JSON
    // as an escape and becomes a tab only when parsed.
    const struct {
        const char* name;
        std::string json;
        const char* field;
        const char* problem;
    } cases[] = {
        {"long model", drive("d", "usb", "sdb", R"(, "ata": { "model": ")" + std::string(41, 'M') + "\" }"),
         "drives[0].disks[0].ata.model", "at most 40"},
        {"long serial", drive("d", "usb", "sdb", R"(, "ata": { "serial": "123456789012345678901" })"),
         "drives[0].disks[0].ata.serial", "at most 20"},
        {"long firmware", drive("d", "usb", "sdb", R"(, "ata": { "firmware": "123456789" })"),
         "drives[0].disks[0].ata.firmware", "at most 8"},
        {"control character", drive("d", "usb", "sdb", R"(, "ata": { "model": "A\tB" })"),
         "drives[0].disks[0].ata.model", "ASCII"},
        {"unknown ata field", drive("d", "usb", "sdb", R"(, "ata": { "smart": 1 })"), "drives[0].disks[0].ata.smart",
         "unknown field"},
        {"attribute id 0", drive("d", "usb", "sdb", R"(, "ata": { "attributes": [ { "id": 0, "worst": 1 } ] })"),
         "drives[0].disks[0].ata.attributes[0].id", "1 to 255"},
        {"worst missing", drive("d", "usb", "sdb", R"(, "ata": { "attributes": [ { "id": 5 } ] })"),
         "drives[0].disks[0].ata.attributes[0].worst", "missing"},
        {"threshold too big", drive("d", "usb", "sdb", R"(, "ata": { "thresholds": [ { "id": 5, "threshold": 256 } ] })"),
         "drives[0].disks[0].ata.thresholds[0].threshold", ""},
        {"31 attributes",
         drive("d", "usb", "sdb", R"(, "ata": { "attributes": [ )" + [] {
             std::string a;
             // Ids 1 to 31 are each valid and distinct, leaving the number of entries as the only
             // thing wrong. The comma goes before each entry but the first.
             for (int i = 1; i <= 31; ++i) a += (i > 1 ? ", " : "") + std::string(R"({ "id": )") + std::to_string(i) + R"(, "worst": 1 })";
             return a;
         }() + " ] }"),
         "drives[0].disks[0].ata.attributes", "at most 30"},
        {"bad sense", drive("d", "usb", "sdb", R"(, "ataFaults": { "sense": "5/24" })"),
         "drives[0].disks[0].ataFaults.sense", "K/ASC/ASCQ"},
        {"two kinds", drive("d", "usb", "sdb", R"(, "ataFaults": { "timeout": true, "shortTransfer": 3 })"),
         "drives[0].disks[0].ataFaults", "exactly one"},
        {"no kind", drive("d", "usb", "sdb", R"(, "ataFaults": { "times": 3 })"), "drives[0].disks[0].ataFaults",
         "exactly one"},
        {"timeout false", drive("d", "usb", "sdb", R"(, "ataFaults": { "timeout": false })"),
         "drives[0].disks[0].ataFaults.timeout", "must be true"},
        {"short transfer of a whole sector", drive("d", "usb", "sdb", R"(, "ataFaults": { "shortTransfer": 512 })"),
         "drives[0].disks[0].ataFaults.shortTransfer", ""},
        {"unknown command", drive("d", "usb", "sdb", R"(, "ataFaults": { "timeout": true, "command": "log" })"),
         "drives[0].disks[0].ataFaults.command", "must be"},
        {"smartCapable on USB", drive("d", "usb", "sdb", "", R"(, "smartCapable": true)"), "drives[0].smartCapable",
         "thunderbolt"},
        {"smartCapable text", drive("d", "thunderbolt", "sdb", "", R"(, "smartCapable": "yes")"),
         "drives[0].smartCapable", "must be"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        try {
            loadLab(dir, c.json);
            // Reached only when the load did not throw. An exception of a type other than
            // std::runtime_error isn't caught here and fails the test through the framework.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // The added ": " pins the end of the path. Without it, "drives[0].disks[0].ataFaults"
            // would also match a message about "drives[0].disks[0].ataFaults.timeout".
            EXPECT_NE(what.find(std::string(c.field) + ": "), std::string::npos) << c.name << ": " << what;
            EXPECT_NE(what.find(c.problem), std::string::npos) << c.name << ": " << what;
        }
    }
}

} // namespace

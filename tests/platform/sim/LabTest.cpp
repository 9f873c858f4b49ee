/*
 * Loads labs from a lab.json in a temporary folder and checks the simulated machine that results,
 * from device nodes and driver services down to the image files. The good labs are driven with raw
 * SCSI commands through nodes and user clients, and the replies are compared with the page the
 * card itself builds for that transport. The bad labs must be refused with an error that names the
 * file, the field and the problem. Two tests guard the disk around a load: nothing outside the lab
 * folder may change, and an image that exists is left as it is. Most tests begin with writeLab,
 * since Lab::load takes a folder and reads lab.json from it.
 */
#include "platform/KivControllerRecords.h"
#include "platform/KivDextRecords.h"
#include "platform/Records.h"
#include "platform/DiskSession.h"
#include "platform/Machine.h"
#include "platform/sim/Lab.h"
#include "platform/support/SimScsiSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace platformtest;
using platform::sim::KivTransportProfile;
using platform::sim::Lab;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The stream is a temporary, closed when the statement ends, so the file is complete before the
// folder is loaded.
void writeLab(const TempDir& dir, const std::string& text) {
    std::ofstream(dir.file("lab.json")) << text;
}

// Capacity is pasted in without quotes, so it must be the text of a number. Extra is placed just
// before the closing brace and has to bring its own leading comma, as in ', "life": -1'.
std::string cardJson(const std::string& id, const std::string& product, const std::string& capacity,
                     const std::string& extra = "") {
    return R"({ "id": ")" + id + R"(", "product": ")" + product + R"(", "capacityBytes": )" + capacity +
           R"(, "pageBytes": 2048, "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDEF")" +
           extra + " }";
}

// One card of each transport profile: the PCIe slot under the controller (node + controller
// service), under the driver extension (node + driver-extension service), a KR41 reader, a
// KR43 reader, and a card on the shelf.
std::string everyProfileLab() {
    // Only the second PCIe slot names its node, sdk. The others get theirs in order: the first
    // PCIe card sdb, the KR41 card sdc, the KR43 card sdd and the drive sde. The tests rely on
    // these names, so a new seated card or another order here moves them. The KR43's second slot
    // is empty so that a test can insert the shelf card there.
    return R"({
  "drivers": { "/System/Library/Extensions/Kiv Memory Card.kext": "3.0.0" },
  "pcie": [ { "slot": { "card": "pci" }, "controller": "WqController" },
            { "slot": { "card": "dext", "node": "sdk" }, "controller": "kivDKStorage" } ],
  "readers": [
    { "id": "kr41", "model": "MOLA-KR41", "serial": "KR41000001", "firmware": "1.06", "driverBound": true,
      "slots": [ { "card": "c41" } ] },
    { "id": "kr43", "model": "MOLA-KR43", "serial": "KR43000001", "firmware": "2.16",
      "slots": [ { "card": "c43" }, {} ] } ],
  "cards": [ )" +
           cardJson("pci", "Kiv-PRO 64GB", "64000000000") + ",\n" +
           cardJson("dext", "Kiv-PRO 128GB", "128000000000") + ",\n" +
           cardJson("c41", "Kiv 32GB", "32000000000", R"(, "manufactured": "2019-06-21T08:07:06")") + ",\n" +
           cardJson("c43", "Kiv-PRO 256GB", "256000000000", R"(, "writeProtected": true)") + ",\n" +
           cardJson("shelf", "Kiv 8GB", "8000000000") + R"( ],
  "drives": [ { "id": "qtr-1", "vendor": "Tavo", "product": "QTR-S512", "bus": "usb", "serials": ["S1"],
                "disks": [ { "image": "media/qtr-1.img", "sectorBytes": 512, "sizeBytes": 512110190592 } ],
                "smartPath": "passThroughDriver" } ],
  "faults": { "c41": [ { "unitAttention": true }, { "command": "0xFB/0x0004", "sense": "3/0C/00", "times": 1 } ] }
})";
}

using Reply = ScsiReply;

// INQUIRY with an allocation length of 0x24, or 36 bytes, which covers the vendor, product and
// revision fields read below.
const Bytes kInquiry = {0x12, 0, 0, 0, 0x24, 0, 0, 0, 0, 0, 0, 0};
// MODE SENSE(10) for page 0x20. Bytes 7 and 8 hold the allocation length, high byte first: 0x01,
// 0x09 is 265, the length of the node shape. The last two bytes only pad the ten-byte command to
// twelve.
const Bytes kModeSense20 = {0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09, 0, 0, 0};

// Cuts n bytes from offset at; the caller must know that the reply is at least at + n long, as
// nothing is checked here.
std::string text(const Bytes& b, std::size_t at, std::size_t n) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

TEST(Lab, EveryTransportProfileAnswersInItsForms) {
    TempDir dir;
    writeLab(dir, everyProfileLab());
    auto lab = Lab::load(dir.path());
    auto& m = lab->machine();

    struct Expect {
        const char* card;
        const char* node;
        KivTransportProfile profile;
        const char* product;
        const char* revision;
    };
    // INQUIRY text fields have a fixed width, hence the products padded with spaces to 16
    // characters. A card in a PCIe slot answers with its own product name, a card in a reader with
    // the reader's model and firmware. The KR43 reader shares the profile of the KR42.
    const Expect expected[] = {
        {"pci", "/dev/sdb", KivTransportProfile::DeviceNode, "Kiv-PRO 64GB    ", "1.00"},
        {"dext", "/dev/sdk", KivTransportProfile::DeviceNode, "Kiv-PRO 128GB   ", "1.00"},
        {"c41", "/dev/sdc", KivTransportProfile::ReaderKR41, "MOLA-KR41       ", "1.06"},
        {"c43", "/dev/sdd", KivTransportProfile::ReaderKR42, "MOLA-KR43       ", "2.16"},
    };
    for (const Expect& e : expected) {
        const auto place = lab->placeOf(e.card);
        // Fatal, because place is dereferenced in the next lines.
        ASSERT_TRUE(place) << e.card;
        EXPECT_EQ(place->node, e.node) << e.card;
        EXPECT_EQ(place->profile, e.profile) << e.card;
        ASSERT_NE(m.device(e.node), nullptr) << e.node;
        Reply inq = nodeCommand(m, e.node, kInquiry, 36);
        ASSERT_EQ(inq.status, 0) << e.card;
        EXPECT_EQ(text(inq.data, 8, 8), "Tavo    ");
        EXPECT_EQ(text(inq.data, 16, 16), e.product) << e.card;
        EXPECT_EQ(text(inq.data, 32, 4), e.revision) << e.card;
        // Six zero bytes are TEST UNIT READY. It takes the unit attention the lab file gives c41,
        // which would otherwise fail the MODE SENSE below; the INQUIRY before it succeeds with the
        // attention still waiting.
        if (std::string(e.card) == "c41") nodeCommand(m, e.node, Bytes(6, 0), 0);  // its unit attention
        Reply ms = nodeCommand(m, e.node, kModeSense20, 2048);
        ASSERT_EQ(ms.status, 0) << e.card;
        EXPECT_EQ(ms.data, lab->card(e.card)->modePage20(e.profile)) << e.card;
        // The caller offers 2048 bytes, yet the reply ends at the 265 the command itself asks for.
        EXPECT_EQ(ms.data.size(), 265U) << "node shape";
        // Low byte first: 0x00 and 0x08 give 2048.
        EXPECT_EQ(ms.data[42] | (ms.data[43] << 8), 2048) << e.card;
    }
    // Profile-specific fields of the node shape: the KR41 date layout, write protection.
    const Bytes kr41 = nodeCommand(m, "/dev/sdc", kModeSense20, 2048).data;
    // The card's date is 2019-06-21T08:07:06. The year is stored low byte first, 0xE3 then 0x07,
    // which is 0x07E3 or 2019.
    EXPECT_EQ(kr41[26] | (kr41[27] << 8), 2019);
    EXPECT_EQ(kr41[33], 6);   // month
    EXPECT_EQ(kr41[30], 7);   // minute
    // Byte 3 of the MODE SENSE(10) header is the device-specific parameter, whose top bit reports
    // write protection; c43 is the card marked writeProtected.
    EXPECT_EQ(nodeCommand(m, "/dev/sdd", kModeSense20, 2048).data[3], 0x80);
    EXPECT_EQ(m.device("/dev/sdc")->sizeBytes(), 32000000000ULL);

    // The PCIe controller's and the driver extension's services, in the DK shape.
    const auto pci = lab->placeOf("pci");
    ASSERT_TRUE(pci);
    ASSERT_EQ(pci->serviceProfile, KivTransportProfile::PciController);
    ASSERT_EQ(m.userClients().className(pci->service), "com_tavo_pci_WqController");
    std::unique_ptr<platform::UserClientConnection> c;
    ASSERT_EQ(m.userClients().open(pci->service, 0, c), platform::kReturnSuccess);
    ASSERT_EQ(c->callScalar(platform::kKivControllerUserClientOpen, nullptr, 0, nullptr, nullptr), 0);
    Bytes page(265, 0);
    platform::kiv_controller_command_t k{};
    // The record asks for 16 command bytes while only 12 are copied in; the other four are zero
    // because k is value-initialized. The transfer length repeats the 265 of the command's
    // allocation length.
    k.size = 48;
    k.cdbLength = 16;
    k.direction = platform::kKivControllerDirectionIn;
    k.transferLength = 265;
    // The reply does not come back through the call's output arguments, which are null. It is
    // written to this address, so page must stay alive and unresized until the call returns.
    k.buffer = reinterpret_cast<std::uintptr_t>(page.data());
    std::memcpy(k.cdb, kModeSense20.data(), kModeSense20.size());
    ASSERT_EQ(c->callStruct(platform::kKivControllerUserClientSendCommand, &k, sizeof(k), nullptr, nullptr), 0);
    const Bytes nodeShape = lab->card("pci")->modePage20(KivTransportProfile::DeviceNode);
    EXPECT_EQ(page[10], 0x00);
    EXPECT_EQ(page[11], 0xFF);
    // The controller puts two bytes, 0x00 and 0xFF, at offset 10 and moves the rest up by two:
    // node byte 10 is found at 12, and node byte 42 at 44. Since both buffers are 265 bytes long,
    // the last two bytes of the node shape drop off and 253 are compared.
    EXPECT_TRUE(std::equal(page.begin() + 12, page.end(), nodeShape.begin() + 10)) << "+2 shape";

    const auto dext = lab->placeOf("dext");
    ASSERT_TRUE(dext);
    ASSERT_EQ(dext->serviceProfile, KivTransportProfile::DriverExtension);
    ASSERT_EQ(m.userClients().services("kivDKStorage"), std::vector<platform::ServiceHandle>{dext->service});
    ASSERT_EQ(m.userClients().open(dext->service, 0, c), platform::kReturnSuccess);
    platform::KivDextRequest r{};
    r.direction = platform::kDextDirectionIn;
    // Only the ten real command bytes go in here, without the padding, to agree with cdbLength.
    std::memcpy(r.cdb, kModeSense20.data(), 10);
    r.cdbLength = 10;
    r.dataLength = 269;
    // The reply holds a header as well as the data, so its size is computed from the direction and
    // the data length.
    Bytes reply(platform::dextReplySize(r.direction, r.dataLength), 0);
    // Passed by pointer, so it has to hold the buffer's capacity before the call.
    std::size_t size = reply.size();
    ASSERT_EQ(c->callStruct(platform::kDextMethodScsi, &r, sizeof(r), reply.data(), &size), 0);
    EXPECT_EQ(reply[platform::kDextReplyStatusOffset], 0);
    // The data begins at byte 60 of the reply. This profile's page is 267 bytes, two more than the
    // node shape, and fits in the 269 requested. Comparing whole vectors also catches a page of
    // another length.
    EXPECT_EQ(Bytes(reply.begin() + 60, reply.begin() + 60 + 267),
              lab->card("dext")->modePage20(KivTransportProfile::DriverExtension));

    // Shelf, faults, drivers, drives, the driver-bound reader's card driver client.
    EXPECT_EQ(lab->shelf(), std::vector<std::string>{"shelf"});
    EXPECT_FALSE(lab->placeOf("shelf"));
    // The lab file lists two faults for c41, but only the one that names a command is counted
    // here; the unit attention is not.
    EXPECT_EQ(lab->card("c41")->faults().commands.size(), 1U);
    std::string version;
    EXPECT_EQ(m.drivers().version("/System/Library/Extensions/Kiv Memory Card.kext", version),
              platform::DriverVersionResult::Ok);
    EXPECT_EQ(version, "3.0.0");
    ASSERT_EQ(lab->drives().size(), 1U);
    // The disk takes the next free letter after the cards in sdb, sdc and sdd.
    EXPECT_EQ(lab->drives()[0].disks[0].node, "sde");
    ASSERT_NE(m.device("/dev/sde"), nullptr);
    EXPECT_EQ(m.device("/dev/sde")->blockSize(), 512U);
    EXPECT_EQ(m.device("/dev/sde")->sizeBytes(), 512110190592ULL);
    EXPECT_NE(m.device("/dev/sg1"), nullptr);
    // Both readers hold a card, but only kr41 has driverBound set, so one service is expected and
    // not two.
    EXPECT_EQ(m.userClients().services("IOBSDClient4KR41").size(), 1U) << "only the driver-bound reader's card";
}

TEST(Lab, ImagesAreCreatedSparseInTheMediaFolder) {
    TempDir dir;
    writeLab(dir, everyProfileLab());
    auto lab = Lab::load(dir.path());
    // A shelf card's image is made only when the card is inserted.
    EXPECT_FALSE(std::filesystem::exists(dir.file("media/shelf.img")));
    // Slot numbers start at 0, so 1 is the KR43's empty second slot; c43 sits in slot 0.
    lab->insertCard("shelf", "kr43", 1);
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"pci", 64000000000ULL}, {"shelf", 8000000000ULL}, {"qtr-1", 512110190592ULL}}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("media/" + name + ".img").c_str(), &st), 0) << name;
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size) << name;
        // st_blocks counts units of 512 bytes, so fewer than 64 means less than 32 KiB really
        // allocated, even for the image of 512110190592 bytes.
        EXPECT_LT(st.st_blocks, 64) << name;
    }
    // Loading again finds the images and keeps what was written on them.
    const int fd = ::open(dir.file("media/pci.img").c_str(), O_WRONLY);
    // Written through the host file and not through a node, so the later read shows that the node
    // serves this very image.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "KIVDATA", 7, 4096), 7);
    ::close(fd);
    // The first lab is destroyed before the second is loaded. With the assignment alone, the load
    // would run first and two labs would use the same folder at once.
    lab.reset();
    lab = Lab::load(dir.path());
    // One byte longer than the data and zeroed, so the seven bytes read are a terminated string
    // for EXPECT_STREQ.
    char back[8] = {};
    const int nfd = lab->machine().nodes().open("/dev/sdb", O_RDONLY);
    ASSERT_EQ(lab->machine().nodes().pread(nfd, back, 7, 4096), 7);
    lab->machine().nodes().close(nfd);
    EXPECT_STREQ(back, "KIVDATA");
}

TEST(Lab, FaultsFromTheLabFile) {
    TempDir dir;
    writeLab(dir, everyProfileLab());
    auto lab = Lab::load(dir.path());
    auto& m = lab->machine();
    // Command 0xFB with 0x0004 in bytes 2 and 3, which the lab file's "0xFB/0x0004" selects.
    const Bytes blank = {0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
    // The unit attention has to be used up first. Otherwise the status 2 of the BLANK below could
    // come from it and not from the configured refusal.
    EXPECT_EQ(nodeCommand(m, "/dev/sdc", Bytes(6, 0), 0).status, 2) << "unit attention";
    EXPECT_EQ(nodeCommand(m, "/dev/sdc", Bytes(6, 0), 0).status, 0);
    EXPECT_EQ(nodeCommand(m, "/dev/sdc", blank, 0).status, 2) << "BLANK refused once";
    // The fault has "times": 1, so the same command goes through the second time.
    EXPECT_EQ(nodeCommand(m, "/dev/sdc", blank, 0).status, 0);
}

TEST(Lab, DefaultLabLoads) {
    const std::filesystem::path source = std::filesystem::path(ORLUNE_SOURCE_DIR) / "resources/lab/lab.json";
    TempDir dir;
    // Loading creates image files beside lab.json, so the lab is copied and the source tree stays
    // unchanged.
    std::filesystem::copy_file(source, dir.file("lab.json"));
    auto lab = Lab::load(dir.path());
    EXPECT_EQ(lab->pcieSlots().size(), 1U);
    EXPECT_EQ(lab->readers().size(), 3U);
    EXPECT_EQ(lab->shelf().size(), 1U);
    EXPECT_EQ(lab->drives().size(), 1U);
    for (const auto& place : lab->places()) {
        Reply inq = nodeCommand(lab->machine(), place.node, kInquiry, 36);
        EXPECT_EQ(inq.status, 0) << place.card;
    }
    EXPECT_EQ(lab->places().size(), 3U);
    // In the tree: the PCIe controller, a reader with a card, an empty reader, the USB drive
    // with the pass-through driver above its disk.
    const platform::DeviceTree& tree = lab->machine().deviceTree();
    // Returns how many entries of the device tree match. The lookup is expected to succeed even
    // when nothing matches, so a count of 0 is a real absence and not a failed call.
    const auto count = [&](const platform::EntryMatch& m) {
        std::vector<platform::DeviceEntry> found;
        EXPECT_EQ(tree.matching(m, found), platform::kReturnSuccess);
        return found.size();
    };
    // A healthy machine: the PCIe slot's card through the driver extension (no card controller
    // of the old driver), every seated card and the drive with a mounted FAT32 volume.
    EXPECT_EQ(count(platform::EntryMatch::byName("com_tavo_pci_WqController")), 0U);
    EXPECT_EQ(count(platform::EntryMatch::byName("kivDKStorage")), 1U);
    EXPECT_EQ(count(platform::EntryMatch::byName("Tavo MOLA-KR42 Media")), 1U);
    // A reader's own entry and the entry of the medium in it have different names. This reader is
    // present while the Media entry on the next line is not, which is how an empty reader looks.
    EXPECT_EQ(count(platform::EntryMatch::byName("MOLA-KR43")), 1U);
    EXPECT_EQ(count(platform::EntryMatch::byName("Tavo MOLA-KR43 Media")), 0U) << "the empty reader";
    EXPECT_EQ(count(platform::EntryMatch::byName("com_tavo_memory_apps_GLDSMARTDriver")), 1U);
    // topology() and DiskSession are not handed a machine, so the lab's machine is put in their
    // place for the rest of this scope.
    platform::ScopedMachine scoped(lab->machine());
    std::vector<std::string> disks;
    for (const auto& place : lab->places()) disks.push_back(place.node);
    // A place's node already starts with /dev/, while a drive's disk holds the bare name, so the
    // prefix is added only here.
    disks.push_back("/dev/" + lab->drives().front().disks.front().node);
    std::vector<std::string> labels;
    for (const std::string& disk : disks) {
        const auto parts = platform::topology().partitions(disk);
        ASSERT_EQ(parts.size(), 1U) << disk;
        platform::DiskSession session;
        // The first five characters are "/dev/": "/dev/sdb1" becomes "sdb1", the bare name the
        // session expects.
        const auto d = session.diskFromBsdName(parts[0].substr(5));
        ASSERT_TRUE(d) << parts[0];
        const auto description = session.copyDescription(*d);
        ASSERT_TRUE(description) << parts[0];
        EXPECT_EQ(description->volumeKind, "msdos") << parts[0];
        EXPECT_TRUE(description->volumePath) << parts[0] << " is mounted";
        // A volume without a name adds an empty label, which then shows up as a difference in the
        // final comparison.
        labels.push_back(description->volumeName.value_or(""));
    }
    // The labels are gathered in node order, so they are sorted to make the check independent of
    // which card sits where.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"KIV-A", "KIV-B", "KIV-C", "QTR DATA"}));
}

// The old default lab, kept for the tests of a machine whose PCIe slot runs the old card
// controller driver: the controller's entry is there, its card's disk too.
TEST(Lab, OldPcieDriverLabLoads) {
    TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(ORLUNE_SOURCE_DIR) / "resources/lab-old-pcie-driver/lab.json",
                               dir.file("lab.json"));
    auto lab = Lab::load(dir.path());
    EXPECT_EQ(lab->places().size(), 3U);
    std::vector<platform::DeviceEntry> found;
    EXPECT_EQ(lab->machine().deviceTree().matching(platform::EntryMatch::byName("com_tavo_pci_WqController"), found),
              platform::kReturnSuccess);
    // The default lab expects 0 of these entries and kivDKStorage instead; that difference is what
    // this lab is kept for.
    EXPECT_EQ(found.size(), 1U);
}

// Bad lab files name the file and the field.
TEST(Lab, BadLabFilesGiveClearErrors) {
    const std::string a = cardJson("a", "Kiv 8GB", "8000000000");
    const std::string b = cardJson("b", "Kiv 8GB", "8000000000");
    // Each case starts from a lab that would be fine but for one thing. For example, 8000000000 is
    // 3906250 pages of 2048 bytes, so 8000000001 leaves one byte over. Where pcie is a single
    // object the path reads pcie.slot, and where it is an array it has an index, as in
    // pcie[1].slot.
    const struct {
        const char* name;
        std::string json;
        // Empty when the text cannot be parsed at all, since there is no field to name then.
        const char* field;
        const char* problem;
    } cases[] = {
        {"not JSON", "{ \"cards\": [ ", "", "not valid JSON"},
        {"missing field",
         R"({ "cards": [ { "id": "a", "product": "Kiv", "pageBytes": 2048, "pageGroupPages": 64,
              "eraseBlockPages": 4096, "serial": "0123456789ABCDEF" } ] })",
         "cards[0].capacityBytes", "missing"},
        {"unknown card id", R"({ "cards": [ )" + a + R"( ], "pcie": { "slot": { "card": "zz" }, "controller": "none" } })",
         "pcie.slot.card", "unknown card \"zz\""},
        {"card in two places",
         R"({ "cards": [ )" + a + R"( ], "pcie": { "slot": { "card": "a" }, "controller": "none" },
              "readers": [ { "id": "r", "model": "MOLA-KR42", "serial": "S", "firmware": "2.12",
                             "slots": [ { "card": "a" } ] } ] })",
         "readers[0].slots[0].card", "already in pcie.slot"},
        {"card described twice", R"({ "cards": [ )" + a + ", " + a + R"( ] })", "cards[1].id", "described twice"},
        {"unknown reader model",
         R"({ "readers": [ { "id": "r", "model": "MOLA-KR99", "serial": "S", "firmware": "2.12" } ] })",
         "readers[0].model", "unknown reader model"},
        {"bad serial", R"({ "cards": [ )" + cardJson("a", "Kiv", "8000000000").replace(
                                              cardJson("a", "Kiv", "8000000000").find("0123456789ABCDEF"), 16, "XYZ") +
                           " ] }",
         "cards[0].serial", "16 hexadecimal digits"},
        {"capacity not whole pages", R"({ "cards": [ )" + cardJson("a", "Kiv", "8000000001") + " ] }",
         "cards[0].capacityBytes", "multiple of 2048"},
        {"negative number",
         R"({ "cards": [ )" + cardJson("a", "Kiv", "8000000000", R"(, "life": -1)") + " ] }", "cards[0].life",
         "at least 0"},
        {"unknown field", R"({ "cards": [ )" + cardJson("a", "Kiv", "8000000000", R"(, "capacitybytes": 1)") + " ] }",
         "cards[0].capacitybytes", "unknown field"},
        {"bad controller", R"({ "cards": [ )" + a + R"( ], "pcie": { "slot": { "card": "a" }, "controller": "x" } })",
         "pcie.controller", "must be"},
        {"fault for an unknown card", R"({ "cards": [ )" + a + R"( ], "faults": { "zz": { "noMedium": true } } })",
         "faults.zz", "unknown card"},
        {"bad sense", R"({ "cards": [ )" + a + R"( ], "faults": { "a": { "command": "0x00", "sense": "x" } } })",
         "faults.a.sense", "K/ASC/ASCQ"},
        {"node used twice",
         R"({ "cards": [ )" + a + ", " + b + R"( ], "pcie": [ { "slot": { "card": "a", "node": "sdq" }, "controller": "none" },
              { "slot": { "card": "b", "node": "sdq" }, "controller": "none" } ] })",
         "pcie[1].slot.node", "used twice"},
        {"bad node name",
         R"({ "cards": [ )" + a + R"( ], "pcie": { "slot": { "card": "a", "node": "sd/x" }, "controller": "none" } })",
         "pcie.slot", "bad name"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeLab(dir, c.json);
        try {
            Lab::load(dir.path());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(dir.file("lab.json")), std::string::npos) << c.name << ": " << what;
            // The colon marks the end of the path, so a message about a longer path does not pass
            // for this one. An empty field searches for an empty string, which is found in any
            // message, so the file and the problem carry the check for that case.
            EXPECT_NE(what.find(std::string(c.field) + (c.field[0] ? ": " : "")), std::string::npos)
                << c.name << ": " << what;
            EXPECT_NE(what.find(c.problem), std::string::npos) << c.name << ": " << what;
        }
    }
    TempDir empty;
    EXPECT_THROW(Lab::load(empty.path()), std::runtime_error) << "no lab.json";
}

} // namespace

namespace {

// Every file and folder under root with its size and content stamp, the lab folder left out.
std::map<std::string, std::string> treeOutside(const std::filesystem::path& root, const std::filesystem::path& lab) {
    std::map<std::string, std::string> out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Both paths are compared as written, so lab has to be built from the same root. Skipping
        // the entry would not be enough: without disable_recursion_pending the iterator would
        // still walk into the folder.
        if (it->path() == lab) {
            it.disable_recursion_pending();
            continue;
        }
        // lstat describes a link itself and does not follow it, so a replaced link is noticed too.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // Mode, size and modification time to the nanosecond stand for the content. A rewrite that
        // keeps the size still changes the time, and a created or removed entry changes the map's
        // keys.
        out[it->path().string()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

} // namespace

// A careless lab file never reaches outside its folder: each case is refused naming the
// field, and nothing outside the lab folder is created or changed.
TEST(Lab, CarelessLabFilesStayInsideTheirFolder) {
    namespace fs = std::filesystem;
    const auto card = [](const std::string& id, const std::string& extra = "") {
        return R"({ "cards": [ )" + cardJson(id, "Kiv 8GB", "8000000000", extra) + " ] }";
    };
    // Disk is a whole JSON object, while extra follows the disks array and brings its own leading
    // comma.
    const auto drive = [](const std::string& disk, const std::string& extra = "") {
        return R"({ "drives": [ { "id": "d", "vendor": "V", "product": "P", "disks": [ )" + disk + " ]" + extra +
               " } ] }";
    };
    // A value inside 100000 arrays. The loader must refuse it by depth with an ordinary error;
    // descending that far by recursion could exhaust the stack.
    const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
    // Apart from the value under test the numbers fit: 1064960 is exactly 2048 sectors of 520
    // bytes, so the sector size is the only reason to refuse that disk.
    const struct {
        const char* name;
        std::string json;
        const char* link;  // symbolic link made in the lab folder, to <root>/outside
        const char* field;
        const char* problem;
    } cases[] = {
        {"image climbs out", card("a", R"(, "image": "../../etc/passwd")"), nullptr, "cards[0].image", "\"..\""},
        {"image absolute", card("a", R"(, "image": "/tmp/orlune-lab-x.img")"), nullptr, "cards[0].image",
         "relative path inside the lab folder"},
        {"image climbs out inside", card("a", R"(, "image": "media/../../x.img")"), nullptr, "cards[0].image", "\"..\""},
        {"card id climbs out", card("../../x"), nullptr, "cards[0].id", "plain name"},
        {"card id with a NUL", card(std::string("a\\u0000b")), nullptr, "cards[0].id", "NUL byte"},
        {"reader id with a slash",
         R"({ "readers": [ { "id": "r/1", "model": "MOLA-KR42", "serial": "S", "firmware": "2.12" } ] })", nullptr,
         "readers[0].id", "plain name"},
        {"drive id dot-dot", R"({ "drives": [ { "id": "..", "vendor": "V", "product": "P" } ] })", nullptr,
         "drives[0].id", "plain name"},
        {"sector size 0", drive(R"({ "image": "media/d.img", "sectorBytes": 0, "sizeBytes": 1048576 })"), nullptr,
         "drives[0].disks[0].sectorBytes", "power of two"},
        {"sector size not served", drive(R"({ "image": "media/d.img", "sectorBytes": 520, "sizeBytes": 1064960 })"),
         nullptr, "drives[0].disks[0].sectorBytes", "power of two"},
        {"drive image absolute", drive(R"({ "image": "/etc/passwd", "sizeBytes": 1048576 })"), nullptr,
         "drives[0].disks[0].image", "relative path"},
        {"100,000 nested levels", drive(R"({ "image": "media/d.img", "sizeBytes": 1048576 })", R"(, "extra": )" + deep),
         nullptr, "drives.extra", "nested deeper than"},
        {"folder link leading out", card("a", R"(, "image": "out/a.img")"), "out", "cards[0].image",
         "leads outside the lab folder"},
        {"image link leading out", card("a", R"(, "image": "passwd.img")"), "passwd.img", "cards[0].image",
         "leads outside the lab folder"},
        {"dangling link leading out", card("a", R"(, "image": "new.img")"), "new.img", "cards[0].image",
         "leads nowhere"},
    };
    for (const auto& c : cases) {
        TempDir root;
        // The lab sits two levels below root so that climbing paths still end inside the temporary
        // folder: "../../etc/passwd" leads to root's own etc/passwd, made below, where a write
        // would show in the snapshot.
        const fs::path labDir = fs::path(root.path()) / "x" / "lab";
        fs::create_directories(labDir);
        fs::create_directories(fs::path(root.path()) / "etc");
        fs::create_directories(fs::path(root.path()) / "outside");
        std::ofstream(fs::path(root.path()) / "etc" / "passwd") << "root:x:0:0\n";
        std::ofstream(fs::path(root.path()) / "outside" / "passwd.img") << "keep\n";
        if (c.link) {
            // "out" links to the folder itself and the other names to a file in it. passwd.img
            // exists there and new.img does not, which makes the last case a dangling link.
            const std::string target = std::string(c.link) == "out" ? "outside" : "outside/" + std::string(c.link);
            fs::create_symlink(fs::path(root.path()) / target, labDir / c.link);
        }
        std::ofstream(labDir / "lab.json") << c.json;
        // Taken after the last file is set up and just before the load, so a difference found
        // later was made by the load.
        const auto before = treeOutside(root.path(), labDir);
        try {
            Lab::load(labDir.string());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find((labDir / "lab.json").string()), std::string::npos) << c.name << ": " << what;
            EXPECT_NE(what.find(std::string(c.field) + ": "), std::string::npos) << c.name << ": " << what;
            EXPECT_NE(what.find(c.problem), std::string::npos) << c.name << ": " << what;
        }
        EXPECT_EQ(treeOutside(root.path(), labDir), before) << c.name;
    }
}

// Loading makes only the images that are missing; an image that is there is never grown,
// cut or written, and a short one is refused naming the field.
TEST(Lab, LoadingNeverChangesAnImageThatIsThere) {
    TempDir dir;
    writeLab(dir, R"({ "cards": [ )" + cardJson("a", "Kiv 8GB", "8000000000") + R"( ],
      "drives": [ { "id": "d", "vendor": "V", "product": "P",
                    "disks": [ { "image": "media/d.img", "sectorBytes": 4096, "sizeBytes": 1048576 } ] } ] })");
    std::filesystem::create_directories(dir.file("media"));
    // Five bytes where the card needs 8000000000.
    std::ofstream(dir.file("media/a.img")) << "short";
    try {
        Lab::load(dir.path());
        ADD_FAILURE() << "a short image was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cards[0].image: "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("left as it is"), std::string::npos) << e.what();
    }
    EXPECT_EQ(std::filesystem::file_size(dir.file("media/a.img")), 5U);
    // The drive's entry is valid and its image is missing, so a load that made images before
    // finishing its checks would have left this one behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("media/d.img"))) << "nothing made past the refusal";

    // A longer image stays as long as it is; a missing one is made at the medium's size.
    std::filesystem::resize_file(dir.file("media/a.img"), 8000000000ULL + 4096);
    auto lab = Lab::load(dir.path());
    EXPECT_EQ(std::filesystem::file_size(dir.file("media/a.img")), 8000000000ULL + 4096);
    EXPECT_EQ(std::filesystem::file_size(dir.file("media/d.img")), 1048576U);
    EXPECT_EQ(lab->drives().at(0).disks.at(0).sectorBytes, 4096U);
}

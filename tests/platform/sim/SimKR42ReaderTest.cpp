// The simulated serial-ROM readers (MOLA-KR42, MOLA-KR43, MOLA-KW500 halves) on the disk node of
// their slots as a lab builds them: the vendor-mode gate, the ROM in the lab's state, each fault
// knob, the card commands that still reach the card, the KW500 shapes, and the lab's checks.
#include "platform/ByteOrder.h"
#include "platform/Records.h"
#include "platform/sim/Lab.h"
#include "platform/sim/SimTopology.h"
#include "platform/support/SimReaderSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>

using namespace platformtest;
using platform::sim::Lab;

namespace {

using Bytes = std::vector<std::uint8_t>;

// SCSI CHECK CONDITION; key and asc in the reply give the reason.
constexpr std::uint8_t kCheckCondition = 0x02;

// A printf format with two gaps: the card id, and the last character of the serial, which
// completes 15 fixed ones. Cards in one lab thus get different serials.
constexpr char kCard[] = R"({ "id": "%s", "product": "Kiv 32GB", "capacityBytes": 1073741824, "pageBytes": 2048,
               "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDE%s" })";

std::string card(const std::string& id, const char* last) {
    // snprintf cuts text that doesn't fit instead of overrunning the buffer, but the cut would
    // leave broken JSON, so ids have to stay short.
    char text[512];
    std::snprintf(text, sizeof text, kCard, id.c_str(), last);
    return text;
}

using Reply = ReaderReply;

// load() builds any lab, while loadKR42() builds the one-reader lab and also sets node and reader.
// The command helpers fall back to node when no other node is given, so a test that calls load()
// itself must name the node in each call. Vendor mode is state of the reader, and ROM reads and
// writes depend on an earlier vendor(true).
class KR42ReaderTest : public ::testing::Test {
protected:
    // extra lands right after the cards array, so it must be empty or begin with a comma. If
    // Lab::load throws, lab keeps its previous value.
    void load(const std::string& readers, const std::string& cards, const std::string& extra = "") {
        std::ofstream(dir.file("lab.json")) << "{ \"readers\": [" << readers << "], \"cards\": [" << cards << "]"
                                            << extra << " }";
        lab = Lab::load(dir.path());
    }
    void loadKR42(const std::string& extra = "") {
        load(R"({ "id": "kr42", "model": "MOLA-KR42", "serial": "KR42000001", "firmware": "2.12",
                  "driverBound": true, "slots": [ { "card": "c42" } ] })",
             card("c42", "F"), extra);
        node = lab->placeOf("c42")->node;
        reader = lab->kr42Reader("kr42");
        ASSERT_NE(reader, nullptr);
    }

    Reply command(const std::string& on, Bytes cdb, Bytes data, std::uint32_t flags) {
        return readerCommand(lab->machine(), on, std::move(cdb), std::move(data), flags);
    }
    // The nine-byte CDB is FC FF, six key bytes, then 1 to enter vendor mode or 0 to leave it. Six
    // bytes are copied from key whatever its length, so a shorter one would be read past its end.
    Reply vendor(bool on, const char* key = "RARUDA", const std::string& at = "") {
        Bytes cdb{0xFC, 0xFF};
        cdb.insert(cdb.end(), key, key + 6);
        cdb.push_back(on ? 1 : 0);
        return command(at.empty() ? node : at, cdb, {}, platform::SCCMD_NONE);
    }
    // Address and size are big-endian, at bytes 4 and 7: address 0x7FF0 with size 16 gives 7F F0
    // and 00 10.
    static Bytes romCdb(std::uint8_t sub, std::uint16_t address, std::uint16_t size) {
        Bytes cdb{0xFC, sub, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
        platform::putBe16(cdb.data() + 4, address);
        platform::putBe16(cdb.data() + 7, size);
        return cdb;
    }
    Reply read(std::uint16_t address, std::uint16_t size, const std::string& at = "") {
        return command(at.empty() ? node : at, romCdb(0xFC, address, size), Bytes(size), platform::SCCMD_READ);
    }
    // The size in the CDB comes from the data, so the two can't disagree; it has 16 bits, which
    // limits one write to 65535 bytes.
    Reply write(std::uint16_t address, const Bytes& data, const std::string& at = "") {
        return command(at.empty() ? node : at, romCdb(0xFD, address, static_cast<std::uint16_t>(data.size())), data,
                       platform::SCCMD_WRITE);
    }
    // START STOP UNIT with the load/eject bit set and the start bit clear, which asks for an
    // eject.
    Reply eject() { return command(node, {0x1B, 0, 0, 0, 0x02}, {}, platform::SCCMD_NONE); }
    // The buffer is far larger than the allocation length, so the size of the reply shows how much
    // the reader returned and not where the buffer ended.
    Reply inquiry(std::uint8_t alloc = 0x28) {
        return command(node, {0x12, 0, 0, 0, alloc}, Bytes(2048), platform::SCCMD_READ);
    }
    // Gives the message of the refusal, or "loaded" when nothing was thrown. The callers search
    // the result for a field path, so an accepted lab fails their check too.
    std::string loadFailure(const std::string& readers, const std::string& cards = "", const std::string& extra = "") {
        try {
            load(readers, cards, extra);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "loaded";
    }

    TempDir dir;
    std::unique_ptr<Lab> lab;
    std::string node;
    std::shared_ptr<platform::sim::SimKR42Reader> reader;
};

TEST_F(KR42ReaderTest, RomCommandsNeedVendorModeAndTheRomLastsInTheLabState) {
    loadKR42();
    const Bytes initial = reader->rom();
    // 0x8000 is 32768 bytes, so the last valid address is 0x7FFF and the four bytes checked next
    // are the end of the ROM.
    ASSERT_EQ(initial.size(), 0x8000u);
    EXPECT_EQ(Bytes(initial.begin() + 0x7FFC, initial.end()), Bytes({0x5A, 0xA5, 0xAA, 0x55}));

    // Outside vendor mode even a valid read is refused, as an illegal request (key 5) with a
    // command sequence error (asc 2C).
    Reply r = read(0, 16);
    EXPECT_EQ(r.status, kCheckCondition);
    EXPECT_EQ(r.key, 0x05);
    EXPECT_EQ(r.asc, 0x2C);
    EXPECT_EQ(write(0x100, {1, 2, 3}).asc, 0x2C);
    // A wrong key gets asc 24, an invalid field in the CDB, and must not open vendor mode.
    EXPECT_EQ(vendor(true, "RARUDX").asc, 0x24) << "a wrong key";

    ASSERT_EQ(vendor(true).status, 0);
    EXPECT_TRUE(reader->inVendorMode());
    // 0x7FF0 plus 16 is exactly 0x8000, so this read touches the last byte and is still allowed.
    r = read(0x7FF0, 16);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.data, Bytes(initial.begin() + 0x7FF0, initial.end()));
    // 0x7FF8 plus 16 is 0x8008, eight bytes too far; the whole read is refused with asc 21,
    // address out of range.
    EXPECT_EQ(read(0x7FF8, 16).asc, 0x21) << "past the ROM";
    ASSERT_EQ(write(0x0100, {1, 2, 3}).status, 0);
    EXPECT_EQ(read(0x0100, 3).data, Bytes({1, 2, 3}));
    ASSERT_EQ(vendor(false).status, 0);
    EXPECT_FALSE(reader->inVendorMode());

    // Another program on the lab sees the written ROM and the firmware text.
    reader->setFirmware("2.20");
    // The second lab is built from the folder alone, so equal values prove that the ROM and the
    // firmware text were saved there.
    auto other = Lab::load(dir.path());
    EXPECT_EQ(other->kr42Reader("kr42")->rom(), reader->rom());
    EXPECT_EQ(other->kr42Reader("kr42")->firmware(), "2.20");

    // The log holds every command, the refused ones too.
    EXPECT_EQ(reader->log().size(), 9u);
}

TEST_F(KR42ReaderTest, InquiryEjectAndCardCommands) {
    loadKR42();
    Reply r = inquiry();
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 0x28u);
    // Bytes 8 to 35 are the vendor in 8 characters, the product in 16 and the revision in 4,
    // padded with spaces.
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 36), "Tavo    MOLA-KR42       2.12");
    EXPECT_EQ(eject().status, 0);
    EXPECT_NE(lab->machine().device(node), nullptr) << "the card stays in";
    // The card's media information through the second generation's wrapped form reaches the card.
    const std::size_t cardCommands = lab->card("c42")->log().size();
    r = command(node, {0xF7, 0x00, 0xF1, 0x00, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, Bytes(2048), platform::SCCMD_READ);
    EXPECT_EQ(r.status, 0);
    // Compared with a count taken just before, since earlier commands of this test may have
    // reached the card too.
    EXPECT_EQ(lab->card("c42")->log().size(), cardCommands + 1);
    EXPECT_EQ(reader->log().back().cdb[0], 0xF7);
}

TEST_F(KR42ReaderTest, EachKnobStrikesItsCommand) {
    loadKR42();
    // check runs only after its knob is set. It may assume vendor mode, except in the
    // refuseVendorOn case.
    struct Case {
        const char* fault;
        std::function<void()> check;
    };
    const std::vector<Case> cases{
        {R"({"refuseEject": true})", [&] { EXPECT_EQ(eject().key, 0x04); }},
        {R"({"refuseVendorOn": 2})",
         [&] {
             // The number is a countdown: two attempts are refused and the third is accepted.
             EXPECT_EQ(vendor(true).status, kCheckCondition);
             EXPECT_EQ(vendor(true).status, kCheckCondition);
             EXPECT_EQ(vendor(true).status, 0);
             EXPECT_EQ(vendor(false).status, 0);
         }},
        {R"({"refuseReadPiece": 3})",
         [&] {
             ASSERT_EQ(vendor(true).status, 0);
             // Pieces are 2048 bytes and count from 0, so piece 3 starts at 3 * 2048 = 6144 =
             // 0x1800. The reads at 0x1000 and 0x2000 are pieces 2 and 4, its neighbours, and must
             // pass.
             EXPECT_EQ(read(0x1000, 2048).status, 0);
             EXPECT_EQ(read(0x1800, 2048).key, 0x04);
             EXPECT_EQ(read(0x1800, 2048).key, 0x04) << "every time";
             EXPECT_EQ(read(0x2000, 2048).status, 0);
         }},
        {R"({"refuseWrites": 2, "refuseWriteAddress": 256})",
         [&] {
             const Bytes before = reader->rom();
             // The knob's address 256 is 0x100. A write elsewhere passes and doesn't use up one of
             // the two refusals.
             EXPECT_EQ(write(0x0200, {9}).status, 0) << "another address";
             EXPECT_EQ(write(0x0100, {9}).key, 0x04);
             EXPECT_EQ(write(0x0100, {9}).key, 0x04);
             // A refused write must leave the ROM byte as it was.
             EXPECT_EQ(reader->rom()[0x100], before[0x100]);
             EXPECT_EQ(write(0x0100, {9}).status, 0);
             EXPECT_EQ(reader->rom()[0x100], 9);
         }},
        {R"({"mismatches": 1})",
         [&] {
             // The write reports success, yet its first byte reads back as 0xF0 instead of 0x0F,
             // so only a read after the write reveals the fault. One mismatch is spent by that,
             // and the same write then sticks.
             EXPECT_EQ(write(0x0300, {0x0F, 1}).status, 0);
             EXPECT_EQ(read(0x0300, 2).data, Bytes({0xF0, 1}));
             EXPECT_EQ(write(0x0300, {0x0F, 1}).status, 0);
             EXPECT_EQ(read(0x0300, 2).data, Bytes({0x0F, 1}));
         }},
        {R"({"revisionText": "212"})",
         [&] {
             const Bytes data = inquiry().data;
             // A text shorter than the four-character revision field is filled up with a space.
             EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "212 ");
         }},
        {R"({"inquiryBytes": 32})", [&] { EXPECT_EQ(inquiry().data.size(), 32u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        lab->setFaults("kr42", c.fault);
        // Cases enter vendor mode here, apart from the one whose knob refuses that very command
        // and which has to count the attempts itself.
        if (std::string(c.fault).find("Vendor") == std::string::npos) {
            ASSERT_EQ(vendor(true).status, 0);
        }
        c.check();
        // Knobs are cleared before vendor mode is left, so the next case starts with no fault and
        // the gate closed.
        lab->setFaults("kr42", "{}");
        ASSERT_EQ(vendor(false).status, 0);
    }
}

TEST_F(KR42ReaderTest, Kw500HalvesEachHaveTheirOwnRomAndAHalfMayStandAlone) {
    load(R"({ "id": "kw-usb", "model": "MOLA-KW500", "serial": "KW5A", "pair": "KW5B", "firmware": "2.16",
              "location": "0x14100000", "slots": [ { "card": "a" }, { "card": "b" } ] },
            { "id": "kw-tb", "model": "MOLA-KW500", "serial": "KW5C", "pair": "KW5D", "firmware": "2.16",
              "bus": "thunderbolt" },
            { "id": "kw-one", "model": "MOLA-KW500", "serial": "KW5E", "firmware": "2.15",
              "location": "0x1f000000", "slots": [ { "card": "c" } ] },
            { "id": "kr43", "model": "MOLA-KR43", "serial": "KR43", "firmware": "2.16" })",
         card("a", "A") + "," + card("b", "B") + "," + card("c", "C"));
    // kr42Reader counts halves from 0, while the "half" knob further down counts from 1.
    auto first = lab->kr42Reader("kw-usb", 0);
    auto second = lab->kr42Reader("kw-usb", 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // 0xC000 is 49152 bytes, half as much again as the ROM of a MOLA-KR42; the MOLA-KR43 has this
    // size too.
    EXPECT_EQ(first->rom().size(), 0xC000u);
    EXPECT_EQ(first->rom()[2], 0x06);
    EXPECT_EQ(lab->kr42Reader("kr43")->rom().size(), 0xC000u);
    // A half that doesn't exist and an unknown reader id both give null, not an exception.
    EXPECT_EQ(lab->kr42Reader("kw-one", 1), nullptr);
    EXPECT_EQ(lab->kr42Reader("nope"), nullptr);

    // A ROM write on one half's node leaves the other half's ROM as it was.
    const std::string a = lab->placeOf("a")->node, b = lab->placeOf("b")->node;
    // load() doesn't set node, so each command names the node of the half it is meant for.
    ASSERT_EQ(vendor(true, "RARUDA", a).status, 0);
    EXPECT_EQ(write(0x0200, {0xAB}, a).status, 0);
    // Vendor mode belongs to one half: opening it on the first leaves the second refusing with a
    // sequence error.
    EXPECT_EQ(write(0x0200, {0xAB}, b).asc, 0x2C) << "the second half is not in vendor mode";
    EXPECT_EQ(first->rom()[0x200], 0xAB);
    EXPECT_NE(second->rom()[0x200], 0xAB);
    // Half 2 is the object at index 1, so the knob must show on second and not on first.
    lab->setFaults("kw-usb", R"({"half": 2, "refuseEject": true})");
    EXPECT_TRUE(second->faults().refuseEject);
    EXPECT_FALSE(first->faults().refuseEject);

    // The tree: two USB halves at paired locations; two Thunderbolt halves below sibling
    // bridges; the lone half alone at its location.
    auto& tree = lab->machine().deviceTree();
    std::vector<platform::DeviceEntry> halves;
    tree.matching(platform::EntryMatch::byName("MOLA-KW500"), halves);
    // Two USB halves, two Thunderbolt halves and the lone one make five; the MOLA-KR43 has another
    // name and isn't matched.
    ASSERT_EQ(halves.size(), 5u);
    std::vector<std::uint64_t> locations;
    for (const auto& h : halves) {
        auto loc = tree.property(h, "locationID");
        // An entry without a readable location counts as 0, which equals none of the locations
        // looked for below.
        locations.push_back(loc && loc->asUnsigned() ? *loc->asUnsigned() : 0);
    }
    // The first half sits at the location given in the lab, and its pair one port digit further:
    // 0x14100000 becomes 0x14200000.
    EXPECT_EQ(std::count(locations.begin(), locations.end(), 0x14100000u), 1);
    EXPECT_EQ(std::count(locations.begin(), locations.end(), 0x14200000u), 1);
    EXPECT_EQ(std::count(locations.begin(), locations.end(), 0x1f000000u), 1);
    std::vector<platform::DeviceEntry> bridges;
    tree.matching(platform::EntryMatch::byName("pci-bridge"), bridges);
    EXPECT_EQ(bridges.size(), 3u) << "the upstream bridge and two siblings";

    // Hot-plug: the lone half goes and comes with its card.
    lab->disconnectDevice("kw-one");
    // While its reader is unplugged the card still has a place, but with an empty node. Node names
    // have to be looked up again after a reconnect, not kept.
    EXPECT_TRUE(lab->placeOf("c")->node.empty());
    lab->connectDevice("kw-one");
    EXPECT_FALSE(lab->placeOf("c")->node.empty());
}

TEST_F(KR42ReaderTest, BadLabValuesAreRefusedWithTheirField) {
    // short.rom has the wrong size for either model. kr42.rom, with 32768 bytes, fits a MOLA-KR42
    // and serves to show that a MOLA-KR43 refuses it.
    std::ofstream(dir.file("short.rom"), std::ios::binary) << std::string(100, 'x');
    std::ofstream(dir.file("kr42.rom"), std::ios::binary) << std::string(0x8000, 'x');
    // field is the text the message must contain: the path of the bad value and, in most cases,
    // the start of the reason.
    struct Case {
        std::string readers;
        std::string extra;
        const char* field;
    };
    // Some values are wrong only in their setting. Piece 40 lies beyond the 16 pieces of a
    // 32768-byte ROM, and location 0x1f000000 is accepted for a lone MOLA-KW500 half but not for
    // one with a pair, whose second location is derived from a port digit.
    const std::vector<Case> cases{
        {R"({ "id": "r", "model": "MOLA-KR99", "serial": "S", "firmware": "2.12", "slots": [] })", "",
         "readers[0].model: unknown reader model"},
        {R"({ "id": "r", "model": "MOLA-KR42", "serial": "S", "firmware": "2.12", "slots": [], "rom": "short.rom" })", "",
         "readers[0].rom: a MOLA-KR42 ROM holds 32768 bytes"},
        {R"({ "id": "r", "model": "MOLA-KR43", "serial": "S", "firmware": "2.16", "slots": [], "rom": "kr42.rom" })", "",
         "readers[0].rom: a MOLA-KR43 ROM holds 49152 bytes"},
        {R"({ "id": "r", "model": "MOLA-KR42", "serial": "S", "firmware": "2.12", "slots": [], "rom": "../x" })", "",
         "readers[0].rom: must be a path inside the lab folder"},
        {R"({ "id": "r", "model": "MOLA-KR42", "serial": "S", "firmware": "2.12", "slots": [] })",
         R"(, "faults": { "r": { "refuseReadPiece": 40 } })", "faults.r.refuseReadPiece"},
        {R"({ "id": "r", "model": "MOLA-KR42", "serial": "S", "firmware": "2.12", "slots": [] })",
         R"(, "faults": { "r": { "half": 2 } })", "faults.r.half: reader \"r\" has no such half"},
        {R"({ "id": "r", "model": "MOLA-KR42", "serial": "S", "firmware": "2.12", "slots": [] })",
         R"(, "faults": { "r": { "revisionText": "2.123" } })", "faults.r.revisionText: at most 4 characters"},
        {R"({ "id": "r", "model": "MOLA-KW500", "serial": "S", "pair": "T", "firmware": "2.16",
              "location": "0x1f000000" })", "", "readers[0].location: a MOLA-KW500's location needs a port digit"},
        {R"({ "id": "r", "model": "MOLA-KW500", "serial": "S", "firmware": "2.16", "slots": [ {}, {} ] })", "",
         "readers[0].slots: a MOLA-KW500 half without a pair has one slot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // Each case overwrites lab.json in the same folder, so the ROM files written above stay
        // available to all of them.
        const std::string what = loadFailure(c.readers, "", c.extra);
        EXPECT_NE(what.find(c.field), std::string::npos) << what;
    }
    // A state ROM of the wrong size (a model changed under a kept state) is refused too.
    std::filesystem::create_directories(dir.file("state"));
    // This comes after the loop because its cases use the id "r" too and would find the file. The
    // 32768 bytes suit a MOLA-KR42, but the reader loaded next needs 49152.
    std::ofstream(dir.file("state/r.rom.bin"), std::ios::binary) << std::string(0x8000, 'x');
    const std::string what =
        loadFailure(R"({ "id": "r", "model": "MOLA-KR43", "serial": "S", "firmware": "2.16", "slots": [] })");
    // The path is the same as for a bad "rom" value; the word "state" after it tells that the
    // saved copy is at fault and not the lab file.
    EXPECT_NE(what.find("readers[0].rom: state"), std::string::npos) << what;
}

} // namespace

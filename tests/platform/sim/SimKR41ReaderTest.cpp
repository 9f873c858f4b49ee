// The simulated first-generation reader's own firmware commands, on the disk node of its slot,
// as a lab builds it: the protocol, the fault knobs, the flashed image in the lab's state, and
// the card commands that still reach the card behind it.
#include "platform/ByteOrder.h"
#include "platform/Records.h"
#include "platform/sim/Lab.h"
#include "platform/support/SimReaderSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <unistd.h>

using namespace platformtest;
using platform::sim::Lab;

namespace {

using Bytes = std::vector<std::uint8_t>;

// SCSI CHECK CONDITION: the command was refused, and key and asc in the reply say why. The table
// of fault knobs writes the same status as a plain 2.
constexpr std::uint8_t kCheckCondition = 0x02;

// The faults argument is pasted in as the raw value of the top-level key, so it must be a whole
// JSON object keyed by device id, such as { "kr41": { ... } }. An empty string leaves the key out.
std::string labJson(const std::string& faults = "") {
    return R"({
  "readers": [ { "id": "kr41", "model": "MOLA-KR41", "serial": "KR41000001", "firmware": "1.06",
                 "driverBound": true, "slots": [ { "card": "c41" } ] } ],
  "cards": [ { "id": "c41", "product": "Kiv 32GB", "capacityBytes": 1073741824, "pageBytes": 2048,
               "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDEF" } ])" +
           (faults.empty() ? std::string() : ",\n  \"faults\": " + faults) + "\n}";
}

using Reply = ReaderReply;

// Tests drive the reader only by commands sent to the card's node, then check the effects directly
// on the reader object and its log. load() must come first, since it fills lab, node and reader.
// dir is declared before lab, so the folder outlives the lab that was loaded from it.
class KR41ReaderTest : public ::testing::Test {
protected:
    // The unnamed stream closes at the end of its statement, so lab.json is complete on disk
    // before Lab::load reads it.
    void load(const std::string& faults = "") {
        std::ofstream(dir.file("lab.json")) << labJson(faults);
        lab = Lab::load(dir.path());
        node = lab->placeOf("c41")->node;
        reader = lab->kr41Reader("kr41");
        ASSERT_NE(reader, nullptr);
    }

    Reply command(Bytes cdb, Bytes data, std::uint32_t flags) {
        return readerCommand(lab->machine(), node, std::move(cdb), std::move(data), flags);
    }
    // The length is carried only by the size of the buffer. The three-byte CDB has the subcommand
    // at index 2, where the log checks look for it.
    Reply in(std::uint8_t sub, std::uint32_t length) { return command({0xFC, 0x00, sub}, Bytes(length), platform::SCCMD_READ); }
    // The four reply bytes are the division size, big-endian: 00 01 00 00 is 65536.
    Reply start() { return in(0xC0, 4); }
    Reply end() { return command({0xFC, 0x00, 0xC1}, {}, platform::SCCMD_NONE); }
    // One flash write of chunk (a multiple of 1 KiB) with a correct header unless told.
    Reply write(const Bytes& chunk, std::uint8_t count, const char* tag = "PelorinFirmware ", int spoilSum = -1) {
        // A 1 KiB header goes before the chunk. Zero filling leaves the checksum slots of absent
        // KiBs at zero.
        Bytes block(1024 + chunk.size(), 0);
        // Exactly 16 bytes are copied, so a tag must have at least 16 characters; the default
        // reaches that by its trailing space.
        std::memcpy(block.data(), tag, 16);
        std::memcpy(block.data() + 16, "Tavo    ", 8);
        std::memcpy(block.data() + 40, "1006", 4);
        // Each KiB has a one-byte checksum, the sum of its bytes modulo 256, from offset 44 on.
        // There are 63 slots at most, so a full 64 KiB chunk fills 44 to 106 and its last KiB has
        // no sum. The min keeps a chunk such as 1000 bytes from being read past its end.
        for (std::size_t k = 0; k < 63 && k * 1024 < chunk.size(); ++k)
            block[44 + k] = static_cast<std::uint8_t>(
                std::accumulate(chunk.begin() + static_cast<std::ptrdiff_t>(k * 1024),
                                chunk.begin() + static_cast<std::ptrdiff_t>(std::min(chunk.size(), (k + 1) * 1024)), 0u));
        // spoilSum is a zero-based KiB index: 1 alters byte 45, the sum of the second KiB. Adding
        // one changes the byte whatever its value, even when 255 wraps to 0.
        if (spoilSum >= 0) ++block[44 + static_cast<std::size_t>(spoilSum)];
        std::copy(chunk.begin(), chunk.end(), block.begin() + 1024);
        Bytes cdb{0xFC, 0x00, 0xC2, count, 0, 0, 0, 0};
        // The length in bytes 4 to 7 includes the header: a 2048-byte chunk gives 3072, stored as
        // 00 00 0C 00.
        platform::putBe32(cdb.data() + 4, static_cast<std::uint32_t>(block.size()));
        return command(cdb, block, platform::SCCMD_WRITE);
    }

    // i * 7 alone would repeat in each KiB once cut to a byte, so i >> 10 shifts every KiB by one
    // more. With seed 1, byte 0 is 1 and byte 1024 is 2, which makes a misplaced KiB show in the
    // image.
    static Bytes pattern(std::size_t n, std::uint8_t seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 10));
        return b;
    }

    TempDir dir;
    std::unique_ptr<Lab> lab;
    std::string node;
    std::shared_ptr<platform::sim::SimKR41Reader> reader;
};

TEST_F(KR41ReaderTest, AnUpdateOfCleanChunksBecomesTheFlashedImageThatALaterProgramSees) {
    load();
    const Reply version = in(0xC3, 16);
    ASSERT_EQ(version.status, 0);
    // The text is padded with zeros to the 16 bytes asked for.
    EXPECT_EQ(version.data, Bytes({'1', '.', '0', '6', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Reply s = start();
    ASSERT_EQ(s.status, 0);
    EXPECT_EQ(s.data, Bytes({0x00, 0x01, 0x00, 0x00}));
    const Bytes first = pattern(65536, 1), second = pattern(65536, 99);
    // Counts start at 1 and rise by one per write. Both chunks have the 65536 bytes that start
    // reported as the division size.
    EXPECT_EQ(write(first, 1).status, 0);
    EXPECT_EQ(write(second, 2).status, 0);
    EXPECT_EQ(end().status, 0);

    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    // The image is the chunks joined in order of writing, without their headers.
    EXPECT_EQ(reader->flashedImage(), expected);
    // Another program on the lab: a lab loaded anew from the same folder.
    auto other = Lab::load(dir.path());
    EXPECT_EQ(other->kr41Reader("kr41")->flashedImage(), expected);

    // The reader's log holds its commands in order.
    std::vector<std::uint8_t> subs;
    for (const auto& e : reader->log()) subs.push_back(e.cdb[2]);
    // The version query counts as a reader command too, so it leads the list.
    EXPECT_EQ(subs, Bytes({0xC3, 0xC0, 0xC2, 0xC2, 0xC1}));
}

TEST_F(KR41ReaderTest, CardCommandsStillReachTheCardBehindTheReader) {
    load();
    const Reply inquiry = command({0x12, 0x00, 0x00, 0x00, 0x24}, Bytes(36), platform::SCCMD_READ);
    ASSERT_EQ(inquiry.status, 0);
    // The product field of INQUIRY data starts at byte 16. It names the reader, not the card.
    EXPECT_EQ(std::string(inquiry.data.begin() + 16, inquiry.data.begin() + 25), "MOLA-KR41");
    // Media information through the reader's wrapped form.
    const Reply info = command({0xFC, 0x00, 0xF1, 0x00, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, Bytes(2048), platform::SCCMD_READ);
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.data[8], 0x01);
    // Both commands appear in both logs, so the INQUIRY reaches the card as well, although its
    // product text is the reader's.
    EXPECT_EQ(lab->card("c41")->log().size(), 2u);
    EXPECT_EQ(reader->log().size(), 2u);
}

TEST_F(KR41ReaderTest, ChunksOutOfProtocolSpoilTheUpdateAndKeepTheOldImage) {
    load();
    const Bytes chunk = pattern(2048, 5);
    // Without a started update.
    Reply r = write(chunk, 1);
    // Key 5 is an illegal request and asc 2C a command sequence error: the chunk is well formed,
    // but no update is open.
    EXPECT_EQ(r.status, kCheckCondition);
    EXPECT_EQ(r.key, 0x05);
    EXPECT_EQ(r.asc, 0x2C);
    EXPECT_EQ(end().asc, 0x2C);

    ASSERT_EQ(start().status, 0);
    ASSERT_EQ(write(chunk, 1).status, 0);
    ASSERT_EQ(end().status, 0);
    // A real image is flashed first, so that the checks below can tell a kept image from one that
    // was never there.
    const Bytes flashed = reader->flashedImage();
    ASSERT_EQ(flashed, chunk);

    struct Case {
        const char* what;
        std::function<Reply()> send;
    };
    // The lambdas delay each write until the loop has opened an update. The count case sends 2 as
    // the first write, and 66560 bytes are 65 KiB, one over the limit.
    const std::vector<Case> cases{
        {"a wrong tag", [&] { return write(chunk, 1, "PelorinFirmwarX "); }},
        {"a wrong checksum", [&] { return write(chunk, 1, "PelorinFirmware ", 1); }},
        {"a count out of order", [&] { return write(chunk, 2); }},
        {"a chunk of no whole KiB", [&] { return write(pattern(1000, 1), 1); }},
        {"a chunk over 64 KiB", [&] { return write(pattern(66560, 1), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new start clears the failure of the case before, so each case is judged alone.
        ASSERT_EQ(start().status, 0);
        r = c.send();
        EXPECT_EQ(r.status, kCheckCondition);
        EXPECT_EQ(r.key, 0x05);
        // Asc 26, an invalid field in the parameter list, sets bad content apart from the 2C of a
        // bad sequence.
        EXPECT_EQ(r.asc, 0x26);
        // The end must fail as well; if it passed, a spoiled update could replace the image.
        EXPECT_EQ(end().status, kCheckCondition);
        EXPECT_EQ(reader->flashedImage(), flashed);
    }
}

// A whole run of INQUIRY, version, start, two writes and end under each knob: the statuses
// (a refused start leaves the writes and the end out of sequence; a failed write spoils the
// update, so what follows it fails too) and whether an image was flashed.
TEST_F(KR41ReaderTest, EachFaultKnobFailsItsStep) {
    struct Case {
        const char* fault;
        Bytes statuses;
        bool flashed;
    };
    // Write numbers in the knobs count from 1: refuseWriteAt 2 lets the first write through, while
    // checksumMismatchAt 1 fails the first, and the second and the end with it.
    const std::vector<Case> cases{
        {R"({"refuseInquiry": true})", {2, 0, 0, 0, 0, 0}, true},
        {R"({"refuseVersion": true})", {0, 2, 0, 0, 0, 0}, true},
        {R"({"refuseStart": true})", {0, 0, 2, 2, 2, 2}, false},
        {R"({"refuseWriteAt": 2})", {0, 0, 0, 0, 2, 2}, false},
        {R"({"checksumMismatchAt": 1})", {0, 0, 0, 2, 2, 2}, false},
        {R"({"refuseEnd": true})", {0, 0, 0, 0, 0, 2}, false},
    };
    load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The new fault set replaces the previous one, which is why the second row expects its
        // INQUIRY to pass again.
        lab->applyEvent(R"({"op": "fault", "device": "kr41", "fault": )" + std::string(c.fault) + "}");
        ::unlink((dir.path() + "/state/kr41.firmware.bin").c_str());
        // The statuses are read from the log, so entries of the previous case must go first.
        reader->clearLog();
        command({0x12, 0x00, 0x00, 0x00, 0x24}, Bytes(36), platform::SCCMD_READ);
        in(0xC3, 16);
        start();
        write(pattern(1024, 1), 1);
        write(pattern(1024, 2), 2);
        end();
        Bytes statuses;
        for (const auto& e : reader->log()) statuses.push_back(e.status);
        EXPECT_EQ(statuses, c.statuses);
        // The image file was removed before the run, so a non-empty image can only come from this
        // run.
        EXPECT_EQ(!reader->flashedImage().empty(), c.flashed);
    }
}

TEST_F(KR41ReaderTest, ReplyKnobsChangeWhatTheReaderAnswers) {
    load(R"({ "kr41": { "divisionSize": 32768, "versionText": "1.6x" } })");
    // 32768 is 0x00008000, so only the third byte is set.
    EXPECT_EQ(start().data, Bytes({0x00, 0x00, 0x80, 0x00}));
    const Reply v = in(0xC3, 16);
    EXPECT_EQ(std::string(v.data.begin(), v.data.begin() + 4), "1.6x");
    // setFaults takes the knobs of one device, without the id level that the faults section of
    // lab.json has.
    lab->setFaults("kr41", R"({"versionText": "106"})");
    // Building the string from a pointer relies on a zero byte after the text, which the padding
    // of the 16-byte reply supplies.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in(0xC3, 16).data.data())), "106");
    // An empty object puts the defaults back, here the division size of 65536.
    lab->setFaults("kr41", "{}");
    EXPECT_EQ(start().data, Bytes({0x00, 0x01, 0x00, 0x00}));
}

TEST_F(KR41ReaderTest, BadReaderFaultsAreRefusedWithTheirField) {
    load();
    // 256 is one more than the count byte of a write can hold.
    EXPECT_THROW(lab->setFaults("kr41", R"({"refuseWriteAt": 256})"), std::runtime_error);
    // The text has 17 characters, one more than the version reply has room for.
    EXPECT_THROW(lab->setFaults("kr41", R"({"versionText": "12345678901234567"})"), std::runtime_error);
    EXPECT_THROW(lab->setFaults("kr41", R"({"noMedium": true})"), std::runtime_error);
    std::ofstream(dir.file("lab.json")) << labJson(R"({ "kr41": { "refuseStart": "yes" } })");
    try {
        Lab::load(dir.path());
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        // The message must give the full path of the bad value: section, device id and knob.
        EXPECT_NE(std::string(e.what()).find("faults.kr41.refuseStart"), std::string::npos) << e.what();
    }
}

} // namespace

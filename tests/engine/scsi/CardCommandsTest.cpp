// The card commands over the transport seam: each command's request in the device node's and
// the driver extension's forms (over a recording transport), what comes back to the caller,
// and the two transports used on their own, without a command-set object.
#include "engine/support/CardTestSupport.h"
#include "engine/support/DextFakes.h"

#include "engine/scsi/CardCommands.h"
#include "engine/scsi/CardDextTransport.h"
#include "engine/scsi/CardNodeTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kivutill::CardDirection;
using kivutill::CardRequest;
using kivutill::SF_SENSE_DATA;
using Bytes = std::vector<std::uint8_t>;
namespace cardcmd = kivutill::cardcmd;

// A transport that records each request and answers it: `status`, and for data-in at most
// `answerBytes` bytes, byte i being i & 0xFF.
class RecordingTransport final : public kivutill::CardTransport {
public:
    // A copy of the request as it arrived. The length is the one asked for, before the answer
    // shortens it, and of the data pointer only its presence is kept, since the buffer may be gone
    // when the test looks.
    struct Sent {
        Bytes cdb;
        CardDirection direction;
        std::uint32_t length;
        bool withData;
    };

    explicit RecordingTransport(const kivutill::CardCommandForms& forms) : m_forms(forms) {}

    // The request is recorded before the status is looked at, so failed commands are counted too.
    // A non-zero status returns with length and data untouched. A data-in request of length 0 may
    // carry a null pointer, because the fill loop then does not run.
    int send(CardRequest& request) override {
        sent.push_back({Bytes(request.cdb.bytes, request.cdb.bytes + request.cdb.length), request.direction,
                        request.length, request.data != nullptr});
        if (status != 0) return status;
        if (request.direction == CardDirection::In) {
            request.length = std::min(request.length, answerBytes);
            auto* data = static_cast<std::uint8_t*>(request.data);
            for (std::uint32_t i = 0; i < request.length; ++i) data[i] = static_cast<std::uint8_t>(i & 0xFF);
        }
        return 0;
    }
    const kivutill::CardCommandForms& forms() const override { return m_forms; }

    // Set by a test between commands: a non-zero status makes the next ones fail, and answerBytes
    // caps the answer. Its default is the largest 32-bit value, so the full length asked for is
    // answered.
    std::vector<Sent> sent;
    int status = 0;
    std::uint32_t answerBytes = 0xFFFFFFFFU;

private:
    kivutill::CardCommandForms m_forms;
};

struct Expected {
    Bytes cdb;
    CardDirection direction;
    std::uint32_t length;
};

// One call with two expectations. The same function runs over both forms, so a difference in the
// request comes from the forms alone.
struct CommandCase {
    const char* name;
    std::function<int(kivutill::CardTransport&)> call;
    Expected node;
    Expected dext;
};

// Forms differ in CDB length, in transfer length and in direction. The commands without data show
// the last: blank and get progress go out as In with length 0 over the node but as None over the
// driver extension, while test unit ready is None over the node and In with 100 bytes over the
// extension.
std::vector<CommandCase> commandCases() {
    return {
        {"inquiry",
         [](kivutill::CardTransport& t) {
             std::uint8_t d[40];
             // Asked for 20 bytes, the node form requests 20, while the driver extension's
             // requests 0x24 = 36 whatever the caller's length.
             std::uint8_t n = 20;
             return cardcmd::inquiry(t, d, n, nullptr);
         },
         {{0x12, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0}, CardDirection::In, 20},
         {{0x12, 0, 0, 0, 0x24, 0}, CardDirection::In, 36}},
        {"read capacity",
         [](kivutill::CardTransport& t) {
             std::uint8_t d[16];
             // The CDB is the same in both forms and holds no length; only the transfer differs,
             // 16 bytes as given against a fixed 8.
             std::uint16_t n = sizeof(d);
             return cardcmd::readCapacity10(t, d, n, nullptr);
         },
         {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CardDirection::In, 16},
         {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CardDirection::In, 8}},
        {"mode sense 0x20",
         [](kivutill::CardTransport& t) {
             std::uint8_t d[267];
             // 267 is 0x010B in CDB bytes 7 and 8. The driver extension's form asks for two bytes
             // more, 269 or 0x010D, and the extra pair is taken out of the answer again. Page 0x08
             // below gets no such addition.
             std::uint16_t n = sizeof(d);
             return cardcmd::modeSense10(t, d, n, 0x20, nullptr);
         },
         {{0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x0B, 0, 0, 0}, CardDirection::In, 267},
         {{0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x0D, 0}, CardDirection::In, 269}},
        {"mode sense 0x08",
         [](kivutill::CardTransport& t) {
             std::uint8_t d[19];
             std::uint16_t n = sizeof(d);
             return cardcmd::modeSense10(t, d, n, 0x08, nullptr);
         },
         {{0x5A, 0, 0x08, 0, 0, 0, 0, 0, 19, 0, 0, 0}, CardDirection::In, 19},
         {{0x5A, 0, 0x08, 0, 0, 0, 0, 0, 19, 0}, CardDirection::In, 19}},
        {"blank", [](kivutill::CardTransport& t) { return cardcmd::blank(t, nullptr); },
         {{0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, CardDirection::In, 0},
         {{0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, CardDirection::None, 0}},
        {"get progress", [](kivutill::CardTransport& t) { return cardcmd::getProgress(t, nullptr); },
         {{0xFB, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0}, CardDirection::In, 0},
         {{0xFB, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0}, CardDirection::None, 0}},
        {"read response register",
         [](kivutill::CardTransport& t) {
             std::uint8_t d[2048];
             // The caller's 100 bytes set the transfer over the node only; the extension's form
             // reads 2048. CDB byte 4 differs as well, 0x01 against 0x00.
             std::uint16_t n = 100;
             return cardcmd::readResponseRegister(t, d, n, nullptr);
         },
         {{0xFB, 0, 0, 0x0F, 0x01, 0, 0, 0, 0, 0, 0x01, 0}, CardDirection::In, 100},
         {{0xFB, 0, 0, 0x0F, 0x00, 0, 0, 0, 0, 0, 0x01, 0}, CardDirection::In, 2048}},
        {"test unit ready", [](kivutill::CardTransport& t) { return cardcmd::testUnitReady(t, nullptr); },
         {{0, 0, 0, 0, 0, 0}, CardDirection::None, 0},
         {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CardDirection::In, 100}},
    };
}

TEST(CardCommandsTest, EachCommandInEachTransportsForms) {
    for (const CommandCase& c : commandCases()) {
        for (bool dext : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (dext ? " / driver extension" : " / node"));
            // A new transport for each form keeps the count of sent requests at one per command.
            RecordingTransport t(dext ? kivutill::CardDextTransport::kForms : kivutill::CardNodeTransport::kForms);
            EXPECT_EQ(c.call(t), 0);
            const Expected& e = dext ? c.dext : c.node;
            ASSERT_EQ(t.sent.size(), 1u);
            EXPECT_EQ(t.sent[0].cdb, e.cdb);
            EXPECT_EQ(t.sent[0].direction, e.direction);
            EXPECT_EQ(t.sent[0].length, e.length);
        }
    }
}

// The extension's form transfers 2048 bytes, far more than the array here, so the command must
// receive them elsewhere and copy out only the 16 asked for. The 0xEE filling shows where the copy
// stopped.
TEST(CardCommandsTest, WholeAnswersHandBackAtMostTheBuffer) {
    RecordingTransport t(kivutill::CardDextTransport::kForms);
    std::uint8_t reg[64];
    std::memset(reg, 0xEE, sizeof(reg));
    std::uint16_t length = 16;
    ASSERT_EQ(cardcmd::readResponseRegister(t, reg, length, nullptr), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(reg[15], 15);
    EXPECT_EQ(reg[16], 0xEE);  // past the buffer's length: untouched

    // A failed command leaves the length as given.
    t.status = kivutill::kDextCommandFailed;
    length = 16;
    EXPECT_EQ(cardcmd::readResponseRegister(t, reg, length, nullptr), kivutill::kDextCommandFailed);
    EXPECT_EQ(length, 16u);
}

TEST(CardCommandsTest, OverTheNodeTheBufferIsTheTransfer) {
    RecordingTransport t(kivutill::CardNodeTransport::kForms);
    // The answer is shorter than the 8 bytes asked for, and the caller's length must come back as
    // the 7 received.
    t.answerBytes = 7;
    std::uint8_t capacity[8];
    std::uint16_t length = sizeof(capacity);
    ASSERT_EQ(cardcmd::readCapacity10(t, capacity, length, nullptr), 0);
    EXPECT_EQ(length, 7u);
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_TRUE(t.sent[0].withData);
}

TEST(CardCommandsTest, DkShapeDropsThePairAndClearsTheBuffer) {
    RecordingTransport t(kivutill::CardDextTransport::kForms);
    std::uint8_t page[123];
    std::memset(page, 0xEE, sizeof(page));
    std::uint16_t length = sizeof(page);
    ASSERT_EQ(cardcmd::modeSense10(t, page, length, 0x20, nullptr), 0);
    EXPECT_EQ(length, 123u);
    // Bytes 10 and 11 of the answer are dropped. As the transport answers byte i with i, page[9]
    // is 9, page[10] is 12 and the last, page[122], is 124; filling 123 bytes thus takes an answer
    // of 125.
    for (std::size_t i = 0; i < sizeof(page); ++i) ASSERT_EQ(page[i], i < 10 ? i : i + 2) << "byte " << i;

    // On failure the page must come back as zeros, not with its earlier 0xEE, so a caller cannot
    // take old bytes for an answer.
    t.status = kivutill::kDextOpenFailed;
    std::memset(page, 0xEE, sizeof(page));
    EXPECT_EQ(cardcmd::modeSense10(t, page, length, 0x20, nullptr), kivutill::kDextOpenFailed);
    for (std::uint8_t b : page) ASSERT_EQ(b, 0);
}

TEST(CardCommandsTest, WritesGoOutInChunks) {
    RecordingTransport t(kivutill::CardNodeTransport::kForms);
    std::vector<std::uint8_t> data(40 * 2048);
    // 40 blocks from block 100 go out as 16, 16 and 8, starting at 100, 116 and 132. The last CDB
    // and its length of 8 x 2048 bytes show that the remainder is not rounded up to a full chunk.
    ASSERT_EQ(cardcmd::write10(t, 2048, 100, 40, data.data(), nullptr), 0);
    ASSERT_EQ(t.sent.size(), 3u);
    EXPECT_EQ(t.sent[0].cdb, (Bytes{0x2A, 0, 0, 0, 0, 100, 0, 0, 16, 0}));
    EXPECT_EQ(t.sent[0].direction, CardDirection::Out);
    EXPECT_EQ(t.sent[2].cdb, (Bytes{0x2A, 0, 0, 0, 0, 132, 0, 0, 8, 0}));
    EXPECT_EQ(t.sent[2].length, 8u * 2048);
}

// ---- the transports on their own ------------------------------------------------------------

class CardTransportTest : public cardtest::CardFixture {};

TEST_F(CardTransportTest, NodeTransportWithoutACommandSet) {
    attach(platform::sim::KivTransportProfile::DeviceNode);
    kivutill::CardNodeTransport node(&device);
    std::uint8_t data[36] = {};
    std::uint8_t length = sizeof(data);
    SF_SENSE_DATA sense;
    // Filled with 0xFF so that a clear sense afterwards proves the command wrote it.
    std::memset(&sense, 0xFF, sizeof(sense));
    ASSERT_EQ(cardcmd::inquiry(node, data, length, &sense), 0);
    EXPECT_EQ(length, 36u);
    // The vendor name starts at byte 8 of standard inquiry data.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 8), 4), "Tavo");
    EXPECT_TRUE(kivutill::isSenseClear(sense));
    ASSERT_EQ(cdbs().size(), 1u);
    EXPECT_EQ(cdbs()[0], (Bytes{0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}));

    // A null device gives -1 from the command instead of a crash.
    kivutill::CardNodeTransport none(nullptr);
    EXPECT_EQ(cardcmd::testUnitReady(none, nullptr), -1);
}

TEST(CardDextTransportTest, DextTransportWithoutACommandSet) {
    dexttest::DextMachine m;
    kivutill::CardDextTransport dext(m.script.service);
    std::uint8_t capacity[8];
    std::uint16_t length = sizeof(capacity);
    EXPECT_EQ(cardcmd::readCapacity10(dext, capacity, length, nullptr), kivutill::kDextSuccess);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(m.script.opens, 1);

    // Nothing goes out through the driver extension.
    std::uint8_t sector[2048] = {};
    // The write is refused before it reaches the service: the call count stays at the one made by
    // read capacity.
    EXPECT_EQ(cardcmd::write10(dext, 2048, 0, 1, sector, nullptr), kivutill::kDextCommandFailed);
    EXPECT_EQ(m.script.calls.size(), 1u);

    // Service 0 stands for no service, and the command reports that with its own code, distinct
    // from a failed command.
    kivutill::CardDextTransport none(0);
    EXPECT_EQ(cardcmd::blank(none, nullptr), kivutill::kDextNoService);
}

} // namespace

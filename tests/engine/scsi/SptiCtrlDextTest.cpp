// The command layer's driver-extension forwarders, over a scripted driver extension: their
// results, the cleared sense summary, and the removal of page 0x20's two extra bytes.
#include "engine/support/DextFakes.h"

#include "engine/scsi/SptiCtrlCommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using dexttest::DextMachine;
using kivutill::SF_SENSE_DATA;
using kivutill::SptiCtrlCommon;

// Drives the driver-extension forwarders of SptiCtrlCommon without a device node: each test passes
// a null device and the service number of its own DextMachine. The machine's script sets how
// opening and the command turn out, and records the opens and calls, so a test can compare what
// the forwarder returned with what it asked for. A table of lambdas hides the differing
// signatures, which lets one loop put each listed forwarder through the same outcomes. The later
// tests look at the bytes handed back, mainly the page 0x20 reply, which arrives two bytes longer
// than the caller expects.
struct Forwarder {
    const char* name;
    std::function<int(SptiCtrlCommon&, SF_SENSE_DATA*)> call;
};

std::vector<Forwarder> forwarders() {
    return {
        {"modeSenseDK", [](SptiCtrlCommon& c, SF_SENSE_DATA* s) {
             std::uint8_t d[123];
             std::uint16_t n = sizeof(d);
             return c.modeSenseDK(d, n, 0x20, s);
         }},
        {"readCapacityDK", [](SptiCtrlCommon& c, SF_SENSE_DATA* s) {
             std::uint8_t d[8];
             // The length has to be a variable because the forwarder writes it back: given 16,
             // readCapacityDK lowers it to 8.
             std::uint16_t n = sizeof(d);
             return c.readCapacityDK(d, n, s);
         }},
        {"inquiryDK", [](SptiCtrlCommon& c, SF_SENSE_DATA* s) {
             std::uint8_t d[36];
             std::uint8_t n = sizeof(d);
             return c.inquiryDK(d, n, s);
         }},
        {"blankDK", [](SptiCtrlCommon& c, SF_SENSE_DATA* s) { return c.blankDK(s); }},
        {"getProgressDK", [](SptiCtrlCommon& c, SF_SENSE_DATA* s) { return c.getProgressDK(s); }},
        {"readResponseRegisterDK", [](SptiCtrlCommon& c, SF_SENSE_DATA* s) {
             std::uint8_t d[2048];
             std::uint16_t n = sizeof(d);
             return c.readResponseRegisterDK(d, n, s);
         }},
    };
}

TEST(SptiCtrlDextTest, ForwarderResults) {
    struct Case {
        const char* name;
        bool withService;
        int openResult;
        std::uint8_t status;
        int expected;
        int expectedOpens;
    };
    // The rows follow the order in which a forwarder can stop: no service means no open, a refused
    // open is counted but sends no call, and status 0x02 needs both an open and a call.
    const Case cases[] = {
        {"no service", false, platform::kReturnSuccess, 0, kivutill::kDextNoService, 0},
        {"client not opened", true, platform::kReturnNotPermitted, 0, kivutill::kDextOpenFailed, 1},
        {"command failed", true, platform::kReturnSuccess, 0x02, kivutill::kDextCommandFailed, 1},
        {"success", true, platform::kReturnSuccess, 0, kivutill::kDextSuccess, 1},
    };
    for (const Forwarder& f : forwarders()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            // A new machine per row starts the open and call counters at zero.
            DextMachine m;
            m.script.openResult = c.openResult;
            m.script.status = c.status;
            SptiCtrlCommon common(nullptr, c.withService ? m.script.service : 0);
            SF_SENSE_DATA sense;
            // Filled with ones so that the comparison below proves the forwarder cleared it, even
            // where it stopped before opening a client.
            std::memset(&sense, 0xFF, sizeof(sense));
            EXPECT_EQ(f.call(common, &sense), c.expected);
            EXPECT_EQ(m.script.opens, c.expectedOpens);
            // Both conditions matter: the "no service" row has a successful openResult, yet
            // nothing can be called.
            EXPECT_EQ(m.script.calls.size(), c.openResult == platform::kReturnSuccess && c.withService ? 1u : 0u);
            const SF_SENSE_DATA zero{};
            EXPECT_EQ(std::memcmp(&sense, &zero, sizeof(sense)), 0);
        }
    }
}

TEST(SptiCtrlDextTest, EveryCommandOpensAFreshClient) {
    DextMachine m;
    SptiCtrlCommon common(nullptr, m.script.service);
    EXPECT_EQ(common.blankDK(nullptr), 0);
    EXPECT_EQ(common.getProgressDK(nullptr), 0);
    // Two commands on one SptiCtrlCommon give two opens, so no client is kept between calls.
    EXPECT_EQ(m.script.opens, 2);
}

TEST(SptiCtrlDextTest, ModeSensePage20DropsTheTwoInsertedBytes) {
    DextMachine m;
    SptiCtrlCommon common(nullptr, m.script.service);
    std::uint8_t data[123];
    std::memset(data, 0xEE, sizeof(data));
    std::uint16_t length = sizeof(data);
    ASSERT_EQ(common.modeSenseDK(data, length, 0x20, nullptr), 0);

    // Asked for two more bytes than the caller's length.
    ASSERT_EQ(m.script.calls.size(), 1u);
    const auto req = dexttest::requestOf(m.script.calls[0]);
    // Bytes 7 and 8 hold the allocation length, high byte first, and must agree with dataLength:
    // 123 + 2 = 125.
    EXPECT_EQ(req.cdb[7], 0x00);
    EXPECT_EQ(req.cdb[8], 125);
    EXPECT_EQ(req.dataLength, 125u);
    // Reply byte i is i: bytes 0-9, then 12 onwards.
    for (std::size_t i = 0; i < sizeof(data); ++i)
        ASSERT_EQ(data[i], i < 10 ? i : i + 2) << "byte " << i;
}

TEST(SptiCtrlDextTest, ModeSenseOtherPagesAreCopiedAsTheyCome) {
    DextMachine m;
    SptiCtrlCommon common(nullptr, m.script.service);
    std::uint8_t data[19];
    std::uint16_t length = sizeof(data);
    ASSERT_EQ(common.modeSenseDK(data, length, 0x08, nullptr), 0);
    EXPECT_EQ(dexttest::requestOf(m.script.calls[0]).dataLength, 19u);
    // Byte 10 is the telling one: it must be 10 here, where page 0x20 would give 12.
    for (std::size_t i = 0; i < sizeof(data); ++i)
        ASSERT_EQ(data[i], i) << "byte " << i;
}

TEST(SptiCtrlDextTest, ModeSenseClearsTheBufferAndHandsBackNothingStaleOnAShortAnswer) {
    DextMachine m;
    // Only 20 data bytes follow the reply header. Bytes 0-9 stay put and 12-19 move to 10-17, so
    // 18 bytes are valid and data[18] onwards must be 0.
    m.script.written = [](std::size_t) { return platform::kDextReplyHeaderSize + 20; };
    SptiCtrlCommon common(nullptr, m.script.service);
    std::uint8_t data[123];
    std::memset(data, 0xEE, sizeof(data));
    std::uint16_t length = sizeof(data);
    ASSERT_EQ(common.modeSenseDK(data, length, 0x20, nullptr), 0);
    for (std::size_t i = 0; i < sizeof(data); ++i)
        ASSERT_EQ(data[i], i < 10 ? i : (i < 18 ? i + 2 : 0)) << "byte " << i;

    // Failed: the caller's buffer is cleared all the same.
    m.script.status = 0x02;
    // Refilled because the previous answer left zeros that would hide a missing clear.
    std::memset(data, 0xEE, sizeof(data));
    EXPECT_EQ(common.modeSenseDK(data, length, 0x20, nullptr), kivutill::kDextCommandFailed);
    for (std::uint8_t b : data)
        ASSERT_EQ(b, 0);
}

TEST(SptiCtrlDextTest, DataForwardersHandBackAtMostTheReply) {
    DextMachine m;
    SptiCtrlCommon common(nullptr, m.script.service);
    std::uint8_t capacity[16];
    std::uint16_t length = sizeof(capacity);
    ASSERT_EQ(common.readCapacityDK(capacity, length, nullptr), 0);
    // The 16-byte buffer gets only the 8 bytes of the reply, and the length says so.
    EXPECT_EQ(length, 8u);
    std::uint8_t inquiry[36];
    std::uint8_t inquiryLength = 20;  // fewer than the command's 36
    ASSERT_EQ(common.inquiryDK(inquiry, inquiryLength, nullptr), 0);
    EXPECT_EQ(inquiryLength, 20u);
    // Index 19 is the last byte inside the caller's length of 20.
    EXPECT_EQ(inquiry[19], 19);
}

} // namespace

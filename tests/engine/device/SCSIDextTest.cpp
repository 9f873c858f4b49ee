// The driver-extension client: the exact request of every named command, the reply it offers
// room for, what it hands back, and how it fails.
#include "engine/support/DextFakes.h"

#include "engine/device/SCSIDext.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using dexttest::DextMachine;
using kivutill::SCSIDext;
using Bytes = std::vector<std::uint8_t>;

// One row per command. The block must hold exactly cdbLength bytes, at most 16. Direction 1 marks
// the commands that return data; those with direction 2 have a data length of 0.
struct RequestCase {
    const char* name;
    // Commands without a result ignore the second argument, so the caller's buffer must come back
    // as it went in.
    std::function<bool(SCSIDext&, Bytes&)> command;  // data: what the command handed back
    Bytes cdb;                                        // the bytes up to the block length
    std::uint8_t cdbLength;
    std::uint32_t direction;
    std::uint32_t dataLength;
    // The 60-byte reply header plus the data length: 2048 gives 2108, 125 gives 185, and no data
    // gives 60.
    std::size_t replySize;
};

// Numbers inside the command block go high byte first, so a length of 0x0109 is sent as 01 09.
// Some rows pin what is cut off: page 0xC8 is sent as 0x08, without its top two bits, and a count
// of 0x12345 as 23 45, its low 16 bits. A change to either breaks these rows.
std::vector<RequestCase> requestCases() {
    return {
        {"mediainfo(0)", [](SCSIDext& c, Bytes& d) { return c.mediainfo(0, d); },
         {0xFB, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, 1, 2048, 2108},
        {"mediainfo(0xFFFFF800)", [](SCSIDext& c, Bytes& d) { return c.mediainfo(0xFFFFF800, d); },
         {0xFB, 0, 0, 0x08, 0, 0xFF, 0xFF, 0xF8, 0x00, 0, 0x01, 0}, 12, 1, 2048, 2108},
        {"readResponseRegister", [](SCSIDext& c, Bytes& d) { return c.readResponseRegister(d); },
         {0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, 1, 2048, 2108},
        {"checkExpirebit", [](SCSIDext& c, Bytes& d) { return c.checkExpirebit(d); },
         {0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, 1, 2048, 2108},
        {"blank", [](SCSIDext& c, Bytes&) { return c.blank(); },
         {0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, 12, 2, 0, 60},
        {"erasefrom(0x01020304, 0x12345)", [](SCSIDext& c, Bytes&) { return c.erasefrom(0x01020304, 0x12345); },
         {0xFB, 0, 0, 0x19, 0, 0x01, 0x02, 0x03, 0x04, 0x23, 0x45, 0}, 12, 2, 0, 60},
        {"getProgress", [](SCSIDext& c, Bytes&) { return c.getProgress(); },
         {0xFB, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0}, 12, 2, 0, 60},
        {"modeSense(0x20, 125)", [](SCSIDext& c, Bytes& d) { return c.modeSense(0x20, 125, d); },
         {0x5A, 0, 0x20, 0, 0, 0, 0, 0x00, 0x7D, 0}, 10, 1, 125, 185},
        {"modeSense(0xC8, 0x0109)", [](SCSIDext& c, Bytes& d) { return c.modeSense(0xC8, 0x0109, d); },
         {0x5A, 0, 0x08, 0, 0, 0, 0, 0x01, 0x09, 0}, 10, 1, 265, 325},
        {"inquiry", [](SCSIDext& c, Bytes& d) { return c.inquiry(d); }, {0x12, 0, 0, 0, 0x24, 0}, 6, 1, 36, 96},
        {"readCapacity", [](SCSIDext& c, Bytes& d) { return c.readCapacity(d); },
         {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 1, 8, 68},
        {"testUnitReady", [](SCSIDext& c, Bytes& d) { return c.testUnitReady(d); },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12, 1, 100, 160},
    };
}

// Each row gets a fresh machine and client, so the recorded calls belong to that row alone and
// there must be exactly one.
TEST(SCSIDextTest, EveryNamedCommandSendsItsExactRequest) {
    for (const RequestCase& rc : requestCases()) {
        SCOPED_TRACE(rc.name);
        DextMachine m;
        SCSIDext client;
        ASSERT_EQ(client.open(m.script.service), platform::kReturnSuccess);
        // The 0xEE byte is a marker: a data command must replace it, the others must leave it
        // alone.
        Bytes data{0xEE};
        ASSERT_TRUE(rc.command(client, data));

        ASSERT_EQ(m.script.calls.size(), 1u);
        const dexttest::Call& call = m.script.calls[0];
        EXPECT_EQ(call.selector, platform::kDextMethodScsi);
        ASSERT_EQ(call.input.size(), 32u);
        // The request, byte by byte: direction, flags 0, the block padded with zeros to 16,
        // its length, three zero bytes, the data length.
        Bytes expected(32, 0);
        // Bytes 1 to 7 stay zero, which covers the flags as well; the command block starts at byte
        // 8 and its 16-byte space ends just before byte 24.
        expected[0] = static_cast<std::uint8_t>(rc.direction);
        std::copy(rc.cdb.begin(), rc.cdb.end(), expected.begin() + 8);
        expected[24] = rc.cdbLength;
        // The data length goes low byte first, unlike the numbers in the block: 265 is 09 01 here
        // and 2048 is 00 08. Two bytes are enough for every row, so bytes 30 and 31 stay zero.
        expected[28] = static_cast<std::uint8_t>(rc.dataLength & 0xFF);
        expected[29] = static_cast<std::uint8_t>(rc.dataLength >> 8);
        EXPECT_EQ(call.input, expected);
        // This checks the table itself: a row whose block and stated length disagree would
        // describe an impossible request.
        EXPECT_EQ(rc.cdb.size(), rc.cdbLength);
        EXPECT_EQ(call.offered, rc.replySize);

        // Data commands hand back exactly the data after the 60-byte header; the others
        // hand back nothing.
        if (rc.direction == 1) {
            // The size is asserted first because the loop runs over what came back. The expected
            // bytes count up from 0 and wrap at 256, so byte 300 is 44; data taken from a wrong
            // offset would already differ at byte 0.
            ASSERT_EQ(data.size(), rc.dataLength);
            for (std::size_t i = 0; i < data.size(); ++i)
                ASSERT_EQ(data[i], static_cast<std::uint8_t>(i & 0xFF)) << "byte " << i;
        } else {
            EXPECT_EQ(data, Bytes{0xEE});
        }
    }
}

// The call succeeds but the device reports a failure, so the client has to look at the status in
// the header. The caller gets no data, and the command is sent once, without a retry.
TEST(SCSIDextTest, StatusInTheReplyHeaderFailsTheCommand) {
    for (const RequestCase& rc : requestCases()) {
        SCOPED_TRACE(rc.name);
        DextMachine m;
        m.script.status = 0x02;  // CHECK CONDITION; the method call itself succeeds
        SCSIDext client;
        ASSERT_EQ(client.open(m.script.service), platform::kReturnSuccess);
        Bytes data;
        EXPECT_FALSE(rc.command(client, data));
        EXPECT_TRUE(data.empty());
        EXPECT_EQ(m.script.calls.size(), 1u);
    }
}

TEST(SCSIDextTest, FailedCallOrFailedOpenFailsTheCommand) {
    {
        // The method call itself fails here, after a good open; a command with data and one
        // without must both report it.
        DextMachine m;
        m.script.callResult = platform::kReturnError;
        SCSIDext client;
        ASSERT_EQ(client.open(m.script.service), platform::kReturnSuccess);
        Bytes data;
        EXPECT_FALSE(client.inquiry(data));
        EXPECT_FALSE(client.blank());
    }
    {
        // After a refused open the client stays closed. Its commands return false without calling
        // the driver, which the empty call list at the end proves.
        DextMachine m;
        m.script.openResult = platform::kReturnNotPermitted;
        SCSIDext client;
        EXPECT_EQ(client.open(m.script.service), platform::kReturnNotPermitted);
        EXPECT_FALSE(client.isOpen());
        Bytes data;
        EXPECT_FALSE(client.readCapacity(data));
        EXPECT_FALSE(client.getProgress());
        platform::mountinfo_t info{};
        EXPECT_FALSE(client.getmntinfo(info));
        EXPECT_TRUE(m.script.calls.empty());
    }
    {
        // A service number the fake does not know gives its own error from open, and the command
        // after it fails too.
        DextMachine m;
        SCSIDext client;
        EXPECT_EQ(client.open(m.script.service + 1), platform::kReturnNoDevice);
        EXPECT_FALSE(client.blank());
    }
}

TEST(SCSIDextTest, OpensConnectionTypeZero) {
    DextMachine m;
    SCSIDext client;
    ASSERT_EQ(client.open(m.script.service), platform::kReturnSuccess);
    // The braces make a list with the single element 0, so this checks the type and also that the
    // connection was opened just once.
    EXPECT_EQ(m.script.openTypes, std::vector<std::uint32_t>{0});
}

// The length handed back is the one asked for, even when the driver writes less. The part that was
// not written must read as zero, not as bytes of an earlier reply.
TEST(SCSIDextTest, ShortReplyLeavesZerosNotStaleBytes) {
    DextMachine m;
    SCSIDext client;
    ASSERT_EQ(client.open(m.script.service), platform::kReturnSuccess);
    Bytes first;
    ASSERT_TRUE(client.modeSense(0x20, 125, first));  // a full reply first
    // The driver now writes the header and 10 data bytes: bytes 0 to 9 carry the pattern and 10 to
    // 124 must be zero. The full reply before had 11 at byte 11, for example, so leftovers would
    // show.
    m.script.written = [](std::size_t) { return platform::kDextReplyHeaderSize + 10; };
    Bytes data;
    ASSERT_TRUE(client.modeSense(0x20, 125, data));
    ASSERT_EQ(data.size(), 125u);
    for (std::size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(data[i], i < 10 ? static_cast<std::uint8_t>(i) : 0) << "byte " << i;
    // The first command's data are the caller's own copy.
    EXPECT_EQ(first[100], 100);

    // A reply that ends before its status byte is no answer.
    m.script.written = [](std::size_t) { return std::size_t{2}; };
    // Two bytes do not reach the status, so success cannot be assumed from the missing byte.
    EXPECT_FALSE(client.inquiry(data));
}

// This request uses its own selector, sends no input and offers room for exactly six 32-bit
// fields, 24 bytes. The values differ from one another so that swapped fields would show, and the
// first has its top bit set.
TEST(SCSIDextTest, MountInformation) {
    DextMachine m;
    m.script.mountInfo = {0x80000001U, 8, 0, 1, 0x8000, 0x20};
    SCSIDext client;
    ASSERT_EQ(client.open(m.script.service), platform::kReturnSuccess);
    platform::mountinfo_t info{};
    ASSERT_TRUE(client.getmntinfo(info));
    EXPECT_EQ(info.MountStatus, 0x80000001U);
    EXPECT_EQ(info.WriteProtectReasonFlags, 8u);
    EXPECT_EQ(info.MountFlags, 1u);
    EXPECT_EQ(info.MasterVDSExtentLength, 0x8000u);
    EXPECT_EQ(info.MasterVDSExtentLocation, 0x20u);
    ASSERT_EQ(m.script.calls.size(), 1u);
    EXPECT_EQ(m.script.calls[0].selector, platform::kDextMethodMountInfo);
    EXPECT_TRUE(m.script.calls[0].input.empty());
    EXPECT_EQ(m.script.calls[0].offered, 24u);

    // The call list was checked above, before this second request adds to it. On failure the
    // caller's structure must keep its old contents, here the sevens.
    m.script.callResult = platform::kReturnUnsupported;
    platform::mountinfo_t untouched{7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(client.getmntinfo(untouched));
    EXPECT_EQ(untouched.MountStatus, 7u);
}

TEST(SCSIDextTest, VendorCommandBuilder) {
    std::uint8_t cdb[16];
    // Filled with 0xAA so that a byte the builder fails to write shows; it has to set all 16, the
    // zeros at the end included.
    std::fill(std::begin(cdb), std::end(cdb), std::uint8_t{0xAA});
    // 0x1234 lands in bytes 2 and 3, 0x56 in byte 4, and 0x0102 in bytes 9 and 10, high byte
    // first. The third number is wider than its four bytes: only the low 32 bits, 89 AB CD EF, are
    // kept and the leading 1 is dropped.
    SCSIDext::KivCOMMAND(cdb, 0x1234, 0x56, 0x1'89AB'CDEFULL, 0x0102);
    const Bytes expected{0xFB, 0x00, 0x12, 0x34, 0x56, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(std::begin(cdb), std::end(cdb)), expected);
}

} // namespace

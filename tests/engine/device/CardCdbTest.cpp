// The card command blocks: every builder's bytes and the length sent, and the vendor block as
// the driver-extension client builds it.
#include "engine/device/CardCdb.h"
#include "engine/device/SCSIDext.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace {

using kivutill::CardCdb;
using Bytes = std::vector<std::uint8_t>;

// Cutting the fixed array at cdb.length makes the vector comparison check the length as well as
// the content: a block with the right bytes but the wrong length still differs.
Bytes sent(const CardCdb& cdb) { return Bytes(cdb.bytes, cdb.bytes + cdb.length); }

// Bytes past the length are 0.
void expectZeroTail(const CardCdb& cdb) {
    // sent() stops at the length, so stray bytes behind it would go unnoticed without this loop.
    for (std::size_t i = cdb.length; i < sizeof(cdb.bytes); ++i) EXPECT_EQ(cdb.bytes[i], 0) << "byte " << i;
}

TEST(CardCdbTest, EveryBlockAsSent) {
    struct Case {
        const char* name;
        CardCdb cdb;
        Bytes expected;
    };
    // Some inputs are wider than their field. Page 0xC8 must arrive as 0x08, without its top two
    // bits, and the address 0x1'89ABCDEF keeps its low 32 bits, 89 AB CD EF. Two-byte counts go
    // high byte first: 267 is 0x010B, sent as 01 0B.
    const Case cases[] = {
        {"inquiry 12", CardCdb::inquiry(36, 12), {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}},
        {"inquiry 6", CardCdb::inquiry(0x24, 6), {0x12, 0, 0, 0, 0x24, 0}},
        {"read capacity", CardCdb::readCapacity10(), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"mode sense 12", CardCdb::modeSense10(0x20, 267, 12), {0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x0B, 0, 0, 0}},
        {"mode sense 10, page bits", CardCdb::modeSense10(0xC8, 0x0109, 10),
         {0x5A, 0, 0x08, 0, 0, 0, 0, 0x01, 0x09, 0}},
        {"test unit ready", CardCdb::testUnitReady(6), {0, 0, 0, 0, 0, 0}},
        {"read(10)", CardCdb::transfer10(false, 0x01020304, 0x0506), {0x28, 0, 1, 2, 3, 4, 0, 5, 6, 0}},
        {"write(10)", CardCdb::transfer10(true, 0xFFFFFFFFU, 16), {0x2A, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 16, 0}},
        {"blank", CardCdb::vendor(CardCdb::kSubBlank, 0, 0, 0), {0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"get progress", CardCdb::vendor(CardCdb::kSubGetProgress, 1, 0, 0),
         {0xFB, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"read response register", CardCdb::vendor(CardCdb::kSubReadResponseRegister, 1, 0, 1),
         {0xFB, 0, 0, 0x0F, 0x01, 0, 0, 0, 0, 0, 0x01, 0}},
        {"vendor, 64-bit address", CardCdb::vendor(0x1234, 0x56, 0x1'89AB'CDEFULL, 0x0102),
         {0xFB, 0x00, 0x12, 0x34, 0x56, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0}},
    };
    for (const Case& c : cases) {
        // The trace adds the case name to failures inside expectZeroTail too, which by itself
        // reports just a byte index.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent(c.cdb), c.expected);
        expectZeroTail(c.cdb);
    }
}

TEST(CardCdbTest, DriverExtensionVendorBlockIsTheSameBlock) {
    // The array is left uninitialised, so the comparison of all 16 bytes needs KivCOMMAND to write
    // the unused tail as well.
    std::uint8_t cdb[16];
    kivutill::SCSIDext::KivCOMMAND(cdb, 0x0019, 0, 0x01020304, 0x2345);
    const CardCdb built = CardCdb::vendor(0x0019, 0, 0x01020304, 0x2345);
    EXPECT_EQ(Bytes(std::begin(cdb), std::end(cdb)), Bytes(std::begin(built.bytes), std::end(built.bytes)));
}

} // namespace

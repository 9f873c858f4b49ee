// The HXB attribute area against hand-made hex fixtures: the header (little-endian), the entries
// (big-endian), the vendor block (little-endian words), the input checks and the entry walk.
#include "drive/HxbAttributes.h"

#include "drive/support/HxbBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using drivetest::Bytes;
using drivetest::Hex;

using drivetest::VendorHex;

Bytes Area(int count, const std::vector<std::string>& entries,
           const std::vector<std::pair<std::size_t, std::string>>& blocks) {
    return drivetest::AttributeArea(count, entries, blocks);
}

// The default callback answers false, so a plain Walk(area) runs without a cancel. Exceptions from
// the ATRBInformation constructor or from the walk itself pass through to the caller, which is
// what the range and size checks at the end of the file rely on.
std::optional<HXB::VendorSpecification1> Walk(const Bytes& area, const std::function<bool()>& cancelled = [] { return false; }) {
    return HXB::FindVendorSpecification1(HXB::ATRBInformation(area.data(), area.size()), cancelled);
}

// Turns the text of a std::invalid_argument into a return value, so that one EXPECT_EQ checks both
// the type and the message. Any other exception, std::out_of_range included, is not caught here
// and fails the test. If nothing is thrown, the returned text matches none of the expected
// messages.
template <typename F>
std::string InvalidArgument(F f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(nothing raised)";
}

TEST(HxbAttributesTest, ConstructorsRefuseNullAndShortInput) {
    const Bytes big(HXB::kAttributeAreaSize, 0);
    struct Case {
        const char* what;
        std::size_t needed;
        // Wraps each constructor in the same signature, since the four types are otherwise
        // unrelated and could not share a table.
        std::function<void(const void*, std::size_t)> make;
    };
    const Case cases[] = {
        {"ATRBInformation", 8192, [](const void* p, std::size_t n) { HXB::ATRBInformation a(p, n); }},
        {"ATRBInfoAreaConfirmation", 16, [](const void* p, std::size_t n) { HXB::ATRBInfoAreaConfirmation a(p, n); }},
        {"DeviceInformationEntry", 12, [](const void* p, std::size_t n) { HXB::DeviceInformationEntry a(p, n); }},
        {"VendorSpecification1", 64, [](const void* p, std::size_t n) { HXB::VendorSpecification1 a(p, n); }},
    };
    for (const Case& c : cases) {
        // 8192 bytes would be enough for every type in the table, so the null pointer alone must
        // cause the refusal.
        EXPECT_EQ(InvalidArgument([&] { c.make(nullptr, 8192); }), "Invalid raw") << c.what;
        // The buffer is in fact large enough; the size passed is one byte short, for example 11
        // for the 12-byte entry. The check must go by that argument.
        EXPECT_EQ(InvalidArgument([&] { c.make(big.data(), c.needed - 1); }), "Invalid size") << c.what;
        // The exact minimum is accepted even though the bytes are all zero: the constructors check
        // length, not content, and a vendor block without its signature can still be built.
        EXPECT_NO_THROW(c.make(big.data(), c.needed)) << c.what;
    }
}

TEST(HxbAttributesTest, HeaderLittleEndianEntriesBigEndian) {
    // The bytes 34 12 read as 0x1234 and 02 01 as 0x0102, low byte first. The count is the single
    // byte 03, and Hex fills the header up to 16 bytes.
    const Bytes header = Hex("34 12 02 01 03", 16);
    const HXB::ATRBInfoAreaConfirmation h(header.data(), header.size());
    EXPECT_EQ(h.GetSignatureCode(), 0x1234);
    EXPECT_EQ(h.GetVersion(), 0x0102);
    EXPECT_EQ(h.GetEntryCount(), 3);
    EXPECT_EQ(h.Description(), "SignatureCode = 0x1234\nVersion = 0x0102\nEntryCount = 0x03\n");

    // The same kind of field in an entry is read high byte first: 00 00 01 20 is 0x120, where a
    // little-endian read would give 0x20010000. The identifier is the one byte 0x11, which is 17;
    // the ff bytes after it must not leak into the value.
    const Bytes entry = Hex("00 00 01 20  00 00 00 40  11 ff ff ff");
    const HXB::DeviceInformationEntry e(entry.data(), entry.size());
    EXPECT_EQ(e.GetAddress(), 0x120u);
    EXPECT_EQ(e.GetSize(), 0x40u);
    EXPECT_EQ(e.GetDeviceInformationId(), 17);
    EXPECT_EQ(e.Description(), "Address = 0x00000120\nSize = 0x00000040\nDeviceInformationID = 0x11\n");
}

TEST(HxbAttributesTest, VendorWordsLittleEndian) {
    const Bytes block = Hex(VendorHex());
    ASSERT_EQ(block.size(), 64u);
    const HXB::VendorSpecification1 v(block.data(), block.size());
    EXPECT_TRUE(v.IsValidSignature());
    EXPECT_EQ(v.GetReliabilityMode(), 2u);
    EXPECT_EQ(v.GetAccessLockMode(), 1u);
    EXPECT_EQ(v.GetAccessLockState(), 1u);
    EXPECT_EQ(v.GetPasswordExpiration(), 0u);
    EXPECT_EQ(v.GetLifeStatus(), 2u);
    // Four different bytes pin the place of each one in the word, which the small values above
    // cannot do.
    EXPECT_EQ(v.GetMediaActivityRatio(), 0x12345678u);
    EXPECT_EQ(v.Description(),
              "ReliabilityMode = 0x00000002\nAccessLockMode = 0x00000001\nAccessLockState = 0x00000001\n"
              "PasswordExpiration = 0x00000000\nLifeStatus = 0x00000002\nMediaActivityRatio = 0x12345678\n");

    // Changing byte 15 alone must spoil the signature, so the comparison has to reach the
    // sixteenth byte. The constructor still accepts the block; a wrong signature is reported by
    // IsValidSignature, not by an exception.
    Bytes wrong = block;
    wrong[15] = '2';
    EXPECT_FALSE(HXB::VendorSpecification1(wrong.data(), wrong.size()).IsValidSignature());
}

TEST(HxbAttributesTest, AreaCopyAndRangeChecks) {
    // The input is 100 bytes longer than the area, so the checks below can tell a bound on the
    // fixed 8192 bytes from a bound on the length passed in.
    Bytes raw(HXB::kAttributeAreaSize + 100, 0xAB);
    const HXB::ATRBInformation area(raw.data(), raw.size());
    EXPECT_EQ(area.GetSize(), raw.size());
    raw[0] = 0;  // a private copy
    EXPECT_EQ(area.GetData()[0], 0xAB);

    // Entry i lies at 16 + 12 i: 680 is the last one wholly inside the area.
    EXPECT_NO_THROW(area.GetDeviceInformationEntry(680));
    // Entry 681 would take bytes 8188 to 8199. They exist in this 8292-byte input, but they cross
    // the end of the 8192-byte area, and that end is the limit.
    EXPECT_THROW(area.GetDeviceInformationEntry(681), std::out_of_range);
    // By the same formula, index -1 would give offset 4, inside the header, so a check of the
    // upper end alone would let it through.
    EXPECT_THROW(area.GetDeviceInformationEntry(-1), std::out_of_range);

    struct Case {
        std::string entry;
        bool inside;
    };
    // The end of the area is 0x2000: 0x1fc0 + 0x40 reaches it exactly and passes, 0x1fc1 + 0x40 is
    // 0x2001 and fails, although the longer input still holds that byte.
    const Case cases[] = {
        {"00 00 1f c0  00 00 00 40", true},    // the last 64 bytes
        {"00 00 1f c1  00 00 00 40", false},   // one byte past the end
        {"00 00 20 00  00 00 00 00", true},    // empty, at the end
        {"ff ff ff ff  ff ff ff ff", false},   // no wrap-around
        {"00 00 00 00  00 00 20 01", false},
    };
    for (const Case& c : cases) {
        // Only address and size are given, so the identifier is filled in as zero.
        // GetDeviceInformationPtr resolves the entry all the same; choosing by identifier is the
        // walk's work.
        const Bytes e = Hex(c.entry, 12);
        const HXB::DeviceInformationEntry entry(e.data(), e.size());
        if (c.inside) {
            // The pointer leads into the area's own copy, so it must not outlive the area object.
            EXPECT_EQ(area.GetDeviceInformationPtr(entry), area.GetData() + entry.GetAddress()) << c.entry;
        } else {
            // A try block in place of EXPECT_THROW lets the message be checked too. ADD_FAILURE
            // does not end the test, so the remaining cases still run.
            try {
                area.GetDeviceInformationPtr(entry);
                ADD_FAILURE() << c.entry << ": nothing raised";
            } catch (const std::out_of_range& ex) {
                EXPECT_STREQ(ex.what(), "index is out of range");
            }
        }
    }
}

TEST(HxbAttributesTest, WalkTakesTheFirstValidIdentifier17Block) {
    const std::string bad = drivetest::BadVendorHex();
    // Address 0x200, size 0x40 (64 bytes, one vendor block) and identifier 0x11, which is 17. The
    // other two entries have the same shape but point to 0x100 and 0x300.
    const std::string good17 = "00 00 02 00  00 00 00 40  11";
    const std::string bad17 = "00 00 01 00  00 00 00 40  11";
    const std::string other = "00 00 03 00  00 00 00 40  05";

    // Other identifiers and a bad identifier-17 block are passed over.
    auto v = Walk(Area(3, {other, bad17, good17}, {{0x100, bad}, {0x200, VendorHex()}, {0x300, VendorHex()}}));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->GetMediaActivityRatio(), 0x12345678u);
    // Only a bad block: none.
    EXPECT_FALSE(Walk(Area(2, {other, bad17}, {{0x100, bad}})));
    // Entries beyond the count are not read.
    EXPECT_FALSE(Walk(Area(1, {bad17, good17}, {{0x100, bad}, {0x200, VendorHex()}})));
    // An empty area.
    EXPECT_FALSE(Walk(Bytes(HXB::kAttributeAreaSize, 0)));
    // A cancel before an entry ends the walk.
    int asked = 0;
    // The callback says no the first time, so the bad block is looked at, and yes the second time,
    // before the good entry is reached. Without the cancel this area would give a result.
    EXPECT_FALSE(Walk(Area(2, {bad17, good17}, {{0x100, bad}, {0x200, VendorHex()}}), [&] { return ++asked > 1; }));
    // Two questions for two entries: the callback is asked once before each entry and not again
    // after it has said yes.
    EXPECT_EQ(asked, 2);

    // An identifier-17 entry outside the area, or too small, raises; one of another identifier does not.
    EXPECT_THROW(Walk(Area(1, {"00 00 1f f0  00 00 00 40  11"}, {})), std::out_of_range);
    // 0x3f is 63 bytes, one less than a vendor block. The block at 0x200 is itself good, so the
    // refusal comes from the size in the entry.
    EXPECT_EQ(InvalidArgument([&] { Walk(Area(1, {"00 00 02 00  00 00 00 3f  11"}, {{0x200, VendorHex()}})); }),
              "Invalid size");
    // 0x1ff0 + 0x40 is 0x2030, past the end as in the first case, but the identifier is 0x12. The
    // range must therefore be checked after the identifier, or a foreign entry could stop the walk
    // with an error.
    EXPECT_FALSE(Walk(Area(1, {"00 00 1f f0  00 00 00 40  12"}, {})));
}

}  // namespace

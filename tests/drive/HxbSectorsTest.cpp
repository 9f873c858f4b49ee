// The HXB sector layouts against hand-made hex fixtures: the sectors built for the medium byte for
// byte, the sectors read from it decoded, and the Description texts.
#include "drive/HxbSectors.h"

#include "drive/support/HxbBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

using drivetest::Bytes;
using drivetest::Hex;

// Each signature takes 16 bytes. The command and media texts fill all of them, so no zero byte
// ends the text, while the status text has 15 characters and its zero byte. Code that reads a
// signature must stop at 16 bytes and not wait for a terminator.
constexpr const char* kCommandHex = "48 58 42 20 4c 42 41 31 20 43 6f 6d 6d 61 6e 64";  // "HXB LBA1 Command"
constexpr const char* kStatusHex = "48 58 42 20 4c 42 41 32 20 53 74 61 74 75 73 00";   // "HXB LBA2 Status\0"
constexpr const char* kMediaHex = "48 58 42 20 66 6f 72 20 44 45 4c 56 4f 20 30 31";    // "HXB for DELVO 01"

// Copies the sector out, so the tables below can be filled from temporary blocks that are gone
// before the comparison.
Bytes SectorBytes(const HXB::LogicalBlock& b) { return Bytes(b.GetData(), b.GetData() + HXB::kLogicalBlockSize); }

template <typename Block>
Block Filled(const Bytes& bytes) {
    // The block is built first and its start then overwritten. Input shorter than a sector, such
    // as a bare 16-byte signature, leaves the rest as the constructor set it; longer input is cut
    // at the sector size so that memcpy stays inside the buffer.
    Block b;
    std::memcpy(b.GetInternalBuffer(), bytes.data(), std::min(bytes.size(), HXB::kLogicalBlockSize));
    return b;
}

TEST(HxbSectorsTest, BuiltSectorsMatchTheirFixtures) {
    struct Case {
        const char* what;
        Bytes built;
        std::string hex;
    };
    // Four characters more than the field holds: QRST must be dropped and must not spill into the
    // bytes behind the password.
    const std::string password20 = "ABCDEFGHIJKLMNOPQRST";
    // The command fields follow the 16-byte signature: the code at 16, the address at 20 and the
    // count at 24. So 0x11223344 becomes 44 33 22 11 and 0xA1B2 becomes b2 a1. In the access lock
    // sector the mode takes the first 4 bytes, and bytes 4 to 15 stay zero before the password.
    const Case cases[] = {
        {"read-attribute command", SectorBytes(HXB::LogicalBlockCommandStart(0x24, 0, 16)),
         std::string(kCommandHex) + " 24 00 00 00  00 00 00 00  10 00"},
        {"command fields little-endian", SectorBytes(HXB::LogicalBlockCommandStart(0xF9, 0x11223344, 0xA1B2)),
         std::string(kCommandHex) + " f9 00 00 00  44 33 22 11  b2 a1"},
        {"end sector", SectorBytes(HXB::LogicalBlockCommandEnd()), kCommandHex},
        {"reliability mode little-endian", SectorBytes(HXB::LogicalBlockReliabilityModeData(0x01020304)),
         "04 03 02 01"},
        {"access lock: mode, password at 16", SectorBytes(HXB::LogicalBlockAccessLockData(1, "secret")),
         "01 00 00 00 00000000 00000000 00000000  73 65 63 72 65 74"},
        {"access lock: at most 16 password bytes", SectorBytes(HXB::LogicalBlockAccessLockData(2, password20)),
         "02 00 00 00 00000000 00000000 00000000" + drivetest::AsciiHex(password20.substr(0, 16))},
        {"unlock: password at 0", SectorBytes(HXB::LogicalBlockPwdUnlockData("pw")), "70 77"},
        {"unlock: at most 16 password bytes", SectorBytes(HXB::LogicalBlockPwdUnlockData(password20)),
         drivetest::AsciiHex(password20.substr(0, 16))},
        {"empty sectors are zero", SectorBytes(HXB::LogicalBlockFormatData()), ""},
    };
    // Hex extends each fixture with zeros to a whole sector, so a stray byte anywhere after the
    // listed fields fails the case too.
    for (const Case& c : cases) EXPECT_EQ(c.built, Hex(c.hex, HXB::kLogicalBlockSize)) << c.what;
}

TEST(HxbSectorsTest, SignaturesCompareTheFirstSixteenBytesAsText) {
    struct Case {
        const char* what;
        std::string hex;
        bool statusValid;
        bool mediaValid;
    };
    // The text ends at a zero byte or after 16 bytes, whichever comes first. An X at offset 15
    // therefore makes the status text one character too long, and a zero byte at 13 makes it too
    // short, while the 20 at offset 16 in the first case plays no part.
    const Case cases[] = {
        {"status signature and its zero byte", std::string(kStatusHex) + " 20", true, false},
        {"status signature without the zero byte at 15", "48 58 42 20 4c 42 41 32 20 53 74 61 74 75 73 58", false,
         false},
        {"status signature cut short", "48 58 42 20 4c 42 41 32 20 53 74 61 74 00", false, false},
        {"missing signature", "", false, false},
        {"media signature fills all 16 bytes", kMediaHex, false, true},
        {"media signature with a wrong last byte", "48 58 42 20 66 6f 72 20 44 45 4c 56 4f 20 30 32", false, false},
    };
    for (const Case& c : cases) {
        // The same bytes are read as three block types, so each row also shows that neither
        // signature is taken for the other.
        const Bytes bytes = Hex(c.hex, HXB::kLogicalBlockSize);
        EXPECT_EQ(Filled<HXB::LogicalBlockCommandStatus>(bytes).IsValidSignature(), c.statusValid) << c.what;
        EXPECT_EQ(Filled<HXB::LogicalBlockMediaInfo>(bytes).IsValidSignature(), c.mediaValid) << c.what;
        // The plain signed sector accepts any signature.
        EXPECT_TRUE(Filled<HXB::LogicalBlockWithSignature>(bytes).IsValidSignature()) << c.what;
    }
    const auto status = Filled<HXB::LogicalBlockCommandStatus>(Hex(kStatusHex));
    EXPECT_TRUE(status.IsSignatureEqualTo("HXB LBA2 Status"));
    // A prefix is not enough: a comparison over the length of the argument alone would accept this
    // one.
    EXPECT_FALSE(status.IsSignatureEqualTo("HXB LBA2 Statu"));
}

TEST(HxbSectorsTest, StatusAndMediaInformationAreDecoded) {
    // The status is the byte right after the signature, at offset 16.
    EXPECT_EQ(Filled<HXB::LogicalBlockCommandStatus>(Hex(std::string(kStatusHex) + " 61")).GetStatus(), 0x61);

    struct Case {
        const char* what;
        std::string fields;  // offsets 16..23
        std::int64_t density;
        std::string unit;
    };
    // The density is up to four decimal digits at offsets 16 to 19, and the unit follows at 20 and
    // 21. The bytes 31 32 61 34 are "12a4" and give 12; a leading space gives 0 and is not
    // skipped, as strtol would do. Leading zeros do not mean octal: "0032" is 32, not 26.
    const Case cases[] = {
        {"four digits and a unit", "30 30 33 32  47 42", 32, "GB"},
        {"a non-digit ends the density", "31 32 61 34  4d 42", 12, "MB"},
        {"no leading digit", "20 31 32 33  54 42", 0, "TB"},
        {"all four digits", "39 39 39 39  47 42", 9999, "GB"},
        {"one-character unit", "30 30 36 34  47 00", 64, "G"},
        // The unit field is two bytes; what follows it is not part of the unit.
        {"unit bounded to its field", "30 30 30 38  47 42 58 59 5a", 8, "GB"},
    };
    for (const Case& c : cases) {
        const auto info = Filled<HXB::LogicalBlockMediaInfo>(Hex(std::string(kMediaHex) + c.fields));
        EXPECT_EQ(info.GetDensity(), c.density) << c.what;
        EXPECT_EQ(info.GetUnit(), c.unit) << c.what;
    }
}

TEST(HxbSectorsTest, ProgressCountsAreBigEndian) {
    struct Case {
        std::string hex;
        std::uint32_t all;
        std::uint32_t processed;
        double percent;
    };
    // The total comes first and the processed count second, each four bytes with the high byte
    // first: 0x800 of 0x1000 is 2048 of 4096, or 50 %. With a total of zero a plain division would
    // give infinity for 5 processed sectors and NaN for none, so both rows expect 0.
    const Case cases[] = {
        {"00 00 10 00  00 00 08 00", 0x1000, 0x800, 50.0},
        {"01 02 03 04  01 02 03 04", 0x01020304, 0x01020304, 100.0},
        {"00 00 00 04  00 00 00 01", 4, 1, 25.0},
        // A medium reporting no sectors at all is at 0 %, not NaN.
        {"00 00 00 00  00 00 00 05", 0, 5, 0.0},
        {"", 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Hex(c.hex, HXB::kLogicalBlockSize);
        // The format and super format sectors share one layout, so the same bytes must give the
        // same counts through either type.
        const auto format = Filled<HXB::LogicalBlockFormatData>(bytes);
        const auto super = Filled<HXB::LogicalBlockSuperFormatData>(bytes);
        EXPECT_EQ(format.GetAllSectors(), c.all) << c.hex;
        EXPECT_EQ(format.GetProcessedSectors(), c.processed) << c.hex;
        EXPECT_EQ(super.GetAllSectors(), c.all) << c.hex;
        EXPECT_EQ(super.GetProcessedSectors(), c.processed) << c.hex;
        EXPECT_FALSE(std::isnan(HXB::ProgressPercent(format))) << c.hex;
        EXPECT_DOUBLE_EQ(HXB::ProgressPercent(format), c.percent) << c.hex;
    }
}

TEST(HxbSectorsTest, DescriptionTexts) {
    // The hex fields have fixed widths: two digits for the code, eight for the address and four
    // for the size, so 1 is printed as 0x0001. The density further down is printed in decimal.
    EXPECT_EQ(HXB::LogicalBlockCommandStart(0x10, 0, 1).Description(),
              "Signature = HXB LBA1 Command\nCommandCode = 0x10\nDataAddress = 0x00000000\nDataSize = 0x0001\n");
    EXPECT_EQ(HXB::LogicalBlockCommandEnd().Description(), "Signature = HXB LBA1 Command\n");
    EXPECT_EQ(HXB::LogicalBlockReliabilityModeData(2).Description(), "Mode = 0x00000002\n");
    EXPECT_EQ(HXB::LogicalBlockAccessLockData(1, "pw").Description(), "Mode = 0x00000001\nPwd = pw\n");
    EXPECT_EQ(HXB::LogicalBlockPwdUnlockData("pw").Description(), "Pwd = pw\n");
    const Bytes progress = Hex("00 00 10 00  00 00 08 00", HXB::kLogicalBlockSize);
    EXPECT_EQ(Filled<HXB::LogicalBlockFormatData>(progress).Description(),
              "AllSectors = 0x00001000\nProcessedSectors = 0x00000800\n");
    EXPECT_EQ(Filled<HXB::LogicalBlockSuperFormatData>(progress).Description(),
              "AllSectors = 0x00001000\nProcessedSectors = 0x00000800\n");
    EXPECT_EQ(Filled<HXB::LogicalBlockCommandStatus>(Hex(std::string(kStatusHex) + " 21")).Description(),
              "Signature = HXB LBA2 Status\nStatus = 0x21\n");
    EXPECT_EQ(Filled<HXB::LogicalBlockMediaInfo>(Hex(std::string(kMediaHex) + "30 30 33 32 47 42")).Description(),
              "Signature = HXB for DELVO 01\nDensity = 32\nUnit = GB\n");

    // The trailing underscore is needed because signed is a keyword.
    const auto signed_ = Filled<HXB::LogicalBlockWithSignature>(Hex(kMediaHex));
    const std::string text = signed_.Description();
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // The raw digits after 0x are left open.
    EXPECT_EQ(text.rfind("Signature = HXB for DELVO 01\nRaw = 0x", 0), 0u) << text;
    EXPECT_NE(text.find("\nSize = 512\n"), std::string::npos) << text;
}

}  // namespace

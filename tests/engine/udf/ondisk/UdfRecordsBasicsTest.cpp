// CRC, tag, string fields and entity identifiers of the UDF descriptor records.
#include "engine/support/UdfRecordsTestSupport.h"

#include "engine/udf/ondisk/DescriptorKinds.h"
#include "engine/udf/ondisk/UdfCrc.h"
#include "engine/udf/ondisk/UdfEntityId.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/ondisk/UdfStrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace kivutill;
using udfrecordstest::Bytes;
using udfrecordstest::Writer;

namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Both the engine's CRC and the test's reference are held to fixed values, so the random
// comparison below cannot pass with both wrong in the same way on these inputs. The CRC starts at
// zero, so zero bytes of whatever count give zero.
TEST(UdfCrcTest, StandardVectors) {
    struct Case {
        Bytes input;
        std::uint16_t crc;
    };
    const Case cases[] = {
        {{0x70, 0x6A, 0x77}, 0x3299},  // ECMA-167 3/7.2.6
        {bytesOf("123456789"), 0x31C3},
        {{}, 0x0000},
        {Bytes(496, 0), 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(udfCrc(c.input), c.crc);
        EXPECT_EQ(udfrecordstest::referenceCrc(c.input), c.crc);
    }
}

// The fixed seed gives the same data on each run. Sizes go from 0 to 2999, so empty and odd
// lengths can occur.
TEST(UdfCrcTest, TableMatchesBitwiseCrcOnRandomData) {
    std::mt19937 random(1234);
    for (int round = 0; round < 50; ++round) {
        Bytes data(random() % 3000);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        ASSERT_EQ(udfCrc(data), udfrecordstest::referenceCrc(data)) << "size " << data.size();
    }
}

// Little-endian fields: identifier 8, version 3, checksum, serial 1, CRC 0 over a zero body, CRC
// length 0x01F0 = 496, location 0x0106 = 262. The checksum is the byte sum 0x104 cut to 0x04.
TEST(UdfTagTest, TerminatingDescriptorOfTheSequenceAtSector262) {
    Bytes sector(2048, 0);
    ASSERT_TRUE(udfrecordstest::makeTag<TDDescriptor>(sector, 1, 262));
    const Bytes expectedTag = {0x08, 0x00, 0x03, 0x00, 0x04, 0x00, 0x01, 0x00,
                               0x00, 0x00, 0xF0, 0x01, 0x06, 0x01, 0x00, 0x00};
    EXPECT_BYTES_EQ(Bytes(sector.begin(), sector.begin() + 16), expectedTag);
    EXPECT_TRUE(std::all_of(sector.begin() + 16, sector.end(), [](std::uint8_t b) { return b == 0; }));
}

// The CRC covers the body behind the 16-byte tag, and the location is in the tag. Two copies of
// one body at different sectors therefore share bytes 8 to 11, the CRC and its length, and differ
// in the checksum at byte 4. Location bytes add 2 for 257 and 229 for 31262464.
TEST(UdfTagTest, LocationChangesTheChecksumButNotTheCrc) {
    Writer body(512);
    body.u32(16, 0x01020304).text(40, "body");
    Bytes main = body.bytes;
    Bytes reserve = body.bytes;
    ASSERT_TRUE(udfrecordstest::makeTag<AVDPDescriptor>(main, 7, 257));
    ASSERT_TRUE(udfrecordstest::makeTag<AVDPDescriptor>(reserve, 7, 31262464));
    EXPECT_EQ(Bytes(main.begin() + 8, main.begin() + 12), Bytes(reserve.begin() + 8, reserve.begin() + 12));
    EXPECT_NE(main[4], reserve[4]);
    EXPECT_EQ(Bytes(main.begin() + 16, main.end()), Bytes(reserve.begin() + 16, reserve.end()));

    // The checksum covers every tag byte but itself.
    UDF_DESC_TAG tag;
    std::memcpy(&tag, main.data(), sizeof tag);
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += i == 4 ? 0u : main[static_cast<std::size_t>(i)];
    EXPECT_EQ(udfTagChecksum(tag), sum & 0xFF);
    EXPECT_EQ(DescriptorBase::CalcChecksum(&tag), sum & 0xFF);
}

// The sealed CRC length of 496 plus the 16 tag bytes fills the 512 bytes exactly. With 100
// readable bytes the same tag reaches too far and gives 0xFFFF.
TEST(UdfTagTest, StaticCrcAndChecksumStayInsideTheDescriptor) {
    Writer td(512);
    td.seal(kUdfTagTD, 1, 262, 496);
    const auto* tag = reinterpret_cast<const UDF_DESC_TAG*>(td.bytes.data());
    EXPECT_EQ(DescriptorBase::CalcCRC(tag, td.bytes.size()), 0);
    EXPECT_EQ(DescriptorBase::CalcChecksum(tag), td.bytes[4]);
    // A CRC length beyond the readable bytes is never followed.
    EXPECT_EQ(DescriptorBase::CalcCRC(tag, 100), 0xFFFF);
    EXPECT_EQ(DescriptorBase::CalcCRC(nullptr, 512), 0xFFFF);
    EXPECT_EQ(DescriptorBase::CalcChecksum(nullptr), 0);
}

// The length is the recorded size without the 16-byte tag. For the LVD that is 440 + 70 - 16 =
// 494, for the USD 24 + 5 * 8 - 16 = 48, for the EFE 216 + 40 - 16 = 240. Fixed 512-byte kinds
// give 496. The SBD answers 8 whatever count it carries.
TEST(UdfTagTest, CrcLengthRulesOfEveryKind) {
    // A body with every length field the rules read: LVD map table 70, USD 5 extents, LVID 2
    // partitions and 122 bytes, FID L_FI 10, AED 16 bytes, EFE 0 + 40 bytes.
    struct Case {
        // The middle three fields say where to write the length field, how wide it is and its
        // value. Width 0 writes nothing.
        std::uint16_t tagId;
        std::size_t at;
        unsigned width;
        std::uint32_t value;
        std::uint16_t crcLength;
    };
    const Case cases[] = {
        {kUdfTagPVD, 0, 0, 0, 496},   {kUdfTagAVDP, 0, 0, 0, 496}, {kUdfTagIUVD, 0, 0, 0, 496},
        {kUdfTagPD, 0, 0, 0, 496},    {kUdfTagTD, 0, 0, 0, 496},   {kUdfTagFSD, 0, 0, 0, 496},
        {kUdfTagLVD, 264, 4, 70, 494}, {kUdfTagUSD, 20, 4, 5, 48}, {kUdfTagLVID, 76, 4, 122, 202},
        {kUdfTagFID, 19, 1, 10, 32},  {kUdfTagAED, 20, 4, 16, 24}, {kUdfTagSBD, 20, 4, 999, 8},
        {kUdfTagEXFE, 212, 4, 40, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tagId);
        Writer w(2048);
        // The LVID length depends on a second field, the partition count. Each partition adds two
        // 4-byte table entries: 80 + 2 * 8 + 122 - 16 = 202.
        if (c.tagId == kUdfTagLVID)
            w.u32(72, 2);
        if (c.width == 1)
            w.u8(c.at, c.value);
        else if (c.width == 4)
            w.u32(c.at, c.value);
        EXPECT_EQ(udfCrcLengthRule(c.tagId, w.bytes), c.crcLength);
    }
    // Fields the rule cannot read, or a length past the buffer: no length.
    EXPECT_FALSE(udfCrcLengthRule(kUdfTagTD, Bytes(100, 0)));
    // One byte short: the field at 212 takes four bytes and ends at 216.
    EXPECT_FALSE(udfCrcLengthRule(kUdfTagEXFE, Bytes(215, 0)));
    // 0x20000000 extents of 8 bytes are 2^32 bytes, which would wrap to 0 in 32-bit arithmetic and
    // look like a valid, empty table.
    EXPECT_FALSE(udfCrcLengthRule(kUdfTagUSD, Writer(2048).u32(20, 0x20000000).bytes));
    // The buffer is large enough here, so only the 16-bit CRC length field is the limit: 216 +
    // 65536 - 16 = 65736.
    EXPECT_FALSE(udfCrcLengthRule(kUdfTagEXFE, Writer(70000).u32(212, 65536).bytes));  // over 65535
    EXPECT_FALSE(udfCrcLengthRule(3, Bytes(2048, 0)));  // not a kind of this engine
}

// A refusal must come before the first write, so the buffer is still all zero afterwards.
TEST(UdfTagTest, MakeDescriptorRefusesABodyItCannotDescribe) {
    udfrecordstest::TestOwner owner(1, 0);
    Bytes small(300, 0);  // an AVDP needs 512 bytes
    AVDPDescriptor avdp(&owner, static_cast<std::uint32_t>(small.size()));
    EXPECT_FALSE(avdp.MakeDescriptor(small));
    EXPECT_EQ(small, Bytes(300, 0));
}

// A dstring starts with 8 or 16 for the width of its characters and ends with a length byte that
// counts the first byte too: "Tavo QUELN" has 10 characters and records 11. An empty text leaves
// the whole field zero, the width byte included.
TEST(UdfDstringTest, EightAndSixteenBitForms) {
    struct Case {
        const char* name;
        std::size_t fieldSize;
        std::string text8;
        std::u16string text16;
        bool wide;
        Bytes expected;
    };
    const std::string sixtyFour(64, 'x');
    // Two of the 32 bytes are taken by the width and the length, so 30 of the 64 characters are
    // kept and the length is 31.
    Bytes kept30(32, 0);
    kept30[0] = 8;
    std::fill(kept30.begin() + 1, kept30.begin() + 31, 'x');
    kept30[31] = 31;
    // 126 bytes are left for text, which is 63 whole units, and the length is 1 + 126 = 127.
    Bytes kept63(128, 0);
    kept63[0] = 16;
    for (std::size_t i = 0; i < 63; ++i) {
        kept63[1 + 2 * i] = 0x65;
        kept63[2 + 2 * i] = static_cast<std::uint8_t>(i);
    }
    kept63[127] = 127;
    std::u16string hundred;
    // The low byte of each unit is its index, so a lost or swapped unit shows up in the
    // comparison.
    for (char16_t i = 0; i < 100; ++i)
        hundred.push_back(static_cast<char16_t>(0x6500 + i));

    const Case cases[] = {
        {"pvd volume id", 32, "Tavo QUELN", {}, false,
         Writer(32).u8(0, 8).text(1, "Tavo QUELN").u8(31, 11).bytes},
        {"64 characters in 32 bytes", 32, sixtyFour, {}, false, kept30},
        {"empty 8-bit", 32, "", {}, false, Bytes(32, 0)},
        {"16-bit units, big-endian", 8, {}, u"\u65E5\u672C", true,
         Bytes{16, 0x65, 0xE5, 0x67, 0x2C, 0, 0, 5}},
        {"100 units in 128 bytes", 128, {}, hundred, true, kept63},
        {"empty 16-bit", 16, {}, u"", true, Bytes(16, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes field(c.fieldSize, 0xAA);  // stale bytes are cleared
        if (c.wide)
            SetDstring(field, std::u16string_view(c.text16));
        else
            SetDstring(field, std::string_view(c.text8));
        EXPECT_BYTES_EQ(field, c.expected);
    }
}

// A dchar field has no length byte, so 6 bytes hold the width byte and 5 characters. Longer text
// is cut there, and shorter text is padded with zeros.
TEST(UdfDstringTest, DcharsAndCharset) {
    Bytes field(6, 0xAA);
    SetDchar(field, "abc");
    EXPECT_EQ(field, (Bytes{8, 'a', 'b', 'c', 0, 0}));
    SetDchar(field, "abcdefgh");
    EXPECT_EQ(field, (Bytes{8, 'a', 'b', 'c', 'd', 'e'}));

    UDF_CHARSET_SPEC charset;
    SetCharSet(charset, kOstaCharacterSetName);
    Bytes actual(64);
    std::memcpy(actual.data(), &charset, 64);
    EXPECT_BYTES_EQ(actual, Writer(64).osta(0).bytes);
    EXPECT_TRUE(isOstaCharset(charset));
    // Written over the previous name: a leftover byte would show in the comparison. The first byte
    // stays zero, since it holds the type and not the name.
    SetCharSet(charset, std::string(80, 'n'));  // at most 63 name bytes
    std::memcpy(actual.data(), &charset, 64);
    EXPECT_BYTES_EQ(actual, Writer(64).fill(1, 63, 'n').bytes);
    EXPECT_FALSE(isOstaCharset(charset));
}

// One unit above 0xFF puts the whole text in the 16-bit form, so even 'K' becomes 0, 'K'. Empty
// text gives no bytes at all, not even the width byte.
TEST(UdfDstringTest, OstaCompressionChoosesTheSmallestForm) {
    struct Case {
        std::u16string text;
        Bytes compressed;
    };
    const Case cases[] = {
        {u"Kart\u00EB", {8, 'K', 'a', 'r', 't', 0xEB}},  // Latin-1 fits one byte per character
        {u"Kart\u00EB \u65E5\u672C",
         {16, 0, 'K', 0, 'a', 0, 'r', 0, 't', 0, 0xEB, 0, ' ', 0x65, 0xE5, 0x67, 0x2C}},
        {u"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ostaCompress(c.text), c.compressed);
        EXPECT_EQ(ostaUncompress(c.compressed), c.text);
    }
}

// Decoding gives UTF-16 for either overload, taking the character width from the field's first
// byte.
TEST(UdfDstringTest, RoundTripsThroughAVolumeIdentifier) {
    for (const std::u16string& label : {std::u16string(u"Kart\u00EB \u65E5\u672C"), std::u16string(u"\u00C5")}) {
        Bytes field(128, 0);
        SetDstring(field, std::u16string_view(label));
        EXPECT_EQ(decodeDstring(field), label);
    }
    Bytes field(128, 0);
    SetDstring(field, std::string_view("QUELN_UDF"));
    EXPECT_EQ(decodeDstring(field), u"QUELN_UDF");
}

// The length byte cannot exceed the bytes before it, so 32 is refused in a 32-byte field where 31
// is the largest. Length 4 in the 16-bit form leaves 3 bytes of text, one and a half units. In a
// one-byte field the length byte leaves no room for the width it counts.
TEST(UdfDstringTest, DecodingRefusesInconsistentFields) {
    struct Case {
        const char* name;
        Bytes field;
        bool ok;
    };
    const Case cases[] = {
        {"all zero is empty", Bytes(32, 0), true},
        {"length byte past the field", Writer(32).u8(0, 8).u8(31, 32).bytes, false},
        {"unknown compression identifier", Writer(32).u8(0, 9).text(1, "ab").u8(31, 3).bytes, false},
        {"16-bit form with half a unit", Writer(32).u8(0, 16).raw(1, {0, 'a', 0}).u8(31, 4).bytes, false},
        {"one byte field with a length", Bytes{1}, false},
        {"empty field", Bytes{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeDstring(c.field).has_value(), c.ok);
    }
}

// An identifier is 32 bytes: one flags byte, 23 for the name and 8 for the suffix. What the suffix
// holds depends on its kind: the domain and UDF forms start with the revision 0x0250, low byte
// first, while the implementation form starts with the two values given and then the extra bytes.
TEST(UdfEntityIdTest, SuffixFormsAndIdentifierBytes) {
    const auto bytesOfId = [](const UdfEntityId& id) {
        Bytes b(32);
        std::memcpy(b.data(), &id, 32);
        return b;
    };
    EXPECT_BYTES_EQ(bytesOfId(makeEntityId(kUdfDomainIdentifier, udfDomainSuffix(kUdfRevision, 2))),
                    Writer(32).regid(0, "*OSTA UDF Compliant", {0x50, 0x02, 0x02}).bytes);
    EXPECT_BYTES_EQ(bytesOfId(makeEntityId(kUdfMetadataPartitionIdentifier, udfIdentifierSuffix(kUdfRevision, 3, 1))),
                    Writer(32).regid(0, "*UDF Metadata Partition", {0x50, 0x02, 0x03, 0x01}).bytes);
    EXPECT_BYTES_EQ(bytesOfId(makeEntityId("*Tavo QUELN RBTQ", udfImplementationSuffix(3, 1, {0, 0, 0, 0x11, 0x88, 0x01}))),
                    Writer(32).regid(0, "*Tavo QUELN RBTQ", {3, 1, 0, 0, 0, 0x11, 0x88, 0x01}).bytes);
    EXPECT_BYTES_EQ(bytesOfId(makeEntityId(kUdfNsr03Identifier, {}, 0)), Writer(32).regid(0, "+NSR03", {}).bytes);

    // The name has 32 characters. The 23 kept are the 6 of "*Tavo " and the 17 letters up to Q,
    // and they fill the name field without a terminator.
    const UdfEntityId longId = makeEntityId("*Tavo ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(entityIdText(longId), "*Tavo ABCDEFGHIJKLMNOPQ");  // 23 bytes at most
    EXPECT_EQ(entityIdRevision(makeEntityId("x", udfDomainSuffix(0x0250, 0))), 0x0250);
}

// The mixed fields also show that the types bring no padding: 2 + 4 + 8 bytes make exactly 14.
// With natural alignment the 32-bit field would start at byte 4, and records laid over sector
// bytes would be misread.
TEST(UdfTypesTest, IntegersAreRecordedLittleEndian) {
    struct Record {
        Le16 a;
        Le32 b;
        Le64 c;
    } record;
    record.a = 0x1234;
    record.b = 0x89ABCDEFu;
    record.c = 0x0102030405060708ull;
    Bytes actual(sizeof record);
    std::memcpy(actual.data(), &record, sizeof record);
    EXPECT_EQ(actual, (Bytes{0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(record.b, 0x89ABCDEFu);
    // An extent length keeps its type in the top two bits and its bytes in the lower 30, so
    // 0xC0000800 is type 3 with 0x800 bytes.
    EXPECT_EQ(udfExtentBytes(0xC0000800u), 0x800u);
    EXPECT_EQ(udfExtentType(0xC0000800u), 3u);
}

// The date word is (2024 - 1980) << 9 | 1 << 5 | 31 = 0x583F, and the time word is 12 << 11 | 34
// << 5 | 56 / 2 = 0x645C. Seconds are halved, so an odd second gives the same text as the even one
// before it.
TEST(UdfVolumeSetIdentifierTest, PackedTimeThenName) {
    // 2024-01-31 12:34:56 packed as a FAT date-time: 0x583F645C.
    EXPECT_EQ(udfVolumeSetIdentifier(udfrecordstest::testStamp(), "QUELN   "), "583F645CQUELN   ");
    // The name part is always 8 characters here, padded with spaces or cut, so the identifier has
    // 16.
    EXPECT_EQ(udfVolumeSetIdentifier(udfrecordstest::testStamp(), "AB"), "583F645CAB      ");
    EXPECT_EQ(udfVolumeSetIdentifier(udfrecordstest::testStamp(), "ABCDEFGHIJ"), "583F645CABCDEFGH");
}

} // namespace

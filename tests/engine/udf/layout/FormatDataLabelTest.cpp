// Volume label rules of the Kiv UDF layout, UDF and FAT forms.
#include "engine/base/ErrorCodes.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/base/KivUtilityException.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using kivutill::FormatData;
using Label = std::array<std::uint8_t, 128>;

// Appends one char per value, so zero bytes are kept, where a string built from a plain C literal
// would stop at the first one. {0x00, 0xE9} gives a string of two bytes.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values)
        out += static_cast<char>(v);
    return out;
}

// The expected 128-byte field: compression byte, content from byte 1, length byte.
Label field(std::uint8_t compression, const std::string& content, std::uint8_t lengthByte) {
    // Starts from zeros because the tests compare all 128 bytes, including those between the
    // content and byte 127. The content may have at most 126 bytes, filling bytes 1 to 126; a
    // longer one would run into the length byte.
    Label out{};
    out[0] = compression;
    for (std::size_t i = 0; i < content.size(); ++i)
        out[1 + i] = static_cast<std::uint8_t>(content[i]);
    // The length counts the compression byte as well, so "CARD01" has 7. Callers pass it as a
    // literal, which keeps the expected value independent of the content's size.
    out[127] = lengthByte;
    return out;
}

Label current() { return FormatData::FI_VOLUME_ID; }

const Label kPrevious = field(8, "PREVIOUS", 9);

// The label is static in FormatData and outlives a single test, so every test here starts from a
// known label and clears it at the end.
class LabelTest : public ::testing::Test {
protected:
    void SetUp() override { FormatData::setVolumeID(kPrevious.data()); }
    void TearDown() override { FormatData::setVolumeLabel(nullptr); }
};

TEST_F(LabelTest, UdfLabelsAccepted) {
    struct Case {
        const char* what;
        std::string label;
        Label expected;
    };
    const std::string a63(63, 'A');
    // Each character takes two bytes in UTF-8 but one UTF-16 unit. The 63 units become 126 content
    // bytes, which fill the field right up to the length byte, hence the expected length of 127.
    const std::string e63 = [] {
        std::string s;
        for (int i = 0; i < 63; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    const std::string e63units = [] {
        std::string s;
        for (int i = 0; i < 63; ++i)
            s += bytes({0x00, 0xE9});
        return s;
    }();
    const Case cases[] = {
        {"ASCII", "CARD01", field(8, "CARD01", 7)},
        {"63 ASCII bytes", a63, field(8, a63, 64)},
        {"full stop after the first character", "a.b", field(8, "a.b", 4)},
        {"spaces and punctuation", "My Card #1 (A+B)", field(8, "My Card #1 (A+B)", 17)},
        // "Kartë 日本": 16-bit units, most significant byte first.
        {"non-Latin", "Kart\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC",
         field(16, bytes({0, 'K', 0, 'a', 0, 'r', 0, 't', 0, 0xEB, 0, ' ', 0x65, 0xE5, 0x67, 0x2C}), 17)},
        // Decomposed input is composed first: e + COMBINING ACUTE ACCENT -> U+00E9.
        {"decomposed", "e\xCC\x81", field(16, bytes({0x00, 0xE9}), 3)},
        {"63 UTF-16 units", e63, field(16, e63units, 127)},
        // A character outside the BMP takes two units.
        {"surrogate pair", "\xF0\x9F\x98\x80", field(16, bytes({0xD8, 0x3D, 0xDE, 0x00}), 5)},
    };
    for (const Case& c : cases) {
        // Without this reset, a setter that returned true but wrote nothing could pass on what the
        // case before it left behind.
        FormatData::setVolumeID(kPrevious.data());
        EXPECT_TRUE(FormatData::setVolumeLabel(c.label.c_str())) << c.what;
        EXPECT_EQ(current(), c.expected) << c.what;
    }
}

struct Refusal {
    const char* what;
    std::string label;
    std::uint64_t code;
    std::string message;
};

// Takes the setter as a pointer so that the UDF and FAT tables share the same checks. Code and
// message must match exactly.
void expectRefusals(bool (*set)(const char*), const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        FormatData::setVolumeID(kPrevious.data());
        try {
            set(c.label.c_str());
            // Records the failure without leaving the loop, so the remaining cases still run. An
            // exception of another type is not caught here and ends the test.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const kivutill::KivUtilityException& e) {
            EXPECT_EQ(e.code(), c.code) << c.what;
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        EXPECT_EQ(current(), kPrevious) << c.what << ": a refused label leaves the previous one";
    }
}

// The message is compared byte for byte, so the spelling here has to stay equal to the text the
// setters throw.
std::string badCharacter(char c, const std::string& label) {
    return std::string("Error: Volume Label include bad charcter '") + c + "' (" + label + ")";
}

// Two codes are told apart: 0x500001 for a label that breaks a rule, 0x220001 for text that cannot
// be converted.
TEST_F(LabelTest, UdfLabelsRefused) {
    const std::string a64(64, 'A');
    const std::string e64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    // The value of EILSEQ differs between platforms, so the message is put together at run time.
    const std::string eilseq = "iconv error errno=" + std::to_string(EILSEQ);
    std::vector<Refusal> cases = {
        {"leading full stop", ".hidden", 0x500001, "Error: Volume Label start '.' (.hidden)"},
        {"control character", "a\tb", 0x500001, "Error: Volume Label include bad charcter 0x09 (a\tb)"},
        {"delete", "a\x7F", 0x500001, "Error: Volume Label include bad charcter 0x7f (a\x7F)"},
        {"control in a non-ASCII label", "\xC3\xA9\x01", 0x500001,
         "Error: Volume Label include bad charcter 0x01 (\xC3\xA9\x01)"},
        {"64 ASCII bytes", a64, 0x500001, "Error: Volume Label too long (" + a64 + ")"},
        {"64 UTF-16 units (E2BIG)", e64, 0x500001, "Error: Volume Label too long (" + e64 + ")"},
        {"not UTF-8", "caf\xE9", 0x220001, eilseq},
        {"cut UTF-8 sequence", "\xE6\x97", 0x220001, eilseq},
    };
    for (char c : std::string("\"*/:<>?\\|")) {
        // The character stands in the middle, so a rule about the first character cannot be the
        // one that refuses the label.
        const std::string label = std::string("ab") + c + "cd";
        cases.push_back({"forbidden character", label, 0x500001, badCharacter(c, label)});
    }
    expectRefusals(&FormatData::setVolumeLabel, cases);
}

TEST_F(LabelTest, TooLongMessageShowsAtMost256Bytes) {
    const std::string label(300, 'x');
    try {
        FormatData::setVolumeLabel(label.c_str());
        FAIL() << "accepted";
    } catch (const kivutill::KivUtilityException& e) {
        // Only the quoted label is cut, from 300 to 256 bytes; the text before it and the closing
        // bracket stay.
        EXPECT_EQ(std::string(e.what()), "Error: Volume Label too long (" + std::string(256, 'x') + ")");
    }
}

TEST_F(LabelTest, FatLabelsAccepted) {
    struct Case {
        const char* what;
        std::string label;
        Label expected;
        std::string fatLabel;
    };
    const Case cases[] = {
        {"11 ASCII bytes", "ABCDEFGHIJK", field(8, "ABCDEFGHIJK", 12), "ABCDEFGHIJK"},
        {"ASCII", "Card 1", field(8, "Card 1", 7), "Card 1"},
        {"trailing space", "CARD ", field(8, "CARD ", 6), "CARD "},
        // CP932 from byte 1 (no compression byte), length byte = count + 1.
        {"kanji", "\xE6\x97\xA5\xE6\x9C\xAC", field(0, bytes({0x93, 0xFA, 0x96, 0x7B}), 5),
         bytes({0x93, 0xFA, 0x96, 0x7B})},
        {"5 kanji and a letter: 11 bytes", "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5X",
         field(0, bytes({0x93, 0xFA, 0x96, 0x7B, 0x93, 0xFA, 0x96, 0x7B, 0x93, 0xFA, 'X'}), 12),
         bytes({0x93, 0xFA, 0x96, 0x7B, 0x93, 0xFA, 0x96, 0x7B, 0x93, 0xFA, 'X'})},
        {"decomposed kana", "\xE3\x81\x8B\xE3\x82\x99", field(0, bytes({0x82, 0xAA}), 3), bytes({0x82, 0xAA})},
    };
    for (const Case& c : cases) {
        FormatData::setVolumeID(kPrevious.data());
        EXPECT_TRUE(FormatData::setFatVolumeLabel(c.label.c_str())) << c.what;
        EXPECT_EQ(current(), c.expected) << c.what;
        // Reads the label back from the stored field: the content comes out without the
        // compression and length bytes, in CP932 where it is not ASCII.
        EXPECT_EQ(FormatData::getFatVolumeLabel(), c.fatLabel) << c.what;
    }
}

TEST_F(LabelTest, FatLabelsRefused) {
    // The limit of 11 counts CP932 bytes, not characters. Six kanji of two bytes each make 12.
    const std::string sixKanji = "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC";
    const std::string eilseq = "iconv error errno=" + std::to_string(EILSEQ);
    const std::string a200(200, 'A');
    std::vector<Refusal> cases = {
        {"12 ASCII bytes", "ABCDEFGHIJKL", 0x500001, "Error: Volume Label too long (ABCDEFGHIJKL)"},
        {"200 ASCII bytes", a200, 0x500001, "Error: Volume Label too long (" + a200 + ")"},
        {"12 CP932 bytes", sixKanji, 0x500001, "Error: Volume Label too long (" + sixKanji + ")"},
        {"control character", "a\nb", 0x500001, "Error: Volume Label include bad charcter 0x0a (a\nb)"},
        {"leading full stop", ".ab", 0x500001, badCharacter('.', ".ab")},
        {"leading space", " AB", 0x500001, badCharacter(' ', " AB")},
        {"a space alone", " ", 0x500001, badCharacter(' ', " ")},
        {"not UTF-8", "\xFF", 0x220001, eilseq},
        // Characters CP932 cannot hold: never stored as "?".
        {"accented Latin letter", "CAF\xC3\x89", 0x220001, eilseq},
        {"emoji", "\xF0\x9F\x98\x80", 0x220001, eilseq},
    };
    // This set is wider than the one for UDF labels: "a.b" and a label with "+" are accepted there
    // and refused here.
    for (char c : std::string("\"*+,./:;<=>?[\\]|")) {
        const std::string label = std::string("a") + c + "b";
        cases.push_back({"forbidden character", label, 0x500001, badCharacter(c, label)});
    }
    expectRefusals(&FormatData::setFatVolumeLabel, cases);
}

TEST_F(LabelTest, NoLabelClearsTheState) {
    // Both setters have the same signature, which is what lets one list hold them.
    for (auto set : {&FormatData::setVolumeLabel, &FormatData::setFatVolumeLabel}) {
        // The cast gives both entries the type const char*; a bare nullptr beside a string literal
        // would not deduce.
        for (const char* none : {static_cast<const char*>(nullptr), ""}) {
            // A real label is set before every round, so an empty field afterwards proves that
            // this call cleared it.
            ASSERT_TRUE(FormatData::setVolumeLabel("QUELN_UDF"));
            EXPECT_FALSE(set(none));
            EXPECT_EQ(current(), Label{});
            // A later FAT format without a label records none, not the earlier one.
            EXPECT_EQ(FormatData::getFatVolumeLabel(), "");
        }
    }
}

TEST_F(LabelTest, SetVolumeIdCopiesAWholeDstring) {
    // Two 16-bit units are four bytes, plus the compression byte: 5. The setter is given no size,
    // so its argument must point to a full 128 bytes.
    Label id = field(16, bytes({0x00, 'A', 0x00, 'B'}), 5);
    FormatData::setVolumeID(id.data());
    EXPECT_EQ(current(), id);
}

} // namespace

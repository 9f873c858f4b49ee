// Label text conversion: NFC, target encodings, and refusal of text that is not UTF-8.
#include "engine/base/EngineUtil.h"
#include "engine/base/TextConversion.h"
#include "engine/support/FatImageSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iconv.h>
#include <string>

namespace {

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values)
        out += static_cast<char>(v);
    return out;
}

TEST(ConvertTextTest, ConvertsComposedTextToTheTarget) {
    struct Case {
        std::string utf8;
        const char* to;
        std::string expected;
    };
    const Case cases[] = {
        {"", "UTF-16LE", ""},
        {"CARD01", "UTF-16LE", bytes({'C', 0, 'A', 0, 'R', 0, 'D', 0, '0', 0, '1', 0})},
        {"CARD01", "CP932//TRANSLIT", "CARD01"},
        // "e" + COMBINING ACUTE ACCENT becomes one U+00E9.
        {"e\xCC\x81", "UTF-16LE", bytes({0xE9, 0x00})},
        {"Cafe\xCC\x81", "UTF-8", "Caf\xC3\xA9"},
        // "ka" + COMBINING VOICED SOUND MARK becomes "ga" (U+304C), then Shift_JIS 0x82AA.
        {"\xE3\x81\x8B\xE3\x82\x99", "CP932//TRANSLIT", bytes({0x82, 0xAA})},
        // "日本" in CP932.
        {"\xE6\x97\xA5\xE6\x9C\xAC", "CP932//TRANSLIT", bytes({0x93, 0xFA, 0x96, 0x7B})},
        // Outside the BMP: a surrogate pair.
        {"\xF0\x9F\x98\x80", "UTF-16LE", bytes({0x3D, 0xD8, 0x00, 0xDE})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kivutill::convertText(c.utf8, c.to), c.expected) << c.utf8 << " -> " << c.to;
}

// Plain ASCII into UTF-16LE takes a path of its own (no iconv module loaded): every byte,
// NUL and controls included, gives what iconv gives, and "UTF-16" with its byte-order mark
// still goes through iconv.
TEST(ConvertTextTest, AsciiToUtf16LeAsIconvGivesIt) {
    std::string ascii;
    for (unsigned c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string input = ascii;
    std::string expected(ascii.size() * 2, '\0');
    char* in = input.data();
    std::size_t inLeft = input.size();
    char* out = expected.data();
    std::size_t outLeft = expected.size();
    ASSERT_EQ(iconv(cd, &in, &inLeft, &out, &outLeft), 0u);
    iconv_close(cd);
    EXPECT_EQ(outLeft, 0u);
    EXPECT_EQ(kivutill::convertText(ascii, "UTF-16LE"), expected);
    EXPECT_EQ(kivutill::convertText("A", "UTF-16").size(), 4u);  // mark + "A"
}

// Mac OS Extended names are decomposed: composed and decomposed input give the same units.
TEST(DecomposedUtf16Test, GivesCanonicalDecomposition) {
    struct Case {
        std::string utf8;
        std::u16string expected;
    };
    const Case cases[] = {
        {"", u""},
        {"Untitled", u"Untitled"},
        {"Caf\xC3\xA9", u"Cafe\u0301"},         // U+00E9
        {"Cafe\xCC\x81", u"Cafe\u0301"},        // already decomposed
        {"\xC3\x85ngstr\xC3\xB6m", u"A\u030Angstro\u0308m"},
        {"\xE3\x81\x8C", u"\u304B\u3099"},     // "ga" -> "ka" + voiced sound mark
        {"\xEA\xB0\x80", u"\u1100\u1161"},     // a Hangul syllable into its jamo
        {"\xF0\x9F\x98\x80", u"\U0001F600"},   // outside the BMP: a surrogate pair, kept
    };
    for (const Case& c : cases)
        EXPECT_EQ(kivutill::decomposedUtf16(c.utf8), c.expected) << c.utf8;
    for (const std::string& bad : {bytes({0xC3}), bytes({0xC0, 0x80}), bytes({0xED, 0xA0, 0x80})}) {
        try {
            (void)kivutill::decomposedUtf16(bad);
            ADD_FAILURE() << "accepted ill-formed UTF-8";
        } catch (const kivutill::KivUtilityException& e) {
            EXPECT_EQ(e.code(), 0x220001u);
        }
    }
}

TEST(ConvertTextTest, RefusesWhatCannotBeConverted) {
    struct Case {
        std::string utf8;
        const char* to;
        const char* message;
    };
    const std::string eilseq = "iconv error errno=" + std::to_string(EILSEQ);
    const Case cases[] = {
        {"\xFF", "UTF-16LE", eilseq.c_str()},                       // not UTF-8 at all
        {"abc\xC3", "UTF-16LE", eilseq.c_str()},                    // cut sequence
        {"\xC0\xAF", "UTF-16LE", eilseq.c_str()},                   // overlong "/"
        {"\xED\xA0\x80", "UTF-16LE", eilseq.c_str()},               // encoded surrogate
        {"\xF0\x9F\x98\x80", "CP932", eilseq.c_str()},              // no such character in CP932
        // A transliterating target would store "?" (or a look-alike): refused all the same.
        {"\xF0\x9F\x98\x80", "CP932//TRANSLIT", eilseq.c_str()},
        {"Caf\xC3\xA9", "CP932//TRANSLIT", eilseq.c_str()},
        {"\xC3\xA9", "ASCII//TRANSLIT", eilseq.c_str()},
        {"label", "NO-SUCH-ENCODING", nullptr},
    };
    for (const Case& c : cases) {
        try {
            kivutill::convertText(c.utf8, c.to);
            ADD_FAILURE() << "converted: " << c.to;
        } catch (const kivutill::KivUtilityException& e) {
            EXPECT_EQ(e.code(), 0x220001u);
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            } else {
                EXPECT_EQ(std::string(e.what()).rfind("iconv_open error errno=", 0), 0u) << e.what();
            }
        }
    }
}

// A plain ASCII label is NFC already and never loads ICU, so a program that formats with one never
// maps it; nor does building the linux machine map libsystemd (only the udisks2 client loads it,
// when it first connects). A label that needs ICU loads it and is still composed. Checked in a
// process of its own, linked like the programs, since this binary links ICU for its own checks.
TEST(ConvertTextTest, OnlyTextThatNeedsIcuLoadsIt) {
    const auto probe = [](const std::string& label) {
        return fattest::run(std::string(ORLUNE_LAZY_LIBRARIES_PROBE) + " " + fattest::quote(label));
    };
    const auto ascii = probe("ORLUNE 01");
    EXPECT_EQ(ascii.rc, 0);
    EXPECT_EQ(ascii.output, "4f0052004c0055004e004500200030003100 icu=no systemd=no\n");
    const auto composed = probe("Cafe\xCC\x81");  // "e" + COMBINING ACUTE ACCENT
    EXPECT_EQ(composed.rc, 0);
    EXPECT_EQ(composed.output, "430061006600e900 icu=yes systemd=no\n");
}

} // namespace

/*
 * Checks the loader that turns a JSON resource into per-model threshold lists, and the digest that
 * guards it. A load takes the file's bytes, compares their SHA-256 with a configured digest, then
 * parses and converts them; a failure leaves an error code and no table. The tests follow that
 * path: first the hash functions alone, then refused and accepted loads, conversion without a
 * file, lookup by model name, and finally digests taken from the user and system settings. Digest
 * and folder have to be in place before a loader is constructed, since each test sets them up
 * first and then queries the finished object.
 */
#include "model/smart/ZAR1jsonPaser.h"

#include "model/base/ModelSettings.h"
#include "model/support/ModelTestSupport.h"
#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace {

using modeltest::ResourceFolder;
using modeltest::SettingsSandbox;

// The explicit size keeps zero bytes inside the string, which a plain C-string conversion would
// cut at; the random data below contains such bytes.
QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }
QString sha256Of(const std::string& s) { return ZAR1jsonPaser::SHA256(bytes(s)); }

// Each model holds two lists, and each list entry maps a hex id to a pair of numbers. An empty
// object stands for an empty list, as in the first list of "Others".
const std::string kGoodTable = R"({"TAVO": [{"C2": [0, 10]}, {"0x05": [100, 1]}], "Others": [{}, {"0xc5": [50, 2]}]})";

TEST(ThresholdTableDigest, FipsAndRfcVectors) {
    // FIPS 180-2 (SHA-256) and RFC 1321 (MD5) test vectors.
    EXPECT_EQ(ZAR1jsonPaser::SHA256(""), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(ZAR1jsonPaser::SHA256("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // This message is 56 bytes long, so the padding byte and the 8-byte length (56 + 1 + 8 = 65)
    // no longer fit in one 64-byte block and spill into a second.
    EXPECT_EQ(ZAR1jsonPaser::SHA256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
    // A million bytes is exactly 15625 blocks of 64, so the padding forms a block of its own.
    EXPECT_EQ(ZAR1jsonPaser::SHA256(QByteArray(1000000, 'a')),
              QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
    EXPECT_EQ(ZAR1jsonPaser::MD5(""), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(ZAR1jsonPaser::MD5("abc"), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(ZAR1jsonPaser::MD5("message digest"), QStringLiteral("f96b697d7cb7938d525a2f31aaf161d0"));
    // At 80 bytes the input crosses a 64-byte block boundary, which the shorter MD5 inputs above
    // do not.
    EXPECT_EQ(ZAR1jsonPaser::MD5("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              QStringLiteral("57edf4a22be3c955ac49da2e2107b67a"));
}

TEST(ThresholdTableDigest, AgreesWithSha256sumAndMd5sum) {
    ResourceFolder folder;
    // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    // 100000 bytes are 1562 full blocks and a tail of 32 bytes, so both the block loop and the
    // padding are exercised.
    std::string data(100000, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xFF);
    folder.write("random.bin", data);
    const std::string quoted = testsupport::shellQuote(folder.file("random.bin"));
    const auto sha = testsupport::runShell("sha256sum " + quoted);
    const auto md5 = testsupport::runShell("md5sum " + quoted);
    ASSERT_EQ(sha.status, 0);
    ASSERT_EQ(md5.status, 0);
    // The tools print the hex digest first and the file name after it, so only the leading 64
    // characters (32 for MD5) are compared.
    EXPECT_EQ(ZAR1jsonPaser::SHA256(bytes(data)).toStdString(), sha.output.substr(0, 64));
    EXPECT_EQ(ZAR1jsonPaser::MD5(bytes(data)).toStdString(), md5.output.substr(0, 32));
}

// One load: the file's bytes (none: no file), the expected digest, and what comes of it.
struct LoadCase {
    const char* name;
    std::optional<std::string> file;
    QString digest;
    ThresholdTableError error;
};

TEST(ThresholdTableLoad, RefusesEveryBadResourceAndSetting) {
    std::string changed = kGoodTable;
    // The first "100" is the limit of id 0x05, which becomes 900. Only the digest can tell this
    // table from the good one.
    changed[changed.find("100")] = '9';  // one byte: still good JSON
    const std::string bom = "\xEF\xBB\xBF";
    // Rows meant to fail after the digest check carry the digest of their own bytes; with any
    // other digest they would stop at DigestMismatch and never reach the parser or the shape
    // checks.
    const LoadCase cases[] = {
        {"no setting, perfect file", kGoodTable, QString(), ThresholdTableError::DigestMismatch},
        {"setting of another file", kGoodTable, sha256Of("{}"), ThresholdTableError::DigestMismatch},
        {"one byte changed", changed, sha256Of(kGoodTable), ThresholdTableError::DigestMismatch},
        {"digest in upper case", kGoodTable, sha256Of(kGoodTable).toUpper(), ThresholdTableError::DigestMismatch},
        {"no file", std::nullopt, sha256Of(kGoodTable), ThresholdTableError::NoResource},
        {"empty file", std::string(), sha256Of(""), ThresholdTableError::Empty},
        {"only a byte-order mark", bom, sha256Of(bom), ThresholdTableError::Empty},
        {"not UTF-8", "{\"\xFF\": []}", sha256Of("{\"\xFF\": []}"), ThresholdTableError::Unreadable},
        {"parse error after a matching digest", "{\"TAVO\": [", sha256Of("{\"TAVO\": ["), ThresholdTableError::NotJson},
        {"byte-order mark not in the digest", bom + "{}", sha256Of("{}"), ThresholdTableError::DigestMismatch},
        {"one list only", R"({"X": [{}]})", sha256Of(R"({"X": [{}]})"), ThresholdTableError::BadShape},
        {"pair of three", R"({"X": [{"05": [1, 2, 3]}, {}]})", sha256Of(R"({"X": [{"05": [1, 2, 3]}, {}]})"),
         ThresholdTableError::BadShape},
        {"id not hex", R"({"X": [{"zz": [1, 2]}, {}]})", sha256Of(R"({"X": [{"zz": [1, 2]}, {}]})"),
         ThresholdTableError::BadShape},
        {"id only a prefix", R"({"X": [{}, {"0x": [1, 2]}]})", sha256Of(R"({"X": [{}, {"0x": [1, 2]}]})"),
         ThresholdTableError::BadShape},
        {"limit not a number", R"({"X": [{"05": ["1", 2]}, {}]})", sha256Of(R"({"X": [{"05": ["1", 2]}, {}]})"),
         ThresholdTableError::BadShape},
        {"top level an array", "[]", sha256Of("[]"), ThresholdTableError::BadShape},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a file of an earlier row from being found by the "no
        // file" row.
        ResourceFolder folder;
        // Tests whether a file is given, not whether it has content: the empty string still
        // creates a file of zero bytes.
        if (c.file) folder.write("zar_1.json", *c.file);
        const ZAR1jsonPaser loader(QString::fromStdString(folder.file("zar_1.json")), c.digest);
        EXPECT_TRUE(loader.JSONError());
        EXPECT_FALSE(loader.getDic().has_value());
        EXPECT_EQ(loader.error(), c.error);
    }
}

TEST(ThresholdTableLoad, ConvertsWhatPassesTheDigest) {
    ResourceFolder folder;
    // Writes the text and passes the digest of that same text, so the digest check cannot be what
    // fails here. Every call reuses one file name, so a later load replaces the earlier file.
    const auto load = [&](const std::string& text) {
        folder.write("zar_1.json", text);
        return ZAR1jsonPaser(QString::fromStdString(folder.file("zar_1.json")), sha256Of(text));
    };

    const ZAR1jsonPaser empty = load("{}");
    EXPECT_FALSE(empty.JSONError());
    ASSERT_TRUE(empty.getDic().has_value());
    // An empty object is a valid table with no models, which differs from the absent table a
    // refused load leaves.
    EXPECT_TRUE(empty.getDic()->empty());

    const ZAR1jsonPaser good = load(kGoodTable);
    ASSERT_FALSE(good.JSONError());
    // Ids come out as numbers: C2 is 12 * 16 + 2 = 194 and c5 is 197. The order of the two lists
    // and of the numbers in each pair is kept.
    const ThresholdTable expected{
        {QStringLiteral("TAVO"), {{{194, 0, 10}}, {{5, 100, 1}}}},
        {QStringLiteral("Others"), {{}, {{197, 50, 2}}}},
    };
    EXPECT_EQ(*good.getDic(), expected);

    // A byte-order mark is part of the digested bytes and skipped by the parser.
    const ZAR1jsonPaser withBom = load("\xEF\xBB\xBF{}");
    EXPECT_FALSE(withBom.JSONError());
}

TEST(ThresholdTableLoad, IdsInEveryHexSpelling) {
    // Prefix, letter case and leading zeros must not matter: each spelling yields 194.
    for (const char* id : {"C2", "c2", "0xc2", "0xC2", "0XC2", "00c2"}) {
        SCOPED_TRACE(id);
        ThresholdTableError error{};
        const auto table = ZAR1jsonPaser::convert(
            bytes(std::string(R"({"M": [{")") + id + R"(": [1, 2]}, {}]})"), error);
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->at(QStringLiteral("M")).V1, (std::vector<ThresholdEntry>{{194, 1, 2}}));
    }
    ThresholdTableError error{};
    // Hex 100000000 is 2^32, one more than 32 bits can hold, and is refused rather than wrapped to
    // 0.
    EXPECT_FALSE(ZAR1jsonPaser::convert(R"({"M": [{"100000000": [1, 2]}, {}]})", error));
    EXPECT_EQ(error, ThresholdTableError::BadShape);
    // V2 limits up to 48 bits stand as they are.
    const auto wide = ZAR1jsonPaser::convert(R"({"M": [{}, {"05": [281474976710655, 0]}]})", error);
    ASSERT_TRUE(wide.has_value());
    // The value is 2^48 - 1, which a double holds exactly because it is below 2^53, so comparing
    // for equality is sound.
    EXPECT_EQ(wide->at(QStringLiteral("M")).V2.at(0).bad, 281474976710655.0);
}

TEST(ThresholdTableLookup, LongestMatchingPrefixElseOthers) {
    const ThresholdLists a{{{1, 0, 0}}, {}}, b{{{2, 0, 0}}, {}}, others{{{3, 0, 0}}, {}};
    const ThresholdTable table{{QStringLiteral("TAVO"), a}, {QStringLiteral("TAVO-S"), b}, {QStringLiteral("Others"), others}};
    const struct {
        const char* model;
        const ThresholdLists* expected;
    } cases[] = {
        {"TAVO-S100", &table.at(QStringLiteral("TAVO-S"))},  // both prefixes match: the longer one
        {"TAVO-H200", &table.at(QStringLiteral("TAVO"))},
        {"TAVO", &table.at(QStringLiteral("TAVO"))},
        {"tavo-S100", &table.at(QStringLiteral("Others"))},  // prefixes are case-sensitive
        {"", &table.at(QStringLiteral("Others"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Compares addresses, not contents: the result points into the table passed in, so a
        // caller must keep that table alive while using it.
        EXPECT_EQ(ZAR1jsonPaser::thresholdsForModel(table, QString::fromLatin1(c.model)), c.expected);
    }
    const ThresholdTable noOthers{{QStringLiteral("TAVO"), a}};
    // With neither a matching prefix nor an "Others" entry the result is null, which callers have
    // to check.
    EXPECT_EQ(ZAR1jsonPaser::thresholdsForModel(noOthers, QStringLiteral("Phison")), nullptr);
}

TEST(ThresholdTableSettings, ReadsTheDigestFromTheProductSettings) {
    SettingsSandbox settings;
    ResourceFolder folder;
    folder.write("zar_1.json", kGoodTable);

    // The table file is already in place, so the missing digest alone makes this load fail.
    EXPECT_TRUE(ZAR1jsonPaser().JSONError());  // no setting anywhere
    settings.setUserValue(ModelSettings::kZar1JsonSha256Hash, sha256Of(kGoodTable));
    const ZAR1jsonPaser loaded;
    EXPECT_FALSE(loaded.JSONError());
    EXPECT_EQ(loaded.getDic()->size(), 2u);
}

TEST(ThresholdTableSettings, TheInstalledSystemSettingsAcceptTheShippedTable) {
    // The digest the build wrote into the system-scope settings file is sha256sum's of the
    // shipped table; with that file installed, the shipped table loads.
    const std::string shipped = std::string(ORLUNE_SOURCE_DIR) + "/resources/zar_1.json";
    const auto sum = testsupport::runShell("sha256sum " + testsupport::shellQuote(shipped));
    ASSERT_EQ(sum.status, 0);
    const std::string generated = modeltest::readFile(ORLUNE_SYSTEM_SETTINGS_FILE);
    // The line break in the searched text makes the value end right after the 64 digits, so a
    // longer value would not match.
    EXPECT_NE(generated.find("ZAR1JSONSHA256HASH=" + sum.output.substr(0, 64) + "\n"), std::string::npos) << generated;

    SettingsSandbox settings;
    // copy_file does not create missing directories, so the parent has to exist first.
    std::filesystem::create_directories(std::filesystem::path(settings.systemFile()).parent_path());
    std::filesystem::copy_file(ORLUNE_SYSTEM_SETTINGS_FILE, settings.systemFile());
    Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    const ZAR1jsonPaser loader;
    // Undone before the assertions, because a failing ASSERT leaves the test at once and would let
    // the changed directory leak into later tests.
    Resources::setDirectory(QString());
    ASSERT_FALSE(loader.JSONError());
    EXPECT_NE(ZAR1jsonPaser::thresholdsForModel(*loader.getDic(), QStringLiteral("any model")), nullptr);
    // A user's own (stale) value wins over the installed one.
    settings.setUserValue(ModelSettings::kZar1JsonSha256Hash, sha256Of("{}"));
    Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    const ZAR1jsonPaser stale;
    Resources::setDirectory(QString());
    // The user's digest belongs to "{}", so the shipped table is refused; there is no second try
    // with the system value.
    EXPECT_TRUE(stale.JSONError());
}

} // namespace

// The card tab's decision tables: series, file-system names, recording modes, size text, the
// format request and the rewriting-life group.
#include "app/core/CardTabRules.h"

#include "app/support/AppTestSupport.h"

#include "model/base/Strings.h"
#include "model/utility/Func_Class.h"

#include <gtest/gtest.h>

namespace {

// Checks the card tab's lookup functions against fixed expectations. Five of the seven tests walk
// a local table of inputs and expected results and stream the row's input into the failure text,
// so a broken rule names its own row. The other two feed hand-built recording data and dated life
// readings. The tests share no state beyond the two constant file-system lists, so they can run in
// any order.
const QStringList kAll{QStringLiteral("FAT32"), QStringLiteral("exFAT"), QStringLiteral("UDF")};
const QStringList kExFatOnly{QStringLiteral("exFAT")};

TEST(CardTabRulesTest, SeriesDecidesLifeValueEstimateAndFileSystems) {
    // Left empty on purpose: an empty life code means that the rule fixes no value itself, while a
    // filled one is a fixed code shown instead of a reading.
    const std::optional<int> latest;  // the latest stored reading
    const struct {
        const char* series;
        bool lacksExpireBit;
        std::optional<int> lifeCode;
        bool estimate;
        QStringList offered;
    } cases[] = {
        {"Kiv-1", false, latest, true, kAll},
        {"Kiv-1", true, kLifeDriverUpdate, true, kAll},
        {"Kiv PRO+", false, latest, true, kAll},
        {"Kiv PRO+", true, kLifeDriverUpdate, true, kAll},
        {"Kiv PRO X", false, latest, true, kAll},
        {"Kiv AR", false, latest, true, kAll},
        {"Kiv AR", true, kLifeDriverUpdate, true, kAll},
        {"DERAVO Media", false, latest, false, kExFatOnly},
        {"DERAVO Media", true, kLifeDriverUpdate, false, kExFatOnly},
        {"Kiv PRO", false, kLifeNotSupported, true, kAll},
        {"Kiv PRO", true, kLifeNotSupported, true, kAll},
        {"", false, kLifeDriverUpdate, true, kAll},
        {"Kiv", false, kLifeDriverUpdate, true, kAll},
        {"kiv-1", false, kLifeDriverUpdate, true, kAll},  // exact names only
    };
    for (const auto& c : cases) {
        // The flag matters only for some series. "Kiv-1" goes from an empty code to
        // kLifeDriverUpdate when the bit is lacking, "Kiv PRO" gives kLifeNotSupported either way,
        // and unknown names get kLifeDriverUpdate even with the flag false.
        const CardSeriesRule rule = cardSeriesRule(QString::fromLatin1(c.series), c.lacksExpireBit);
        const CardSeriesRule expected{c.lifeCode, c.estimate, c.offered};
        EXPECT_EQ(rule, expected) << c.series << " lacksExpireBit=" << c.lacksExpireBit;
    }
    // Readings are kept for the life-keeping series and DERAVO Media only.
    for (const char* s : {"Kiv-1", "Kiv PRO+", "Kiv PRO X", "Kiv AR", "DERAVO Media"})
        EXPECT_TRUE(seriesKeepsRewritingLife(QString::fromLatin1(s))) << s;
    // "Kiv PRO" is a known series with its own row above, yet it keeps no readings, in line with
    // its fixed kLifeNotSupported code.
    for (const char* s : {"Kiv PRO", "", "Other"}) EXPECT_FALSE(seriesKeepsRewritingLife(QString::fromLatin1(s))) << s;
}

TEST(CardTabRulesTest, FileSystemNamesAndTheirRecordingModes) {
    const struct {
        const char* kind;
        const char* display;
        RecFileSystem code;
        int modes;
    } cases[] = {
        {"msdos", "FAT32", RecFileSystem::Fat32, 3}, {"udf", "UDF", RecFileSystem::Udf, 4},
        {"kivudf", "UDF", RecFileSystem::Udf, 4},    {"exfat", "exFAT", RecFileSystem::ExFat, 5},
        {"-", "Unknown", RecFileSystem::None, 0},    {"", "Unknown", RecFileSystem::None, 0},
        {"hfs", "Unknown", RecFileSystem::None, 0},  {"MSDOS", "Unknown", RecFileSystem::None, 0},
    };
    for (const auto& c : cases) {
        // The kind is matched case-sensitively: "msdos" gives FAT32, but "MSDOS" falls to
        // "Unknown" with code None, as do "-" and the empty string.
        const CardFileSystemName n = cardFileSystemName(QString::fromLatin1(c.kind));
        EXPECT_EQ(n.displayName, QString::fromLatin1(c.display)) << c.kind;
        EXPECT_EQ(n.code, c.code) << c.kind;
        // The modes are looked up by the display name just returned, not by the kind. A renamed
        // display name would therefore empty the mode list: "kivudf" becomes "UDF" and so has 4
        // modes, while "Unknown" has 0.
        EXPECT_EQ(recordingModes(n.displayName).size(), c.modes) << c.kind;
    }
    EXPECT_EQ(recordingModes(QStringLiteral("FAT32")),
              (QStringList{"HQ(35Mbps)", "SP(25Mbps)", "Sarvok(25Mbps)"}));
    EXPECT_EQ(recordingModes(QStringLiteral("UDF")).last(), QStringLiteral("Sarvok(25Mbps)"));
    EXPECT_EQ(recordingModes(QStringLiteral("exFAT")).first(), QStringLiteral("4K Tamrel-I(300Mbps)"));
    EXPECT_TRUE(recordingModes(QString()).isEmpty());
}

TEST(CardTabRulesTest, RecordingTimeUsesTheRoutineOfTheCode) {
    // Filled once and reused; only the file system changes between the checks, so a differing
    // result comes from the routine that was chosen.
    STRecInfo info;
    info.pageBytes = 2048;
    info.pgPageNum = 64;
    info.ebPageBum = 4096;
    info.totalCapacity = 7629;
    info.userAreaBytes = 63000000000ULL;
    info.filesystem = RecFileSystem::Fat32;
    // The expected text is computed with the routine itself, so this pins which routine is called
    // and the order of its arguments, not the number of minutes.
    EXPECT_EQ(recordingTimeText(info, 0),
              QStringLiteral("%1 min").arg(Func_Class::getRemainTimeMinutesSarvok(2048, 64, 4096, 7629, 63000000000ULL, 0)));
    info.filesystem = RecFileSystem::Udf;
    EXPECT_EQ(recordingTimeText(info, 2),
              QStringLiteral("%1 min").arg(Func_Class::RecTimeUDFByPageSize(2048, 64, 4096, 7629, 63000000000ULL, 2)));
    info.filesystem = RecFileSystem::ExFat;
    const QString exfat = recordingTimeText(info, 4);
    EXPECT_EQ(exfat, QStringLiteral("%1 min").arg(Func_Class::RecTimeExFATByPageSize(2048, 64, 4096, 7629, 63000000000ULL, 4)));
    // Without this check the comparison above would also pass if both sides came to zero minutes.
    EXPECT_NE(exfat, QStringLiteral("0 min")) << "a 63 GB card records something";
    // No file system known: no estimate, whatever came before.
    info.filesystem = RecFileSystem::None;
    EXPECT_EQ(recordingTimeText(info, 0), QStringLiteral("-"));
}

TEST(CardTabRulesTest, BackupSizeTextHasOneCommaAtMost) {
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {999e6, "999 MB"},
        {1000e6, "1,000 MB"},
        {1234567e6, "1234,567 MB"},
        {999999e3, "999 MB"},  // rounded down
        {0, "0 MB"},
        {-1, "-"},
    };
    // Sizes count in units of 1,000,000 bytes, and just the last three digits are split off:
    // 1234567e6 bytes is 1234567 MB, written as 1234 and 567 around one comma. Zero is a real
    // size, whereas a negative one gives "-".
    for (const auto& c : cases) EXPECT_EQ(backupSizeText(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

TEST(CardTabRulesTest, FormatRequestFromTitleAndRow) {
    const struct {
        const char* title;
        int row;
        CardFormatChoice choice;
    } cases[] = {
        {"UDF", 1, {2, 1}}, {"FAT32", 0, {0, 0}}, {"exFAT", 0, {1, 0}}, {"exFAT", 1, {1, 1}},
        {"", 0, {0, 0}},    {"", 1, {0, 1}},      {"UDF", 0, {2, 0}},   {"FAT32", 2, {0, 0}},  // any row but 1: full
    };
    // The title picks the first number, with FAT32 as 0, exFAT as 1 and UDF as 2, and an empty
    // title counts as 0. The row picks the second: exFAT with row 1 gives {1, 1}.
    for (const auto& c : cases)
        EXPECT_EQ(cardFormatChoice(QString::fromLatin1(c.title), c.row), c.choice) << c.title << " " << c.row;
}

TEST(CardTabRulesTest, RewritingLifeGroupByValueAndCode) {
    // Must exist before the table below, whose rows look up their localized texts while the array
    // is being built.
    apptest::ShippedResources resources;
    const auto loc = [](const char* k) { return Strings::localized(QString::fromLatin1(k)); };
    const struct {
        int value;
        bool library;
        const char* image;
        const char* status;
        QString message;
        QString noRewriting;
    } cases[] = {
        {100, false, "icon_ok", "Good", loc("MESSAGE_GOOD_REWRITING"), {}},
        {6, false, "icon_ok", "Good", loc("MESSAGE_GOOD_REWRITING"), {}},
        {5, false, "icon_warning", "Warning", loc("MESSAGE_CAUTION_REWRITING"), {}},
        {1, false, "icon_warning", "Warning", loc("MESSAGE_CAUTION_REWRITING"), {}},
        {0, false, "icon_error36", "Bad", loc("MESSAGE_ERROR_REWRITING"), {}},
        {-1, false, "", "", {}, loc("MESSAGE_CAUTION_NOREWRITING")},
        {-2, false, "", "", {}, loc("MESSAGE_CAUTION_KIV_UPDATE_SHOW")},
        {-3, true, "", "", {}, loc("MESSAGE_CAUTION_NORSUPPORT")},
        {-8, false, "", "", {}, loc("MESSAGE_CAUTION_NOREWRITING")},
        {-8, true, "", "", {}, QStringLiteral("-")},
    };
    for (const auto& c : cases) {
        // The value picks the band: 6 is the lowest tested "Good", 5 down to 1 warn, and 0 is
        // "Bad". Negative values are codes with a text of their own. For -8 the library flag
        // decides between the no-rewriting message and a plain "-".
        const RewritingLifeView v = rewritingLifeView(c.value, c.library);
        // An empty status column marks a row without a reading. Such a row must hide image, status
        // and message and show the no-rewriting text; the other rows do the reverse, so the two
        // groups are never visible together.
        const bool reading = c.status[0] != '\0';
        EXPECT_TRUE(v.titleShown) << c.value;
        EXPECT_EQ(v.image, QString::fromLatin1(c.image)) << c.value;
        EXPECT_EQ(v.status, QString::fromLatin1(c.status)) << c.value;
        EXPECT_EQ(v.message, c.message) << c.value;
        EXPECT_EQ(v.noRewritingMessage, c.noRewriting) << c.value;
        EXPECT_EQ(v.imageShown, reading) << c.value;
        EXPECT_EQ(v.statusShown, reading) << c.value;
        EXPECT_EQ(v.messageShown, reading) << c.value;
        EXPECT_EQ(v.noRewritingShown, !reading) << c.value;
    }
    // The hidden group is the default-constructed view, so the default of any field added to that
    // type has to suit the hidden state.
    EXPECT_EQ(hiddenRewritingLife(), RewritingLifeView());
}

TEST(CardTabRulesTest, LifeValueIsTheNewestReading) {
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000);
    // No readings must not come out as 0, because 0 is a genuine reading, as the last check shows.
    EXPECT_EQ(kivRewritingLifeValue({}), kLifeNoReading);
    // Out of date order: the greatest check date wins.
    EXPECT_EQ(kivRewritingLifeValue({{80, t0.addDays(1)}, {3, t0.addDays(3)}, {50, t0}}), 3);
    EXPECT_EQ(kivRewritingLifeValue({{0, t0}}), 0);
}

} // namespace

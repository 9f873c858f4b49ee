/*
 * Pins down three sets of text rules through tables of input and expected output: what a field
 * accepts while it is typed in, how a date reads in fixed English, and what a localized key turns
 * into. The rules are called directly, with no widget or event loop. Two tests touch process-wide
 * state, the default locale and the resource folder, and each resets it when done.
 */
#include "app/core/KivDateFormatter.h"
#include "app/core/MSLocalizeController.h"
#include "app/core/TextFieldRules.h"

#include "app/support/AppTestSupport.h"

#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

TEST(TextFieldRulesTest, VolumeLabelLengthAndCharacterSet) {
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {QString(), true},
        {QStringLiteral("A"), true},
        {QStringLiteral("ABCDEFGHIJK"), true},   // 11
        {QStringLiteral("ABCDEFGHIJKL"), false},  // 12
        {QStringLiteral("abc def 123"), true},     // lower case may be typed
        {QStringLiteral("!#$%&'()~@`"), true},
        {QStringLiteral("{}_ "), true},
        {QStringLiteral("A.B"), false},
        {QStringLiteral("A-B"), false},
        {QStringLiteral("A/B"), false},
        {QStringLiteral("A\"B"), false},
        {QStringLiteral("A+B"), false},
        {QString::fromUtf8("CAF\xc3\x89"), false},  // a Latin letter outside a-z
        {QString::fromUtf8("\xe3\x83\x86"), false},  // katakana
        {QStringLiteral("A\tB"), false},
        {QString(QChar(0)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MSVolumeLabelRule::isPartialStringValid(c.text), c.valid) << c.text.toStdString();
    // Exactly 77 characters of the BMP are allowed.
    int allowed = 0;
    // The counter is an int because a char16_t could not pass 0xFFFF and the loop would not end.
    // The expected total is 26 + 26 letters, 10 digits and the 15 signs of the two sign rows
    // above, space included: 77.
    for (int u = 0; u <= 0xFFFF; ++u)
        if (MSVolumeLabelRule::isAllowedCharacter(QChar(static_cast<char16_t>(u)))) ++allowed;
    EXPECT_EQ(allowed, 77);
    // Lower case passes while typing; objectValue then gives the upper-case form and leaves
    // digits, space and underscore alone.
    EXPECT_EQ(MSVolumeLabelRule::objectValue(QStringLiteral("abc xyz_1")), QStringLiteral("ABC XYZ_1"));
}

TEST(TextFieldRulesTest, CharacterLimitZeroMeansNoLimit) {
    const QString longText(10000, QLatin1Char('x'));
    const struct {
        std::uint64_t limit;
        QString text;
        bool valid;
    } cases[] = {
        {0, longText, true},
        {0, QString(), true},
        {5, QStringLiteral("12345"), true},
        {5, QStringLiteral("123456"), false},
        {1, QString::fromUtf8("\xf0\x9f\x98\x80"), false},  // two UTF-16 code units
        {2, QString::fromUtf8("\xf0\x9f\x98\x80"), true},
    };
    for (const auto& c : cases) {
        const KivCharacterLimitRule rule{c.limit};
        EXPECT_EQ(rule.isPartialStringValid(c.text), c.valid) << c.limit << " " << c.text.size();
    }
}

TEST(KivDateFormatterTest, FixedEnglishTextWhateverTheRegion) {
    const QDateTime date(QDate(2024, 3, 5), QTime(13, 7, 9));  // local time
    using S = KivDateFormatter::Style;
    const struct {
        S date, time;
        const char* text;
    } cases[] = {
        {S::Short, S::None, "3/5/24"},
        {S::Medium, S::None, "Mar 5, 2024"},
        {S::Long, S::None, "March 5, 2024"},
        {S::Full, S::None, "Tuesday, March 5, 2024"},
        {S::None, S::Short, "1:07 PM"},
        {S::Medium, S::Medium, "Mar 5, 2024, 1:07:09 PM"},
        {S::None, S::None, ""},
    };
    // A default-constructed QLocale takes the current default, so this keeps it for the restore
    // below. A failed EXPECT does not leave the test, so the restore is still reached after a
    // mismatch.
    const QLocale previous;
    for (const QLocale& region : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German),
                                  QLocale(QLocale::Japanese)}) {
        QLocale::setDefault(region);
        for (const auto& c : cases)
            EXPECT_EQ(KivDateFormatter(c.date, c.time).stringForObjectValue(date).toStdString(), c.text)
                << region.name().toStdString();
    }
    QLocale::setDefault(previous);
    // An invalid date gives empty text.
    EXPECT_EQ(KivDateFormatter().stringForObjectValue(QDateTime()), QString());
}

TEST(MSLocalizeControllerTest, TableTextOrTheKeyItself) {
    apptest::ShippedResources resources;
    const MSLocalizeController controller;
    EXPECT_EQ(controller.valueForKey(QStringLiteral("TITLE_CANCEL")), QStringLiteral("Cancel"));
    // A key without an entry comes back unchanged, its %@ included.
    EXPECT_EQ(controller.valueForKey(QStringLiteral("NO_SUCH_KEY_%@")), QStringLiteral("NO_SUCH_KEY_%@"));
}

} // namespace

/*
 * Checks how byte counts are written as text and how the value transformers turn a QVariant into
 * display text or a bool. Both fixture names are the same class, which sets a US English default
 * locale for each test, since the expected numbers use English separators. Results are compared by
 * value and by type. The last test covers the refusals: no value gives no value, and a wrong kind
 * of value throws.
 */
#include "app/core/ByteCountText.h"
#include "app/core/ValueTransformers.h"

#include "app/support/AppTestSupport.h"

#include <QLocale>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// The separators of an English locale for the tests' life.
class EnglishLocale : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // Also undoes the switch to German in the byte count test; gtest runs TearDown even after a
    // failed assertion.
    void TearDown() override { QLocale::setDefault(m_previous); }
    apptest::ShippedResources resources;

private:
    QLocale m_previous;
};

using ByteCountTextTest = EnglishLocale;
using ValueTransformersTest = EnglishLocale;

// The unit is picked from the raw count in steps of 1000, before rounding: 999999 is under
// 1000000, so it stays in KB, and 999.999 then rounds to 1,000.00. Ties are judged on the decimal
// value: 1125 is 1.125 KB and goes to the even 1.12, 1135 is 1.135 and goes to 1.14, while 1126 is
// past the half and goes to 1.13. The largest 64-bit count printed in bytes keeps all its digits,
// which a double could not hold.
TEST_F(ByteCountTextTest, DecimalUnitsTwoDecimalsGrouped) {
    const struct {
        std::uint64_t count;
        int unit;
        const char* text;
    } cases[] = {
        {0, kByteCountAutomatic, "0.00 bytes"},
        {999, kByteCountAutomatic, "999.00 bytes"},
        {1000, kByteCountAutomatic, "1.00 KB"},
        {999999, kByteCountAutomatic, "1,000.00 KB"},  // still below the next unit
        {1234567, kByteCountAutomatic, "1.23 MB"},
        {999999999999ULL, kByteCountAutomatic, "1,000.00 GB"},
        {1000000000000ULL, kByteCountAutomatic, "1.00 TB"},
        {std::numeric_limits<std::uint64_t>::max(), kByteCountAutomatic, "18,446,744.07 TB"},
        {500, kByteCountKB, "0.50 KB"},
        // Exact halves round to the even hundredth; anything past a half rounds up.
        {1125, kByteCountAutomatic, "1.12 KB"},
        {1135, kByteCountAutomatic, "1.14 KB"},
        {1115, kByteCountAutomatic, "1.12 KB"},  // 1.115 is no tie in binary, but is one here
        {1126, kByteCountAutomatic, "1.13 KB"},
        {1124, kByteCountAutomatic, "1.12 KB"},
        {5, kByteCountKB, "0.00 KB"},
        {15, kByteCountKB, "0.02 KB"},
        {2345000, kByteCountAutomatic, "2.34 MB"},
        {999995, kByteCountAutomatic, "1,000.00 KB"},
        {999985, kByteCountAutomatic, "999.98 KB"},
        {std::numeric_limits<std::uint64_t>::max(), kByteCountBytes, "18,446,744,073,709,551,615.00 bytes"},
        {1234567, kByteCountBytes, "1,234,567.00 bytes"},
        {1234567, kByteCountGB, "0.00 GB"},
        {1234567, 7, "1,234,567.00 bytes"},  // an unknown unit: bytes
        {1234567, -1, "1,234,567.00 bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stringWithByteCount(c.count, c.unit).toStdString(), c.text) << c.count << " unit " << c.unit;
    // The current locale's separators; the unit word is never translated.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(stringWithByteCount(999999999999ULL).toStdString(), "1.000,00 GB");
}

TEST_F(ValueTransformersTest, EachTransformersTable) {
    using namespace ValueTransformers;
    // A number outside a mode table gives the word Unknown, but the two secure access functions
    // give empty text. decimalStyle rounds to three decimals and drops trailing zeros: 0.12345
    // gives 0.123 and 2.0 gives 2.
    const struct {
        Function f;
        QVariant in;
        QVariant out;
    } cases[] = {
        {byteCount, QVariant(1234567), QStringLiteral("1.23 MB")},
        {byteCount, QVariant(999.9), QStringLiteral("999.00 bytes")},  // the integer part
        {byteCount, QVariant(true), QStringLiteral("1.00 bytes")},
        {decimalStyle, QVariant(1234.5), QStringLiteral("1,234.5")},
        {decimalStyle, QVariant(2.0), QStringLiteral("2")},
        {decimalStyle, QVariant(0.12345), QStringLiteral("0.123")},
        {decimalStyle, QVariant(QStringLiteral("42.5")), QStringLiteral("42.5")},
        {decimalStyle, QVariant(QStringLiteral("abc")), QStringLiteral("0")},
        {isEmpty, QVariant(QVariantList{}), true},
        {isEmpty, QVariant(QVariantList{1}), false},
        {isEmpty, QVariant(QStringList{}), true},
        {isNotEmpty, QVariant(QVariantMap{{QStringLiteral("k"), 1}}), true},
        {isNotEmpty, QVariant(QVariantMap{}), false},
        {reliabilityMode, QVariant(0), QStringLiteral("Standard mode")},
        {reliabilityMode, QVariant(1), QStringLiteral("Mirroring mode")},
        {reliabilityMode, QVariant(2u), QStringLiteral("High speed mode")},
        {reliabilityMode, QVariant(3), QStringLiteral("Unknown")},
        {reliabilityMode, QVariant(-1), QStringLiteral("Unknown")},
        {accessLockMode, QVariant(0), QStringLiteral("Off")},
        {accessLockMode, QVariant(1), QStringLiteral("On")},
        {accessLockMode, QVariant(2), QStringLiteral("On")},
        {accessLockMode, QVariant(3), QStringLiteral("Unknown")},
        {filesystemType, QVariant(0), QStringLiteral("Unknown")},
        {filesystemType, QVariant(1), QStringLiteral("FAT32")},
        {filesystemType, QVariant(2), QStringLiteral("ExFAT")},
        {filesystemType, QVariant(3), QStringLiteral("UDF")},
        {filesystemType, QVariant(4), QStringLiteral("Apple HFS")},
        {filesystemType, QVariant(5), QStringLiteral("Unknown")},
        // The low 32 bits, as an unsigned int value: 2^32 + 1 is FAT32.
        {filesystemType, QVariant(qint64{4294967297LL}), QStringLiteral("FAT32")},
        {isNotWarningLifeState, QVariant(0), true},
        {isNotWarningLifeState, QVariant(1), true},
        {isNotWarningLifeState, QVariant(2), false},
        {isNotWarningLifeState, QVariant(3), true},
        {secureAccessLabel, QVariant(0), QStringLiteral("Secure Access is off.")},
        {secureAccessLabel, QVariant(1), QStringLiteral("Secure Access is on.")},
        {secureAccessLabel, QVariant(2), QStringLiteral("Secure Access is on.")},
        {secureAccessLabel, QVariant(3), QString()},
        {secureAccessButton, QVariant(0), QStringLiteral("Turn on")},
        {secureAccessButton, QVariant(1), QStringLiteral("Turn off")},
        {secureAccessButton, QVariant(2), QStringLiteral("Turn off")},
        {secureAccessButton, QVariant(3), QString()},
    };
    // The functions have no printable name, so a failure is found by its zero-based row in the
    // table.
    int row = 0;
    for (const auto& c : cases) {
        const QVariant out = c.f(c.in);
        EXPECT_EQ(out, c.out) << "row " << row << ": " << out.toString().toStdString();
        // QVariant's == can hold across numeric types, for example true and 1, so the type is
        // checked separately. For the empty secure access texts this also tells a QString from an
        // invalid QVariant.
        EXPECT_EQ(out.metaType(), c.out.metaType()) << "row " << row;
        ++row;
    }
}

TEST_F(ValueTransformersTest, NoValueGivesNoValueAndAWrongKindIsRefusedByName) {
    // names and wants run in parallel: wants[i] is the message that the value given to names[i]
    // must answer, and the refusal text quotes it. A new transformer needs an entry in both, at
    // the same position.
    const char* names[] = {"MSByteCountTransformer", "MSDecimalStyleTransformer", "MSIsEmptyTransformer",
                           "MSIsNotEmptyTransformer", "MSReliabilityModeTransformer", "MSAccessLockModeTransformer",
                           "MSFilesystemTypeTransformer", "MSIsNotWarningLifeStateTransformer",
                           "MSSecureAccessLabelTransformer", "MSSecureAccessButtonTransformer"};
    const char* wants[] = {"unsignedLongLongValue", "doubleValue", "count", "count", "unsignedIntValue",
                           "unsignedIntValue", "unsignedIntValue", "unsignedIntValue", "unsignedIntValue",
                           "unsignedIntValue"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto f = ValueTransformers::byName(QString::fromLatin1(names[i]));
        ASSERT_NE(f, nullptr) << names[i];
        EXPECT_FALSE(f(QVariant()).isValid()) << names[i];
        // A map answers none of the numeric messages; a number answers no count.
        const QVariant wrong = std::string(wants[i]) == "count" ? QVariant(5) : QVariant(QVariantMap{});
        // A try block instead of EXPECT_THROW, because the text of the error is checked as well.
        try {
            f(wrong);
            ADD_FAILURE() << names[i] << " took a value of the wrong kind";
        } catch (const ValueTransformerError& e) {
            // The type name comes from the value's metatype: QVariantMap for the numeric
            // transformers, int for the two that want a count.
            const std::string expected = std::string("Value does not respond to -") + wants[i] +
                                         ".  No idea what to do. (Value is an instance of " +
                                         wrong.metaType().name() + ").";
            EXPECT_EQ(e.what(), expected);
        }
    }
    // A text answers doubleValue only.
    EXPECT_THROW(ValueTransformers::byteCount(QStringLiteral("12")), ValueTransformerError);
    // Text is refused even when it is empty, though lists, string lists and maps are accepted.
    EXPECT_THROW(ValueTransformers::isEmpty(QStringLiteral("")), ValueTransformerError);
    // An unknown name gives a null function, not an exception, so the result has to be tested
    // before it is called.
    EXPECT_EQ(ValueTransformers::byName(QStringLiteral("NSUnknownTransformer")), nullptr);
}

} // namespace

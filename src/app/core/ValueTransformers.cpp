/*
 * Turns the value of a bound field into the text or flag the interface shows. Each transformer
 * first answers an invalid QVariant with another one, then reads the value through unsigned64,
 * unsigned32 or countOf, which check its kind and throw through refuse when it does not fit;
 * decimalStyle makes that check itself, as it also takes texts. byName finds a transformer by its
 * registered name. The functions keep no state between calls.
 */
#include "app/core/ValueTransformers.h"

#include "app/core/ByteCountText.h"

#include "model/base/Strings.h"

#include <QLocale>
#include <QMetaType>

#include <cmath>
#include <cstdint>

namespace {

enum class Kind { Number, Text, Collection, Other };

// Sorts by the exact stored type and tries no conversion: a QString holding "5" is Text, so the
// transformers that want a number refuse it.
Kind kindOf(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Double:
    case QMetaType::Float: return Kind::Number;
    case QMetaType::QString: return Kind::Text;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: return Kind::Collection;
    default: return Kind::Other;
    }
}

// Never returns, so the code after a caller's kind check can rely on the kind. message names the
// accessor the value lacks; a type without a name is reported as "unknown".
[[noreturn]] void refuse(const char* message, const QVariant& value) {
    const char* type = value.metaType().name();
    const QString text = QStringLiteral("Value does not respond to -%1.  No idea what to do. (Value is an instance of %2).")
                             .arg(QLatin1String(message), QLatin1String(type ? type : "unknown"));
    throw ValueTransformerError(text.toStdString());
}

bool isFloating(const QVariant& v) {
    const int id = v.metaType().id();
    return id == QMetaType::Double || id == QMetaType::Float;
}

// A number's value as an unsigned 64-bit integer: signed values wrap as a cast would; a
// floating value out of range (or not a number) gives 0 instead of undefined behaviour.
std::uint64_t unsigned64(const QVariant& value) {
    if (kindOf(value) != Kind::Number) refuse("unsignedLongLongValue", value);
    if (isFloating(value)) {
        const double d = value.toDouble();
        if (std::isnan(d)) return 0;
        // The bound is 2^64 and is excluded, because casting a double outside the target's range
        // is undefined. The fraction is cut off: 2.9 gives 2.
        if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
        // Negative values go through the signed type, where the cast is defined, and then wrap:
        // -1.0 gives 18446744073709551615.
        if (d < 0 && d >= -9223372036854775808.0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        return 0;
    }
    if (value.metaType().id() == QMetaType::ULongLong || value.metaType().id() == QMetaType::ULong)
        return value.toULongLong();
    // The number types left here all fit a signed 64-bit integer, so only the sign can change: an
    // int of -1 wraps to 18446744073709551615.
    return static_cast<std::uint64_t>(value.toLongLong());
}

std::uint32_t unsigned32(const QVariant& value) {
    if (kindOf(value) != Kind::Number) refuse("unsignedIntValue", value);
    // Keeps the low 32 bits only: -1 becomes 4294967295, which the mode switches treat as unknown,
    // while 4294967298 reads as 2. A floating 1.9 reads as 1.
    return static_cast<std::uint32_t>(isFloating(value) ? unsigned64(value) : static_cast<std::uint64_t>(
                                                                                  value.toLongLong()));
}

qsizetype countOf(const QVariant& value) {
    if (kindOf(value) != Kind::Collection) refuse("count", value);
    switch (value.metaType().id()) {
    case QMetaType::QStringList: return value.toStringList().size();
    case QMetaType::QVariantMap: return value.toMap().size();
    case QMetaType::QVariantHash: return value.toHash().size();
    // Only QVariantList gets here, as the kind check has turned away everything but the four
    // collection types.
    default: return value.toList().size();
    }
}

QString tr(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

} // namespace

namespace ValueTransformers {

QVariant byteCount(const QVariant& value) {
    if (!value.isValid()) return {};
    return stringWithByteCount(unsigned64(value));
}

QVariant decimalStyle(const QVariant& value) {
    if (!value.isValid()) return {};
    // A null QString is still a valid QVariant, so it passes the test above and is shown as "0",
    // not as no value.
    const Kind kind = kindOf(value);
    if (kind != Kind::Number && kind != Kind::Text) refuse("doubleValue", value);
    // A text that is no number reads as 0, as a text's doubleValue does.
    const double d = value.toDouble();
    // Decimal style: grouped, up to three fraction digits, no trailing zeros.
    QLocale locale;
    // The default locale may have group separators switched off; clearing the option on this copy
    // brings them back without touching the default.
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    QString text = locale.toString(d, 'f', 3);
    const QString point = locale.decimalPoint();
    // Zeros are stripped only behind a decimal point, and the loop stops at the point, so those of
    // the whole part stay: in an English locale 1000 goes from "1,000.000" to "1,000." to "1,000",
    // and 1234.5 ends as "1,234.5".
    if (text.contains(point)) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(point)) text.chop(point.size());
    }
    // A small negative number such as -0.0001 rounds to zero but can keep its sign, which is
    // dropped here.
    if (text == QLatin1String("-0")) text = QStringLiteral("0");
    return text;
}

QVariant isEmpty(const QVariant& value) {
    if (!value.isValid()) return {};
    return countOf(value) == 0;
}

// Not simply the opposite of isEmpty: for an invalid value both give an invalid QVariant, so
// neither claims anything about a missing collection.
QVariant isNotEmpty(const QVariant& value) {
    if (!value.isValid()) return {};
    return countOf(value) != 0;
}

QVariant reliabilityMode(const QVariant& value) {
    if (!value.isValid()) return {};
    switch (unsigned32(value)) {
    case 0: return tr("Standard mode");
    case 1: return tr("Mirroring mode");
    case 2: return tr("High speed mode");
    default: return QStringLiteral("Unknown");
    }
}

QVariant accessLockMode(const QVariant& value) {
    if (!value.isValid()) return {};
    switch (unsigned32(value)) {
    case 0: return tr("Off");
    case 1:
    case 2: return tr("On");
    default: return QStringLiteral("Unknown");
    }
}

QVariant filesystemType(const QVariant& value) {
    if (!value.isValid()) return {};
    switch (unsigned32(value)) {
    case 1: return QStringLiteral("FAT32");
    case 2: return QStringLiteral("ExFAT");
    case 3: return QStringLiteral("UDF");
    case 4: return QStringLiteral("Apple HFS");
    default: return QStringLiteral("Unknown");
    }
}

QVariant isNotWarningLifeState(const QVariant& value) {
    if (!value.isValid()) return {};
    // Every number other than 2 gives true, including states that have no meaning elsewhere in the
    // code.
    return unsigned32(value) != 2;
}

QVariant secureAccessLabel(const QVariant& value) {
    if (!value.isValid()) return {};
    const std::uint32_t mode = unsigned32(value);
    // An unknown mode gives a valid QVariant holding an empty text, which differs from the invalid
    // one returned for no value.
    if (mode > 2) return QString();
    // The table's text is a template: "%@" is replaced literally, never read as a format.
    QString text = tr("Secure Access is %@.");
    text.replace(QStringLiteral("%@"), tr(mode == 0 ? "HXB_SecureAccess_OFF" : "HXB_SecureAccess_ON"));
    return text;
}

QVariant secureAccessButton(const QVariant& value) {
    if (!value.isValid()) return {};
    switch (unsigned32(value)) {
    case 0: return tr("Turn on");
    case 1:
    case 2: return tr("Turn off");
    default: return QString();
    }
}

// The name must match exactly, including case. Callers have to test the result for null before
// calling it.
Function byName(const QString& name) {
    static const struct {
        const char* name;
        Function function;
    } table[] = {
        {"MSByteCountTransformer", &byteCount},
        {"MSDecimalStyleTransformer", &decimalStyle},
        {"MSIsEmptyTransformer", &isEmpty},
        {"MSIsNotEmptyTransformer", &isNotEmpty},
        {"MSReliabilityModeTransformer", &reliabilityMode},
        {"MSAccessLockModeTransformer", &accessLockMode},
        {"MSFilesystemTypeTransformer", &filesystemType},
        {"MSIsNotWarningLifeStateTransformer", &isNotWarningLifeState},
        {"MSSecureAccessLabelTransformer", &secureAccessLabel},
        {"MSSecureAccessButtonTransformer", &secureAccessButton},
    };
    for (const auto& entry : table)
        if (name == QLatin1String(entry.name)) return entry.function;
    return nullptr;
}

} // namespace ValueTransformers

#include "app/core/ByteCountText.h"

#include <QLocale>

#include <array>

namespace {

constexpr std::array<const char*, 6> kUnitWords{"bytes", "bytes", "KB", "MB", "GB", "TB"};

int automaticUnit(std::uint64_t count) {
    if (count < 1000ULL) return kByteCountBytes;
    if (count < 1000000ULL) return kByteCountKB;
    if (count < 1000000000ULL) return kByteCountMB;
    if (count < 1000000000000ULL) return kByteCountGB;
    return kByteCountTB;
}

} // namespace

QString stringWithByteCount(std::uint64_t count, int unit) {
    if (unit == kByteCountAutomatic) unit = automaticUnit(count);
    if (unit < kByteCountBytes || unit > kByteCountTB) unit = kByteCountBytes;
    // The count in hundredths of the unit, rounded half to even on the exact decimal value (as
    // a number formatter's default does: 1125 bytes are "1.12 KB", 1135 bytes "1.14 KB"), in
    // integers so that no binary fraction decides a tie and no count loses digits.
    std::uint64_t whole = count;
    unsigned hundredths = 0;
    if (unit > kByteCountBytes) {
        std::uint64_t step = 10;  // one hundredth of the unit, in bytes
        for (int u = kByteCountKB; u < unit; ++u) step *= 1000;
        std::uint64_t quotient = count / step;
        const std::uint64_t rest = count % step;
        if (rest > step - rest || (rest == step - rest && quotient % 2 == 1)) ++quotient;
        whole = quotient / 100;
        hundredths = static_cast<unsigned>(quotient % 100);
    }
    // "#,##0.00": grouped, always two decimals, the locale's separators and digits.
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    QString fraction = locale.toString(hundredths);
    if (hundredths < 10) fraction.prepend(locale.zeroDigit());
    return locale.toString(static_cast<qulonglong>(whole)) + locale.decimalPoint() + fraction + QLatin1Char(' ') +
           QLatin1String(kUnitWords[static_cast<std::size_t>(unit)]);
}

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
    double value = static_cast<double>(count);
    for (int u = kByteCountBytes; u < unit; ++u) value /= 1000.0;
    // "#,##0.00": grouped, always two decimals, the locale's separators.
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', 2) + QLatin1Char(' ') +
           QLatin1String(kUnitWords[static_cast<std::size_t>(unit)]);
}

// Func_Class: date texts and day arithmetic.
#include "model/utility/Func_Class.h"

#include <QLocale>

#include <cstdio>
#include <ctime>

QString Func_Class::changeDateToString(const QDateTime& date) {
    if (!date.isValid()) return QStringLiteral("");
    // Fixed English "AM"/"PM" and Western digits, whatever the user's locale. The local time
    // comes from localtime_r, which reads the zone once (tzset) rather than on every date as a
    // conversion through QDateTime does: an export writes two dates per record.
    const qint64 ms = date.toMSecsSinceEpoch();
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    std::tm local{};
    if (!::localtime_r(&seconds, &local)) return QLocale::c().toString(date.toLocalTime(), QStringLiteral("MM/dd/yyyy hh:mm AP"));
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char text[48];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d %s", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
    return QString::fromLatin1(text);
}

QString Func_Class::changeDateToStringRewriting(const QDateTime& date) {
    if (!date.isValid()) return {};
    return QLocale().toString(date.toLocalTime(), QStringLiteral("MM/dd/yyyy"));
}

QDateTime Func_Class::adjustZeroClock(const QDateTime& date, const QTimeZone& zone) {
    if (!date.isValid()) return {};
    return date.toTimeZone(zone).date().startOfDay(zone);
}

qint64 Func_Class::daysBetween(const QDateTime& first, const QDateTime& second) {
    if (!first.isValid() || !second.isValid()) return 0;
    return first.toLocalTime().date().daysTo(second.toLocalTime().date());
}

// Func_Class: date texts and day arithmetic.
#include "model/utility/Func_Class.h"

#include <QLocale>

QString Func_Class::changeDateToString(const QDateTime& date) {
    if (!date.isValid()) return QStringLiteral("");
    // The C locale's fixed English names ("AM", "PM") and Western digits, whatever the user's.
    return QLocale::c().toString(date.toLocalTime(), QStringLiteral("MM/dd/yyyy hh:mm AP"));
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

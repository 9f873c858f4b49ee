/*
 * Turns a date into English text in local time by joining a date pattern and a time pattern, one
 * for each style. A part whose style is None has an empty pattern and is left out. Long and Full
 * times share a pattern, which ends with the time zone.
 */
#include "app/core/KivDateFormatter.h"

#include <QLocale>

namespace {

QString datePattern(KivDateFormatter::Style style) {
    switch (style) {
    case KivDateFormatter::Style::None: return {};
    case KivDateFormatter::Style::Short: return QStringLiteral("M/d/yy");
    case KivDateFormatter::Style::Medium: return QStringLiteral("MMM d, yyyy");
    case KivDateFormatter::Style::Long: return QStringLiteral("MMMM d, yyyy");
    case KivDateFormatter::Style::Full: return QStringLiteral("dddd, MMMM d, yyyy");
    }
    return {};
}

QString timePattern(KivDateFormatter::Style style) {
    switch (style) {
    case KivDateFormatter::Style::None: return {};
    case KivDateFormatter::Style::Short: return QStringLiteral("h:mm AP");
    case KivDateFormatter::Style::Medium: return QStringLiteral("h:mm:ss AP");
    case KivDateFormatter::Style::Long:
    case KivDateFormatter::Style::Full: return QStringLiteral("h:mm:ss AP t");
    }
    return {};
}

} // namespace

QString KivDateFormatter::stringForObjectValue(const QDateTime& date) const {
    if (!date.isValid()) return QString();
    // The C locale: English month and day names, AM/PM, whatever QLocale::setDefault holds.
    const QLocale posix = QLocale::c();
    const QDateTime local = date.toLocalTime();
    const QString d = datePattern(m_dateStyle);
    const QString t = timePattern(m_timeStyle);
    // Empty patterns are sorted out first, so the comma appears only between two parts: a medium
    // date without a time reads "Mar 5, 2024".
    if (d.isEmpty() && t.isEmpty()) return QString();
    if (t.isEmpty()) return posix.toString(local, d);
    if (d.isEmpty()) return posix.toString(local, t);
    return posix.toString(local, d) + QStringLiteral(", ") + posix.toString(local, t);
}

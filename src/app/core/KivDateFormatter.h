#pragma once
// Dates shown in the interface, in a fixed English (POSIX) locale whatever the user's region
// settings, so that the same date always reads the same. The date and time styles are the
// field's choice.
#include <QDateTime>
#include <QString>

class KivDateFormatter {
public:
    enum class Style { None, Short, Medium, Long, Full };

    explicit KivDateFormatter(Style dateStyle = Style::Medium, Style timeStyle = Style::None)
        : m_dateStyle(dateStyle), m_timeStyle(timeStyle) {}

    void setDateStyle(Style style) { m_dateStyle = style; }
    void setTimeStyle(Style style) { m_timeStyle = style; }
    Style dateStyle() const { return m_dateStyle; }
    Style timeStyle() const { return m_timeStyle; }

    // The date in local time, e.g. "Mar 5, 2024, 1:07:09 PM" (medium date and time); an
    // invalid date gives an empty text.
    QString stringForObjectValue(const QDateTime& date) const;

private:
    Style m_dateStyle;
    Style m_timeStyle;
};

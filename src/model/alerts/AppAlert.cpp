#include "model/alerts/AppAlert.h"

QString AppAlert::format(const QString& format, const QStringList& arguments) {
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == QLatin1Char('%') && i + 1 < format.size()) {
            if (format[i + 1] == QLatin1Char('@')) {
                if (next < arguments.size()) out += arguments[next];
                ++next;
                ++i;
                continue;
            }
            if (format[i + 1] == QLatin1Char('%')) {
                out += QLatin1Char('%');
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

std::unique_ptr<Alert> AppAlert::alertWithMessageText(const std::optional<QString>& messageText,
                                                      const std::optional<QString>& defaultButton,
                                                      const std::optional<QString>& alternateButton,
                                                      const std::optional<QString>& otherButton,
                                                      const std::optional<QString>& informativeTextFormat,
                                                      const QStringList& arguments) {
    auto alert = std::make_unique<Alert>();
    if (messageText) alert->setMessageText(*messageText);
    for (const auto* title : {&defaultButton, &alternateButton, &otherButton})
        if (*title) alert->addButtonWithTitle(**title);
    if (informativeTextFormat) alert->setInformativeText(format(*informativeTextFormat, arguments));
    return alert;
}

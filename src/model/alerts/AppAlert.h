#pragma once
// The factory of ordinary alerts.
#include "model/alerts/Alert.h"

#include <QStringList>

#include <memory>
#include <optional>

class AppAlert {
public:
    // An alert with the message text when given, a button for each given title in the order
    // default, alternate, other (the first given one answers kAlertFirstButtonReturn; with none
    // the presenter shows one default button), and the informative text format with each "%@"
    // replaced by the next argument ("%%" is "%"; empty without a format). The caller sets the
    // style and runs it.
    static std::unique_ptr<Alert> alertWithMessageText(const std::optional<QString>& messageText,
                                                       const std::optional<QString>& defaultButton,
                                                       const std::optional<QString>& alternateButton,
                                                       const std::optional<QString>& otherButton,
                                                       const std::optional<QString>& informativeTextFormat,
                                                       const QStringList& arguments = {});
    // format with each "%@" replaced by the next of arguments (none left: ""), "%%" by "%".
    static QString format(const QString& format, const QStringList& arguments);
};

#pragma once
// An error alert that shows a four-digit error code under its texts, in the line
// "<localised TITLE_ERROR_CODE>: <code>", in critical style. The line is built each time the
// panel is shown, so the code may change between two showings.
#include "model/alerts/Alert.h"

#include <QStringList>

#include <memory>

class Panel_Error : public Alert {
public:
    // A panel with the code "0000".
    Panel_Error();
    // A panel with the code, the message text and the informative text format applied to
    // arguments (see AppAlert::format).
    static std::unique_ptr<Panel_Error> panelWithErrorCode(const QString& code, const QString& messageText,
                                                           const QString& informativeTextFormat,
                                                           const QStringList& arguments = {});

    void setErrorCode(const QString& code) { m_errorCode = code; }
    const QString& errorCode() const { return m_errorCode; }

    int runModal() override;
    void beginSheetModalForWindow(QObject* window, std::function<void(int)> didEnd) override;

private:
    void addErrorCodeView();

    QString m_errorCode = QStringLiteral("0000");
};

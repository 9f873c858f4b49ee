#pragma once
// An alert: message, informative text, buttons in order, style and an optional accessory line,
// shown through the installed AlertPresenter. Made by AppAlert (or Panel_Error), adjusted by the
// caller (style), then run.
#include "model/alerts/AlertPresenter.h"

#include <QObject>

#include <functional>

class Alert {
public:
    virtual ~Alert() = default;

    void setMessageText(const QString& text) { m_content.messageText = text; }
    void setInformativeText(const QString& text) { m_content.informativeText = text; }
    void addButtonWithTitle(const QString& title) { m_content.buttons.append(title); }
    void setAlertStyle(AlertStyle style) { m_content.style = style; }
    const AlertContent& content() const { return m_content; }

    // Shows the alert modally; answers kAlertFirstButtonReturn + the index of the button chosen.
    virtual int runModal();
    // Shows the alert as a sheet on window (a window of the program; may be null) and calls
    // didEnd with the answer once it is closed.
    virtual void beginSheetModalForWindow(QObject* window, std::function<void(int)> didEnd);

protected:
    AlertContent m_content;
};

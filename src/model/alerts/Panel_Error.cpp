#include "model/alerts/Panel_Error.h"

#include "model/alerts/AppAlert.h"
#include "model/base/Strings.h"

Panel_Error::Panel_Error() = default;

std::unique_ptr<Panel_Error> Panel_Error::panelWithErrorCode(const QString& code, const QString& messageText,
                                                             const QString& informativeTextFormat,
                                                             const QStringList& arguments) {
    auto panel = std::make_unique<Panel_Error>();
    panel->setMessageText(messageText);
    panel->setInformativeText(AppAlert::format(informativeTextFormat, arguments));
    panel->setErrorCode(code);
    return panel;
}

void Panel_Error::addErrorCodeView() {
    m_content.accessoryText = QStringLiteral("%1: %2").arg(Strings::localized(QStringLiteral("TITLE_ERROR_CODE")), m_errorCode);
    m_content.style = AlertStyle::Critical;
}

int Panel_Error::runModal() {
    addErrorCodeView();
    return Alert::runModal();
}

void Panel_Error::beginSheetModalForWindow(QObject* window, std::function<void(int)> didEnd) {
    addErrorCodeView();
    Alert::beginSheetModalForWindow(window, std::move(didEnd));
}

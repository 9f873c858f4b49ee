/*
 * Builds error panel alerts, finds the button Return presses, and hands the model's alerts to the
 * port.
 */
#include "app/core/UiPort.h"

#include "model/base/Strings.h"

int returnButtonIndex(const UiAlert& alert) {
    if (!alert.returnCancels || alert.buttons.size() < 2) return 0;
    // The match is on the localised title, so the buttons must already hold localised texts. With
    // OK first and Cancel second the answer is 1.
    const qsizetype cancel = alert.buttons.indexOf(Strings::localized(QStringLiteral("TITLE_CANCEL")));
    return static_cast<int>(cancel >= 0 ? cancel : alert.buttons.size() - 1);
}

UiAlert errorPanelAlert(const QString& code, const QString& messageKey, const QString& informative) {
    UiAlert alert;
    alert.style = AlertStyle::Critical;
    alert.messageText = Strings::localized(messageKey.isEmpty() ? QStringLiteral("ERROR_") + code : messageKey);
    alert.informativeText = informative;
    // Concatenated, never used as a format: the code and the table's text are shown as they are.
    alert.accessoryText = Strings::localized(QStringLiteral("TITLE_ERROR_CODE")) + QStringLiteral(": ") + code;
    return alert;
}

// The conversion leaves returnCancels false, so returnButtonIndex gives 0 for these alerts.
int PortAlertPresenter::runModal(const AlertContent& content) { return m_port.alert(UiAlert(content)); }

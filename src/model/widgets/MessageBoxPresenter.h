#pragma once
// Shows alerts as QMessageBox dialogs: the message as the text, the informative text below it,
// the accessory line (the error panel's code) as a label of its own under the texts, an icon
// by style, and the buttons in the order given (the first the default one). With no button
// titles the box has one default button, the localised "TITLE_OK".
#include "model/alerts/AlertPresenter.h"

class QMessageBox;
class QWidget;

class MessageBoxPresenter final : public AlertPresenter {
public:
    int runModal(const AlertContent& alert) override;
    // A window-modal box on window (a QWidget; otherwise application-modal); didEnd runs when it
    // is closed.
    void beginSheet(const AlertContent& alert, QObject* window, std::function<void(int)> didEnd) override;

    // Fills box from alert; answers its buttons in order (used by both forms, and by tests).
    static void build(QMessageBox& box, const AlertContent& alert);
    // The answer of the button clicked in a box built by build(); kAlertFirstButtonReturn when
    // none was (the box was closed otherwise: its default button).
    static int answerOf(const QMessageBox& box);
};

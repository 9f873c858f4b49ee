#pragma once
// The uninstaller's window: the message "COMMENT1", OK and Cancel; the refusal alert and the
// result sheets as window-modal message boxes whose dismissal tells the controller. Closing the
// window is Cancel. Renders and forwards only.
#include "uninstaller/core/UninstallController.h"

#include <QWidget>

class QLabel;
class QMessageBox;
class QPushButton;

class UninstallWindow final : public QWidget {
    Q_OBJECT

public:
    explicit UninstallWindow(UninstallController& controller, QWidget* parent = nullptr);

    // The open alert or sheet, if any (tests answer it).
    QMessageBox* openSheet() const { return m_sheet; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showRefusal(const QString& messageKey);
    void showSheet(const UninstallSheet& sheet);
    void openBox(QMessageBox* box);

    UninstallController& m_controller;
    QLabel* m_messageLabel = nullptr;
    QPushButton* m_okButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QMessageBox* m_sheet = nullptr;
};

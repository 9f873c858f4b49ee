#pragma once
// Everything modal the program shows goes through one port: alerts, error panels, the folder and
// save choosers, and dialogs run to their end. The program installs the widget implementation;
// tests install a scripted fake that records what would have been shown and answers as told.
// Main thread only.
#include "model/alerts/AlertPresenter.h"

#include <QString>
#include <QStringList>

// Answers of a dialog run to its end: it stored a change, it did not, or its run was aborted
// (the window closed some other way). Callers act on kDialogStored only.
inline constexpr int kDialogStored = 1;
inline constexpr int kDialogNotStored = 0;
inline constexpr int kDialogAborted = -1000;

// One alert: the model's alert content (texts, 1 to 3 buttons in order, the first answering
// kAlertFirstButtonReturn, 1000; an empty list shows the localised "TITLE_OK") and which button
// Return presses.
struct UiAlert : AlertContent {
    UiAlert() = default;
    explicit UiAlert(const AlertContent& content) : AlertContent(content) {}
    // Destructive confirmations ("TITLE_OK" first, "TITLE_CANCEL" second): Return presses the
    // cancelling button instead of the first one.
    bool returnCancels = false;
    bool operator==(const UiAlert&) const = default;
};

// The index of the button Return presses: the first one, or with returnCancels the one titled
// with the localised "TITLE_CANCEL" (the last button when none is).
int returnButtonIndex(const UiAlert& alert);

// The alert an error panel shows: critical style, the localised messageKey as its message (the
// localised "ERROR_<code>" when messageKey is empty), informative as given, and the line
// "<localised TITLE_ERROR_CODE>: <code>".
UiAlert errorPanelAlert(const QString& code, const QString& messageKey, const QString& informative);

// A dialog the port runs to its end. The widget dialogs implement it; tests give stand-ins.
class UiDialog {
public:
    virtual ~UiDialog() = default;
    // The dialog's name (its objectName), by which tests script the answer.
    virtual QString dialogName() const = 0;
    // Runs the dialog's own modal loop; answers kDialogStored, kDialogNotStored or kDialogAborted.
    virtual int execDialog() = 0;
};

class UiPort {
public:
    virtual ~UiPort() = default;
    // Shows alert modally; answers 1000, 1001 or 1002 for its first, second or third button.
    virtual int alert(const UiAlert& alert) = 0;
    // Shows the error panel of code (a four-digit text) modally; answers the button (1000).
    virtual int errorPanel(const QString& code, const QString& messageKey, const QString& informative) = 0;
    // A folder chosen (new folders may be made); a null text when the user cancelled.
    virtual QString chooseDirectory(const QString& title, const QString& prompt) = 0;
    // A file path to save to, ending in ".<suffix>"; a null text when the user cancelled.
    virtual QString chooseSaveFile(const QString& title, const QString& suffix, const QString& suggestedName) = 0;
    // Runs dialog to its end; its answer.
    virtual int runDialog(UiDialog& dialog) = 0;
};

// Shows the device model's alerts (AppAlert, Panel_Error) through a port, so that they too
// hold the device notifications back and are answered by the tests' fake.
class PortAlertPresenter final : public AlertPresenter {
public:
    explicit PortAlertPresenter(UiPort& port) : m_port(port) {}
    int runModal(const AlertContent& alert) override;

private:
    UiPort& m_port;
};

#pragma once
// The uninstaller window's logic. OK: refuse while the main program runs (the alert "COMMENT4",
// then the end), else run the uninstall script as administrator and show its outcome (the end
// follows the sheet's dismissal, or comes at once when the user dismissed the authentication
// dialog). A script that is not safe to run as root is never run ("COMMENT3"). Cancel ends.
// The program ends exactly once, whatever is clicked after.
#include "uninstaller/core/Elevation.h"
#include "uninstaller/core/RunningCheck.h"
#include "uninstaller/core/ScriptTrust.h"

#include <QObject>
#include <QString>

#include <functional>

class UninstallController final : public QObject {
    Q_OBJECT

public:
    struct Setup {
        RunningProbe* running = nullptr;
        Elevator* elevator = nullptr;
        QString script;              // the installed uninstall script
        bool runningAsRoot = false;  // run the script directly
        QString pkexec = QString::fromLatin1(kPkexecProgram);
        std::function<ScriptTrust(const QString&)> trust = [](const QString& s) { return checkScriptTrust(s); };
    };
    explicit UninstallController(Setup setup, QObject* parent = nullptr);

    void okButtonClicked();
    void cancelButtonClicked();
    // The refusal alert or the result sheet was dismissed.
    void sheetDismissed();

    bool ended() const { return m_state == State::Ended; }

Q_SIGNALS:
    // The refusal alert: warning style, the message key, no informative text, run modally.
    void refusalRequested(const QString& messageKey);
    void sheetRequested(const UninstallSheet& sheet);
    void finished();

private:
    enum class State { Idle, Showing, Ended };
    void runUninstall();
    void end();

    Setup m_setup;
    State m_state = State::Idle;
};

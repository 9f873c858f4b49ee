/*
 * Drives one uninstall attempt through three states: Idle accepts the buttons, Showing waits for a
 * message to be dismissed, and Ended ignores further clicks. The script runs inside the OK click,
 * which returns only when the run is over.
 */
#include "uninstaller/core/UninstallController.h"

#include "model/base/ModelLog.h"

UninstallController::UninstallController(Setup setup, QObject* parent) : QObject(parent), m_setup(std::move(setup)) {}

void UninstallController::okButtonClicked() {
    if (m_state != State::Idle) return;
    if (m_setup.running && m_setup.running->mainProgramRunning()) {
        // Set before the signal, as a directly connected slot runs inside the emit and a dismissal
        // counts only in Showing.
        m_state = State::Showing;
        Q_EMIT refusalRequested(QStringLiteral("COMMENT4"));
        return;
    }
    runUninstall();
}

void UninstallController::cancelButtonClicked() {
    if (m_state == State::Idle) end();
}

void UninstallController::sheetDismissed() {
    if (m_state == State::Showing) end();
}

void UninstallController::runUninstall() {
    const ScriptTrust trust = m_setup.trust(m_setup.script);
    if (!trust.trusted) {
        ModelLog::write(QStringLiteral("uninstall: the script is not run as root: %1").arg(trust.reason));
        m_state = State::Showing;
        Q_EMIT sheetRequested(failureSheet());
        return;
    }
    // Takes the resolved path from the check, not m_setup.script, whose links could lead elsewhere
    // by now.
    const ElevationCommand command = elevationCommand(trust.path, m_setup.runningAsRoot, m_setup.pkexec);
    const ElevationResult result = m_setup.elevator->run(command);
    const std::optional<UninstallSheet> sheet = outcomeOf(result, command.throughPkexec);
    if (!sheet) {
        end();
        return;
    }
    m_state = State::Showing;
    Q_EMIT sheetRequested(*sheet);
}

void UninstallController::end() {
    if (m_state == State::Ended) return;
    m_state = State::Ended;
    Q_EMIT finished();
}

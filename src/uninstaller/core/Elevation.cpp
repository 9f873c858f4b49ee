/*
 * Turns a script into a command, runs that command to its end and maps how it ended to the sheet
 * to show. The flag set in elevationCommand goes into outcomeOf beside the result, because exit
 * status 126 alone does not tell whether pkexec was involved. A failed start and a crash are
 * logged apart but reach the user as the same sheet.
 */
#include "uninstaller/core/Elevation.h"

#include "model/base/ModelLog.h"

#include <QProcess>
#include <QProcessEnvironment>

ElevationCommand elevationCommand(const QString& script, bool runningAsRoot, const QString& pkexec) {
    if (runningAsRoot) return {script, {}, false};
    return {pkexec, {script}, true};
}

ElevationResult ProcessElevator::run(const ElevationCommand& command) {
    QProcess process;
    // The script's lines go to our own output (and so to the session's log), never to a sheet.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    // The real system, never a staged root (pkexec clears the environment; a run as root does not).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ORLUNE_UNINSTALL_ROOT"));
    process.setProcessEnvironment(environment);
    process.start(command.program, command.arguments);
    if (!process.waitForStarted(-1)) {
        ModelLog::write(QStringLiteral("uninstall: %1 cannot be started: %2").arg(command.program, process.errorString()));
        return {ElevationResult::Ended::NotStarted, 0};
    }
    // Waits without a limit, since the user may take long at the authentication dialog; after the
    // default 30 seconds the QProcess would be destroyed and the child killed in mid-run.
    process.waitForFinished(-1);
    if (process.exitStatus() == QProcess::CrashExit) {
        ModelLog::write(QStringLiteral("uninstall: %1 ended abnormally").arg(command.program));
        return {ElevationResult::Ended::Crashed, 0};
    }
    if (process.exitCode() != 0)
        ModelLog::write(QStringLiteral("uninstall: %1 ended with status %2").arg(command.program).arg(process.exitCode()));
    return {ElevationResult::Ended::Exited, process.exitCode()};
}

UninstallSheet failureSheet() {
    return {QStringLiteral("COMMENT3"), UninstallSheet::Style::Critical, true};
}

std::optional<UninstallSheet> outcomeOf(const ElevationResult& result, bool throughPkexec) {
    // A crash and a failed start carry exit code 0, so the kind of ending is tested before the
    // code; else both would show as success.
    if (result.ended != ElevationResult::Ended::Exited) return failureSheet();
    switch (result.exitCode) {
    case 0:
        return UninstallSheet{QStringLiteral("COMMENT2"), UninstallSheet::Style::Informational, false};
    case 1:
        return UninstallSheet{QStringLiteral("COMMENT0"), UninstallSheet::Style::Critical, true};
    case 126:
        if (throughPkexec) return std::nullopt;
        return failureSheet();
    default:
        return failureSheet();
    }
}

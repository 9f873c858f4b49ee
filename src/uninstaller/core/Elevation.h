#pragma once
// Running the uninstall script as administrator, and what its outcome shows.
//
// An ordinary user's run goes through pkexec (polkit): "pkexec <script>", one program and one
// argument, no shell between them. pkexec's own exit statuses are 126 (the user dismissed the
// authentication dialog) and 127 (not authorised, no authentication agent, or pkexec's own
// error); otherwise it exits with the script's status. The script never exits 126 or 127 itself.
// A run as root starts the script directly.
#include <QString>
#include <QStringList>

#include <optional>

inline constexpr char kPkexecProgram[] = "/usr/bin/pkexec";

// One program to start and its arguments.
struct ElevationCommand {
    QString program;
    QStringList arguments;
    bool throughPkexec = false;  // the statuses 126 and 127 are pkexec's own

    bool operator==(const ElevationCommand&) const = default;
};

// {pkexec, {script}} for an ordinary user; {script, {}} for root.
ElevationCommand elevationCommand(const QString& script, bool runningAsRoot,
                                  const QString& pkexec = QString::fromLatin1(kPkexecProgram));

// How a started command ended.
struct ElevationResult {
    enum class Ended { Exited, Crashed, NotStarted };
    Ended ended = Ended::NotStarted;
    int exitCode = 0;  // when Exited
};

// Runs a command to its end (the caller waits: the window does not respond meanwhile).
class Elevator {
public:
    virtual ~Elevator() = default;
    virtual ElevationResult run(const ElevationCommand& command) = 0;
};

// The real one: a child process, its output passed through to ours.
class ProcessElevator final : public Elevator {
public:
    ElevationResult run(const ElevationCommand& command) override;
};

// What the window shows after a run: a sheet with a message key, or nothing.
struct UninstallSheet {
    enum class Style { Informational, Critical };
    QString messageKey;
    Style style = Style::Informational;
    bool beep = false;  // critical sheets sound the system beep

    bool operator==(const UninstallSheet&) const = default;
};

// Status 0: informational "COMMENT2". Status 1 (some files could not be removed): critical
// "COMMENT0". Through pkexec, 126 (dismissed): nothing. Any other status (127 included), a crash
// or a program that could not be started: critical "COMMENT3". A direct run has no dismissal,
// so 126 there is a failure like any other.
std::optional<UninstallSheet> outcomeOf(const ElevationResult& result, bool throughPkexec);

// The critical "COMMENT3" sheet (also shown when the script is not safe to run as root).
UninstallSheet failureSheet();

#pragma once
// Whether the main program runs: in this login session (it owns its well-known name on the
// session bus while it runs) or as a process whose executable is the installed main program.
// Either refuses the uninstall.
#include <QDBusConnection>
#include <QList>
#include <QString>

// The name the main program owns on the session bus while it runs.
inline constexpr char kMainProgramBusName[] = "com.tavo.memory.apps.utility.Orlune";

// True when a connection of the bus owns name; false without a bus.
bool sessionNameHasOwner(const QDBusConnection& bus, const QString& name = QString::fromLatin1(kMainProgramBusName));

// The processes below procRoot (the /proc file system, or a test's copy of its layout) whose
// executable is the file installed at program (its "exe" link leads to that file). Only the
// executable counts: a process chooses its own name, first argument and command name. The link
// is readable for one's own processes only (for everyone's when run as root). Sorted by process
// id; empty when program cannot be reached.
QList<int> processesRunning(const QString& procRoot, const QString& program);

class RunningProbe {
public:
    virtual ~RunningProbe() = default;
    virtual bool mainProgramRunning() = 0;
};

// The session bus's name, then every process of the machine.
class SystemRunningProbe final : public RunningProbe {
public:
    SystemRunningProbe(QDBusConnection bus, QString procRoot, QString program);
    bool mainProgramRunning() override;

private:
    QDBusConnection m_bus;
    QString m_procRoot;
    QString m_program;
};

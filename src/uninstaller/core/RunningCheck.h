#pragma once
// Whether the main program runs: in this login session (it owns its well-known name on the
// session bus while it runs) or anywhere on the machine (a process whose program is the main
// program's, whoever's it is). Either refuses the uninstall.
#include <QDBusConnection>
#include <QList>
#include <QString>

// The name the main program owns on the session bus while it runs.
inline constexpr char kMainProgramBusName[] = "com.tavo.memory.apps.utility.Orlune";

// True when a connection of the bus owns name; false without a bus.
bool sessionNameHasOwner(const QDBusConnection& bus, const QString& name = QString::fromLatin1(kMainProgramBusName));

// The processes below procRoot (the /proc file system, or a test's copy of its layout) that run
// the program installed at program: its executable link is that file (readable for one's own
// processes only), or the file name of its first argument or its command name (the kernel keeps
// 15 bytes of it) is the program's file name. Other users' processes are seen through the last
// two. Sorted by process id.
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

// The running check: the main program's name on a private session bus, and the process scan
// over a hand-made copy of /proc's layout (other users' processes show their command line and
// command name but not their executable) and over the real /proc, where programs merely named
// like the main program run beside it.
#include "uninstaller/core/RunningCheck.h"

#include "app/core/SingleInstance.h"
#include "app/support/PrivateBus.h"
#include "uninstaller/support/UninstallerFakes.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <unistd.h>

namespace {

constexpr char kProgram[] = "/usr/local/bin/OrluneUtility";

QByteArray readProcFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// One process folder: exe (a link, left out when empty: another user's), cmdline, comm.
void addProcess(const QDir& proc, int pid, const QString& exe, const QByteArray& cmdline, const QByteArray& comm) {
    const QString folder = proc.filePath(QString::number(pid));
    ASSERT_TRUE(QDir().mkpath(folder));
    if (!exe.isEmpty()) {
        ASSERT_TRUE(QFile::link(exe, folder + QStringLiteral("/exe")));
    }
    writeFile(folder + QStringLiteral("/cmdline"), cmdline);
    writeFile(folder + QStringLiteral("/comm"), comm + '\n');
}

TEST(RunningCheck, BusNameIsTheOneTheMainProgramOwns) {
    EXPECT_STREQ(kMainProgramBusName, kInstanceServiceName);
}

// Only a process whose executable is the installed main program counts: its name, its first
// argument and its command name are the process's own to choose.
TEST(RunningCheck, ProcessScanMatchesTheExecutableOnly) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDir root(folder.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("proc")) && root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("home")));
    const QDir proc(root.filePath(QStringLiteral("proc")));
    const QString program = root.filePath(QStringLiteral("bin/OrluneUtility"));
    const QString lookalike = root.filePath(QStringLiteral("home/OrluneUtility"));
    const QString shell = root.filePath(QStringLiteral("bin/bash"));
    for (const QString& file : {program, lookalike, shell}) writeFile(file, file.toUtf8());
    const QByteArray programArg = QFile::encodeName(program) + '\0';
    addProcess(proc, 100, shell, QByteArray("bash\0", 5), "bash");
    addProcess(proc, 200, program, programArg, "OrluneUtility");
    // Started through a link to the program: the same file.
    ASSERT_TRUE(QFile::link(program, root.filePath(QStringLiteral("home/link"))));
    addProcess(proc, 250, root.filePath(QStringLiteral("home/link")), QByteArray("link\0", 5), "link");
    // Another user's (no readable executable link), named like ours in every way it can be.
    addProcess(proc, 300, {}, QByteArray("OrluneUtility\0--backend=linux\0", 30), "OrluneUtility");
    addProcess(proc, 400, {}, QByteArray(), "OrluneUtility");
    // A program of one's own named like ours, and another started under our name.
    addProcess(proc, 500, lookalike, programArg, "OrluneUtility");
    addProcess(proc, 600, shell, QByteArray("OrluneUtility\0", 14), "OrluneUtility");
    addProcess(proc, 700, shell, QByteArray("less\0", 5) + programArg, "less");
    QDir().mkpath(proc.filePath(QStringLiteral("self")));
    writeFile(proc.filePath(QStringLiteral("uptime")), "1 1\n");
    EXPECT_EQ(processesRunning(proc.path(), program), (QList<int>{200, 250}));
    EXPECT_TRUE(processesRunning(proc.path(), root.filePath(QStringLiteral("bin/Other"))).isEmpty());
}

TEST(RunningCheck, ProcessScanOverTheRealProcFindsThisProcess) {
    const QList<int> found = processesRunning(QStringLiteral("/proc"), QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    EXPECT_TRUE(found.contains(int(::getpid())));
}

// Real processes: the "installed" program (a copy of sleep) is seen; a copy of it elsewhere under
// the same name, and sleep started with our name as its first argument, are not.
TEST(RunningCheck, ProgramsNamedLikeOursDoNotCount) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDir root(folder.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("home")));
    const QString sleep = QStringLiteral("/bin/sleep");
    if (!QFileInfo(sleep).isExecutable() || !QFileInfo(QStringLiteral("/bin/bash")).isExecutable())
        GTEST_SKIP() << "no /bin/sleep or /bin/bash";
    const QString program = root.filePath(QStringLiteral("bin/OrluneUtility"));
    const QString lookalike = root.filePath(QStringLiteral("home/OrluneUtility"));
    ASSERT_TRUE(QFile::copy(sleep, program) && QFile::copy(sleep, lookalike));
    for (const QString& file : {program, lookalike})
        ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    struct Started {
        QString program;
        QStringList arguments;
        QByteArray comm;  // the command name once the process runs the program that matters
    };
    const Started started[] = {
        {lookalike, {QStringLiteral("30")}, "OrluneUtility"},
        {QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("exec -a OrluneUtility /bin/sleep 30")}, "sleep"},
        {program, {QStringLiteral("30")}, "OrluneUtility"},
    };
    std::vector<std::unique_ptr<QProcess>> processes;
    QList<int> pids;
    for (const Started& s : started) {
        auto process = std::make_unique<QProcess>();
        process->start(s.program, s.arguments);
        ASSERT_TRUE(process->waitForStarted()) << s.program.toStdString();
        const int pid = int(process->processId());
        pids.append(pid);
        processes.push_back(std::move(process));
        const QString comm = QStringLiteral("/proc/%1/comm").arg(pid);
        QElapsedTimer waited;
        waited.start();
        while (readProcFile(comm).trimmed() != s.comm && waited.elapsed() < 5000) QThread::msleep(5);
        ASSERT_EQ(readProcFile(comm).trimmed(), s.comm);
    }
    const QList<int> found = processesRunning(QStringLiteral("/proc"), program);
    for (auto& process : processes) {
        process->kill();
        process->waitForFinished();
    }
    EXPECT_EQ(found, QList<int>{pids.back()});
}

TEST(RunningCheck, SessionBusNameIsSeenOnlyWhileItsOwnerHoldsIt) {
    uninstallertest::ensureApplication();
    apptest::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    QDBusConnection owner = QDBusConnection::connectToBus(bus.address, QStringLiteral("uninstaller-owner"));
    QDBusConnection asker = QDBusConnection::connectToBus(bus.address, QStringLiteral("uninstaller-asker"));
    ASSERT_TRUE(owner.isConnected());
    ASSERT_TRUE(asker.isConnected());
    EXPECT_FALSE(sessionNameHasOwner(asker));
    ASSERT_TRUE(owner.registerService(QString::fromLatin1(kMainProgramBusName)));
    EXPECT_TRUE(sessionNameHasOwner(asker));

    QTemporaryDir emptyProc;
    SystemRunningProbe probe(asker, emptyProc.path(), QString::fromLatin1(kProgram));
    EXPECT_TRUE(probe.mainProgramRunning()) << "the session's own instance, with no process seen";

    ASSERT_TRUE(owner.unregisterService(QString::fromLatin1(kMainProgramBusName)));
    EXPECT_FALSE(sessionNameHasOwner(asker));
    EXPECT_FALSE(probe.mainProgramRunning());
    QDBusConnection::disconnectFromBus(QStringLiteral("uninstaller-owner"));
    QDBusConnection::disconnectFromBus(QStringLiteral("uninstaller-asker"));
    // Without a bus only the process scan answers.
    EXPECT_FALSE(sessionNameHasOwner(QDBusConnection(QStringLiteral("no-such-connection"))));
}

} // namespace

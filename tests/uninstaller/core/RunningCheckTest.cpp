// The running check: the main program's name on a private session bus, and the process scan
// over a hand-made copy of /proc's layout (other users' processes show their command line and
// command name but not their executable) and over the real /proc.
#include "uninstaller/core/RunningCheck.h"

#include "app/core/SingleInstance.h"
#include "app/support/PrivateBus.h"
#include "uninstaller/support/UninstallerFakes.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr char kProgram[] = "/usr/local/bin/OrluneUtility";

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

TEST(RunningCheck, ProcessScanSeesTheMainProgramWhoeverRunsIt) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDir proc(folder.path());
    addProcess(proc, 100, QStringLiteral("/usr/bin/bash"), QByteArray("bash\0", 5), "bash");
    addProcess(proc, 200, QString::fromLatin1(kProgram), QByteArray("/usr/local/bin/OrluneUtility\0", 29), "OrluneUtility");
    // Another user's, started by name from PATH: no readable executable link.
    addProcess(proc, 300, {}, QByteArray("OrluneUtility\0--backend=linux\0", 30), "OrluneUtility");
    // Its command line rewritten or unreadable: the command name alone.
    addProcess(proc, 400, {}, QByteArray(), "OrluneUtility");
    // Neighbours whose names start alike are other programs.
    addProcess(proc, 500, {}, QByteArray("/usr/local/bin/OrluneUtilityUninstaller\0", 40), "OrluneUtilityUn");
    addProcess(proc, 600, {}, QByteArray("/usr/local/bin/KivReaderWriterDisplay\0", 38), "KivReaderWrite");
    addProcess(proc, 700, {}, QByteArray("less\0/usr/local/bin/OrluneUtility\0", 34), "less");
    QDir().mkpath(proc.filePath(QStringLiteral("self")));
    writeFile(proc.filePath(QStringLiteral("uptime")), "1 1\n");
    EXPECT_EQ(processesRunning(proc.path(), QString::fromLatin1(kProgram)), (QList<int>{200, 300, 400}));
    EXPECT_TRUE(processesRunning(proc.path(), QStringLiteral("/usr/local/bin/Other")).isEmpty());
}

TEST(RunningCheck, ProcessScanOverTheRealProcFindsThisProcess) {
    const QList<int> found = processesRunning(QStringLiteral("/proc"), QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    EXPECT_TRUE(found.contains(int(::getpid())));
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

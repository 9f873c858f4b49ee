// The program as a process, as the README's run command starts it: on the offscreen platform
// over a lab of the test's own and a private session bus, it starts and stays up; a second start
// asks the first for its window and ends at once.
#include "app/support/AppTestSupport.h"
#include "app/support/PrivateBus.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// Runs the built program as child processes and judges it from outside, by process state, exit
// code and standard error. One test keeps a first process up while a second starts with the same
// arguments and environment; the private bus and temporary home they share are declared before
// them and so outlive both. The other test passes option lists that must be refused.
TEST(ProgramProcess, StartsStaysUpAndASecondStartRaisesTheFirst) {
    apptest::ensureApplication();
    apptest::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    QTemporaryDir home;
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("lab")));
    // QFile::copy creates no folders, so the mkpath has to come first. The program runs on this
    // copy, which leaves the lab.json in the source tree out of its reach.
    ASSERT_TRUE(QFile::copy(QStringLiteral(ORLUNE_SOURCE_DIR "/resources/lab-old-pcie-driver/lab.json"),
                            home.filePath(QStringLiteral("lab/lab.json"))));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
    // Data and settings go below the temporary home, so the user's own are neither read nor
    // changed.
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    // The system settings the build wrote (<dir>/Tavo/Orlune Utility.conf), as an installation's.
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"),
               QFileInfo(QStringLiteral(ORLUNE_SYSTEM_SETTINGS_FILE)).dir().absoluteFilePath(QStringLiteral("..")));
    env.insert(QStringLiteral("ORLUNE_RESOURCE_DIR"), QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    const QStringList args{QStringLiteral("--backend=sim"), QStringLiteral("--lab=") + home.filePath(QStringLiteral("lab"))};

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(ORLUNE_PROGRAM), args);
    ASSERT_TRUE(first.waitForStarted(5000));
    // False means the wait timed out, so a passing run spends the full four seconds here. Standard
    // error is read only on failure and otherwise stays buffered for the loop below.
    EXPECT_FALSE(first.waitForFinished(4000)) << "ended: " << first.readAllStandardError().toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(ORLUNE_PROGRAM), args);
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    QByteArray log;
    // At most 50 waits of 100 ms, about five seconds. The message may arrive in pieces, so the
    // whole collected log is searched each time.
    for (int i = 0; i < 50 && !log.contains("another start asked for the window"); ++i) {
        first.waitForReadyRead(100);
        log += first.readAllStandardError();
    }
    EXPECT_TRUE(log.contains("another start asked for the window")) << log.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    EXPECT_TRUE(first.waitForFinished(10000));
}

TEST(ProgramProcess, WrongOptionsAreRefusedWithTheUsage) {
    apptest::ensureApplication();
    for (const QStringList& args : {QStringList{"--backend=mac"}, QStringList{"--backend=linux", "--lab=/tmp"},
                                    QStringList{"--frobnicate"}}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(ORLUNE_PROGRAM), args);
        // Had the options been accepted, the program would stay up and this wait would time out.
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardError().contains("usage: OrluneUtility")) << args.join(' ').toStdString();
    }
}

} // namespace

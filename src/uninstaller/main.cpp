// OrluneUtilityUninstaller: removes the installed product. Refuses while the main program runs
// (in this session or anyone's); otherwise runs the installed uninstall script as administrator
// (pkexec, or directly when run as root), shows the outcome and ends. $ORLUNE_RESOURCES names
// the resource folder when the program does not run from its installation.
#include "uninstaller/core/RunningCheck.h"
#include "uninstaller/core/UninstallController.h"
#include "uninstaller/widgets/UninstallWindow.h"

#include "model/base/Resources.h"

#include "platform/InstallLayout.h"

#include <QApplication>
#include <QDBusConnection>

#include <unistd.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("OrluneUtilityUninstaller"));
    QApplication::setOrganizationName(QStringLiteral("Tavo"));
    QApplication::setDesktopFileName(QStringLiteral("com.tavo.memory.apps.utility.Orlune.Uninstaller"));
    if (const QByteArray resources = qgetenv("ORLUNE_RESOURCES"); !resources.isEmpty())
        Resources::setDirectory(QString::fromLocal8Bit(resources));

    SystemRunningProbe running(QDBusConnection::sessionBus(), QStringLiteral("/proc"),
                               QString::fromStdString(platform::installedPath(ORLUNE_MAIN_PROGRAM)));
    ProcessElevator elevator;
    UninstallController::Setup setup;
    setup.running = &running;
    setup.elevator = &elevator;
    setup.script = QString::fromStdString(platform::installedPath(ORLUNE_UNINSTALL_SCRIPT));
    setup.runningAsRoot = ::geteuid() == 0;
    UninstallController controller(std::move(setup));
    UninstallWindow window(controller);
    QObject::connect(&controller, &UninstallController::finished, &app, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);
    window.show();
    return QApplication::exec();
}

// Orlune Utility: the program's entry point. The modal port and the notification dispatcher
// are installed before any window shows, so that every alert (the device model's too) holds
// device notifications back while it runs.
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"
#include "app/widgets/WidgetsUiPort.h"

#include "model/alerts/AlertPresenter.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orlune Utility"));
    QApplication::setOrganizationName(QStringLiteral("Tavo"));

    ModalScopeDispatcher dispatcher;
    WidgetsUiPort port(dispatcher);
    PortAlertPresenter alerts(port);
    ScopedAlertPresenter installed(alerts);

    QMainWindow window;
    window.setObjectName(QStringLiteral("mMainWindow"));
    window.setWindowTitle(QStringLiteral("Orlune Utility"));
    window.resize(800, 600);
    port.setParentWindow(&window);
    window.show();
    return QApplication::exec();
}

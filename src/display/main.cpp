// KivReaderWriterDisplay: the reader/writer display program's entry point. One instance per
// login session (a second start raises the first one's window and ends). The machine is the
// simulated lab unless ORLUNE_BACKEND=linux: the lab folder is the first argument, else
// $ORLUNE_LAB, else $XDG_DATA_HOME/orlune/lab (~/.local/share/orlune/lab). $ORLUNE_RESOURCES
// names the resource folder when the program does not run from its installation.
#include "display/bus/DisplayBus.h"
#include "display/core/AdapterNameStore.h"
#include "display/core/DeviceWatcherReaderWriterDisplay.h"
#include "display/core/DisplayController.h"
#include "display/core/DisplayDevicePorts.h"
#include "display/core/MediaNameSearch.h"
#include "display/widgets/DisplayWindow.h"

#include "backend/Backend.h"
#include "model/base/Resources.h"
#include "model/dispatch/MainThreadDelegate.h"
#include "platform/Machine.h"
#include "platform/sim/Lab.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include <QApplication>
#include <QDBusConnection>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string labFolder(int argc, char** argv) {
    if (argc > 1) return argv[1];
    if (const char* lab = std::getenv("ORLUNE_LAB"); lab && *lab) return lab;
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        data = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        data = std::filesystem::path(home) / ".local" / "share";
    return (data / "orlune" / "lab").string();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KivReaderWriterDisplay"));
    QApplication::setOrganizationName(QStringLiteral("Tavo"));
    // A program run from its build tree names the source tree's resources.
    if (const QByteArray resources = qgetenv("ORLUNE_RESOURCES"); !resources.isEmpty())
        Resources::setDirectory(QString::fromLocal8Bit(resources));

    SingleInstance instance;
    if (instance.claim(QDBusConnection::sessionBus()) == SingleInstance::Claim::RaisedOther) return 0;

    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::Machine> machine;
    try {
        const char* backendName = std::getenv("ORLUNE_BACKEND");
        if (backendName && std::string(backendName) == "linux") {
            machine = backend::makeMachine("linux");
        } else {
            lab = platform::sim::Lab::load(labFolder(argc, argv));
            lab->watchEvents();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KivReaderWriterDisplay: %s\n", e.what());
        return 1;
    }
    platform::Machine& m = lab ? static_cast<platform::Machine&>(lab->machine()) : *machine;
    platform::ScopedMachine installed(m);

    StoreContainer store(StoreContainer::defaultRoot(), StoreSchema::readerNames(), kReaderNamesStoreFile);
    AdapterNameStore names(&store);
    DeviceCardCommands commands;
    DiskArbitrationVolumes volumes;
    MainLoopDispatcher dispatcher;

    DisplayServices services;
    services.tree = &m.deviceTree();
    services.commands = &commands;
    services.volumes = &volumes;
    services.names = &names;
    services.makeSearch = [] { return std::make_unique<MediaNameSearch>(); };

    DeviceWatcherReaderWriterDisplay watcher(m.deviceTree(), dispatcher, services);
    DisplayController controller(watcher, names);
    DisplayWindow window(controller);
    // What a model asks for from inside its own operation runs after it (the reload replaces it).
    services.reload = [&] { dispatcher.post([&] { controller.reloadButtonClicked(); }); };
    services.statusChanged = [&] { dispatcher.post([&] { controller.statusChangedNotification(); }); };
    services.alert = [&](const QString& key) { window.showAlert(key); };
    watcher.setStatusChanged([&] { controller.statusChangedNotification(); });
    // Cards are read behind the window; what they answer is filled in on this thread.
    controller.readCardsWith(services, dispatcher);

    EditedNotificationListener edited;
    edited.listen(QDBusConnection::sessionBus());
    QObject::connect(&edited, &EditedNotificationListener::edited, [&] { controller.mediaDBChangedNotification(); });
    QObject::connect(&instance, &SingleInstance::raiseRequested, [&] {
        window.show();
        window.raise();
        window.activateWindow();
    });

    controller.start();
    window.show();
    window.raise();
    window.activateWindow();
    const int status = QApplication::exec();
    watcher.stopWatcher();
    return status;
}

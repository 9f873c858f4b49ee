#include "app/widgets/MainProgram.h"

#include "app/widgets/ProgramImages.h"

#include "app/core/CardTabController.h"
#include "app/core/SingleInstance.h"
#include "app/core/StorageTabController.h"
#include "app/widgets/CardTabView.h"
#include "app/widgets/MinimalCardWindows.h"
#include "app/widgets/StorageProgressSheets.h"
#include "app/widgets/StorageTabView.h"

#include "model/base/ModelSettings.h"
#include "model/base/SessionBusNames.h"
#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"
#include "model/watcher/DeviceWatcher.h"

#include "store/CoreDataManager.h"
#include "store/StorageInformation.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QMenu>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace {

QString displayProgram() {
    const QByteArray path = qgetenv("ORLUNE_DISPLAY_PROGRAM");
    return path.isEmpty() ? QStringLiteral(ORLUNE_DISPLAY_PROGRAM) : QString::fromLocal8Bit(path);
}

} // namespace

MainProgram::MainProgram(MainProgramOptions options)
    : m_options(std::move(options)),
      m_port(m_dispatcher),
      m_alerts(m_port),
      m_installedAlerts(m_alerts),
      m_settings(ModelSettings::open()) {
    m_context = std::make_unique<AppContext>(AppContext{m_port, m_dispatcher, NotificationCenter::defaultCenter(),
                                                        [this] { return m_watcher.get(); }, *m_settings, m_windows});
    m_window = std::make_unique<MainWindow>();
    m_port.setParentWindow(m_window.get());
    m_watches = std::make_unique<DeviceWatcherWatches>([this] { return m_watcher.get(); });

    ShellHooks hooks;
    hooks.thresholdTableFails = m_options.thresholdTableFails;
    hooks.exit = m_options.exit ? m_options.exit : [](int status) { QCoreApplication::exit(status); };
    hooks.createWatcher = [this] {
        if (!m_watcher) m_watcher = DeviceWatcher::init();
    };
    hooks.closeSplash = [this] {
        if (m_splash) m_splash->close();
    };
    hooks.bringMainWindowToFront = [this] {
        if (m_window->isMinimized()) m_window->showNormal();
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    };
    hooks.launch = [](const QString& program) { return QProcess::startDetached(program, {}); };
    hooks.openFile = [](const QString& file) { return QDesktopServices::openUrl(QUrl::fromLocalFile(file)); };
    hooks.showVersion = [this] { showVersion(); };
    hooks.quit = [] { QCoreApplication::quit(); };
    hooks.displayProgramPath = displayProgram();
    m_controller = std::make_unique<MainFormController>(*m_context, *m_window, *m_watches, std::move(hooks));
    m_window->setController(m_controller.get());
    installTabs();
}

MainProgram::~MainProgram() {
    // The watcher first: nothing it posts may find the controller or the window gone.
    m_watcher.reset();
    m_tray.reset();
    // The shell's controller before the tabs' (it holds them), the window (with the tabs' pages)
    // before their controllers.
    m_controller.reset();
    m_window.reset();
}

void MainProgram::installTabs() {
    // The windows of later work, as far as they exist: a card format and a backup under a modal
    // progress window; the storage format's progress sheets.
    m_cardWindows = std::make_unique<MinimalCardWindows>(m_port, m_dispatcher, [this] { return m_watcher.get(); });
    m_storageWindows = std::make_unique<StorageFormatWindows>(m_port, m_dispatcher, m_window.get());
    m_windows.cardFormat = [this](const AppWindows::CardFormatRequest& r) { return m_cardWindows->runCardFormat(r); };
    m_windows.backup = [this](const AppWindows::BackupRequest& r) { return m_cardWindows->runBackup(r); };
    m_windows.storageFormat = [this](const AppWindows::StorageFormatRequest& r) {
        return m_storageWindows->runStorageFormat(r);
    };
    // The display program rereads the card names when told; without a session bus nobody listens.
    m_windows.cardLibraryEdited = [] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        bus.send(QDBusMessage::createSignal(QString::fromLatin1(sessionbus::kEditedPath),
                                            QString::fromLatin1(sessionbus::kEditedInterface),
                                            QString::fromLatin1(sessionbus::kEditedSignal)));
    };
    // The two device tabs; the libraries keep their placeholders until their pages come.
    m_cardTab = std::make_unique<CardTabController>(*m_context);
    m_window->setCardTab(new CardTabView(*m_cardTab), m_cardTab.get());
    m_storageTab = std::make_unique<StorageTabController>(*m_context,
                                                          CoreDataManager::getInstance(StorageInformation::kEntity));
    m_window->setStorageTab(new StorageTabView(*m_storageTab), m_storageTab.get());
}

std::optional<int> MainProgram::start() {
    if (m_options.singleInstance) {
        m_instance = std::make_unique<DBusInstanceBus>(QDBusConnection::sessionBus());
        if (claimSingleInstance(*m_instance, [this] { m_controller->raiseRequested(); }) ==
            InstanceClaim::AlreadyRunning)
            return 0;
    }
    m_splash = std::make_unique<SplashWindow>();
    m_splash->show();
    m_splash->raise();
    if (m_options.trayIcon) buildTray();
    if (!m_controller->awakeFromNib()) return 1;
    QTimer::singleShot(m_options.splashDelayMs, m_window.get(), [this] { m_controller->showMainWindow(); });
    return std::nullopt;
}

void MainProgram::buildTray() {
    // Without a tray the window is the only way back: closing it ends the program.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        QApplication::setQuitOnLastWindowClosed(true);
        m_window->setHideOnClose(false);
        return;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    m_window->setHideOnClose(true);
    m_trayMenu = std::make_unique<QMenu>();
    QAction* open = m_trayMenu->addAction(Strings::localized(QStringLiteral("TITLE_OPEN")));
    open->setObjectName(QStringLiteral("openWindow"));
    QObject::connect(open, &QAction::triggered, m_window.get(),
                     [this] { m_controller->menuAction(MenuAction::openWindow); });
    m_trayMenu->addSeparator();
    QAction* exit = m_trayMenu->addAction(Strings::localized(QStringLiteral("TITLE_EXIT")));
    exit->setObjectName(QStringLiteral("terminate"));
    QObject::connect(exit, &QAction::triggered, m_window.get(),
                     [this] { m_controller->menuAction(MenuAction::terminate); });
    m_tray = std::make_unique<QSystemTrayIcon>(QIcon(programImage(QStringLiteral("OrluneUtility"))));
    m_tray->setToolTip(QStringLiteral("Orlune Utility"));
    m_tray->setContextMenu(m_trayMenu.get());
    m_tray->show();
}

void MainProgram::showVersion() {
    UiAlert about;
    about.messageText = QStringLiteral("Orlune Utility");
    about.informativeText = QStringLiteral("Version %1").arg(QStringLiteral(ORLUNE_VERSION));
    m_port.alert(about);
}

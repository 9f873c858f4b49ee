#include "app/widgets/MainProgram.h"

#include "app/widgets/ProgramImages.h"

#include "app/core/BackupController.h"
#include "app/core/CardTabController.h"
#include "app/core/EditedNotification.h"
#include "app/core/RecordEditors.h"
#include "app/core/SettingsDialogs.h"
#include "app/core/HXBController.h"
#include "app/core/MSBackupController.h"
#include "app/core/LibraryController.h"
#include "app/core/SingleInstance.h"
#include "app/core/StorageTabController.h"
#include "app/widgets/BackupProgressWindow.h"
#include "app/widgets/CardJobWindows.h"
#include "app/widgets/CardTabView.h"
#include "app/widgets/HxbBackupView.h"
#include "app/widgets/HxbPaneView.h"
#include "app/widgets/CustomizeWindow.h"
#include "app/widgets/LibraryTabView.h"
#include "app/widgets/StorageProgressSheets.h"
#include "app/widgets/RecordEditorDialog.h"
#include "app/widgets/SettingsDialogWidgets.h"
#include "app/widgets/StorageTabView.h"

#include "model/base/ModelLog.h"
#include "model/base/ModelSettings.h"
#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"
#include "model/watcher/DeviceWatcher.h"

#include "platform/InstallLayout.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/RewritingLifeWarning.h"
#include "store/StorageInformation.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QEvent>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace {

// Runs the work it is given once its window has had a paint: at once (from the event loop)
// when one came already, else after the next, or after kFallbackMs when the platform paints
// nothing (a window it does not expose).
class AfterFirstPaintOfWindow final : public QObject {
public:
    explicit AfterFirstPaintOfWindow(QWidget* window) : QObject(window), m_window(window) {
        window->installEventFilter(this);
    }

    void run(std::function<void()> work) {
        m_work = std::move(work);
        if (m_painted) {
            post();
            return;
        }
        QTimer::singleShot(kFallbackMs, this, [this] { post(); });
    }

    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == m_window && event->type() == QEvent::Paint) {
            m_painted = true;
            // The work runs after this paint is done and shown.
            if (m_work) post();
        }
        return QObject::eventFilter(object, event);
    }

private:
    static constexpr int kFallbackMs = 500;

    void post() {
        if (!m_work) return;
        QTimer::singleShot(0, this, [work = std::move(m_work)] { work(); });
        m_work = nullptr;
    }

    QWidget* m_window;
    bool m_painted = false;
    std::function<void()> m_work;
};

QString displayProgram() {
    const QByteArray path = qgetenv("ORLUNE_DISPLAY_PROGRAM");
    return path.isEmpty() ? QString::fromStdString(platform::installedPath(ORLUNE_DISPLAY_PROGRAM))
                          : QString::fromLocal8Bit(path);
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
    auto* afterPaint = new AfterFirstPaintOfWindow(m_window.get());  // the window's child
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
    // The window's first paint is not kept waiting for the library pages, the records' mends, the
    // table's check and the watcher.
    hooks.afterWindowShown = [this, afterPaint](std::function<void()> rest) {
        afterPaint->run([this, rest = std::move(rest)] {
            installLibraryPages();
            rest();
        });
    };
    hooks.launch = [](const QString& program) { return QProcess::startDetached(program, {}); };
    hooks.openFile = [this](const QString& file) {
        // The desktop's opener, when there is one, is asked without waiting for it; it answers
        // by its exit status whether a program took the document (none does without a PDF
        // viewer), and a refusal is told then.
        const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        if (opener.isEmpty()) return QDesktopServices::openUrl(QUrl::fromLocalFile(file));
        auto* process = new QProcess(m_window.get());
        QObject::connect(process, &QProcess::finished, m_window.get(), [this, process, file](int code, QProcess::ExitStatus status) {
            process->deleteLater();
            if ((status != QProcess::NormalExit || code != 0) && m_controller) m_controller->helpDocumentNotShown(file);
        });
        QObject::connect(process, &QProcess::errorOccurred, m_window.get(), [this, process, file](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) return;
            process->deleteLater();
            if (m_controller) m_controller->helpDocumentNotShown(file);
        });
        process->start(opener, {file});
        return true;
    };
    hooks.exportCardLibrary = [this] {
        if (m_cardLibrary) m_cardLibrary->exportLibrary();
    };
    hooks.exportStorageLibrary = [this] {
        if (m_storageLibrary) m_storageLibrary->exportLibrary();
    };
    hooks.showVersion = [this] { showVersion(); };
    hooks.quit = [this] { quit(); };
    hooks.displayProgramPath = displayProgram();
    // The HXB media pane stays hidden, its watcher stopped, unless a developer shows it.
    hooks.showHxbPane = m_options.showHxbPane || qgetenv("ORLUNE_SHOW_HXB") == "1";
    hooks.unscheduleHxbWatcher = [this] {
        if (m_hxb) m_hxb->unscheduleWatcher();
    };
    hooks.scheduleHxbWatcher = [this] {
        if (m_hxb) m_hxb->scheduleWatcher();
    };
    const bool showHxbPane = hooks.showHxbPane;
    m_controller = std::make_unique<MainFormController>(*m_context, *m_window, *m_watches, std::move(hooks));
    m_window->setController(m_controller.get());
    installTabs();
    if (showHxbPane) {
        m_hxbDialogs = std::make_unique<HxbPaneDialogs>(m_dispatcher, m_window.get());
        m_hxb = std::make_unique<HXBController>(m_port, m_dispatcher, *m_hxbDialogs);
        m_hxbPane = new HxbPaneView(*m_hxb);
        m_hxbBackup = std::make_unique<MSBackupController>(m_port, m_dispatcher, *m_settings,
                                                           backupProgressWindows(&m_dispatcher));
        m_hxbPane->setBackupView(new HxbBackupView(*m_hxbBackup));
        m_window->setHxbTab(m_hxbPane);
    }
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
    // The windows of later work, as far as they exist: the card format, multi-card format and
    // firmware update with their progress panel, the backup controller, the storage format's
    // progress sheets.
    m_cardJobs = std::make_unique<CardJobWindows>(m_port, m_dispatcher, [this] { return m_watcher.get(); }, m_window.get());
    m_storageWindows = std::make_unique<StorageFormatWindows>(m_port, m_dispatcher, m_window.get());
    m_windows.cardFormat = [this](const AppWindows::CardFormatRequest& r) { return m_cardJobs->runCardFormat(r); };
    m_windows.multiFormat = [this] { (void)m_cardJobs->runMultiFormat(); };
    m_windows.firmwareUpdate = [this](ReaderKind kind) { m_cardJobs->runFirmwareUpdate(kind); };
    m_windows.firmwareUpdateWithAdaptorList = [this](ReaderKind kind, const QStringList& serials) {
        m_cardJobs->runFirmwareUpdate(kind, serials);
    };
    m_windows.backup = [this](const AppWindows::BackupRequest& r) {
        return runCardBackup(r, m_port, m_dispatcher, backupProgressWindows(&m_dispatcher));
    };
    m_windows.storageFormat = [this](const AppWindows::StorageFormatRequest& r) {
        return m_storageWindows->runStorageFormat(r);
    };
    // The display program rereads the card names when told; without a session bus nobody listens.
    m_windows.cardLibraryEdited = [] { sendEditedNotification(QDBusConnection::sessionBus()); };
    // The record editors: the record of the serial when it has one, else the registration of the
    // connected device; nothing to show otherwise.
    m_windows.cardRecordEditor = [this](const QString& serial) {
        EditMediaInfo editor(m_port, CoreDataManager::getInstance(KivInformation::kEntity),
                             [this] { m_windows.postCardLibraryEdited(); });
        const WatcherCardSource cards([this] { return m_watcher.get(); });
        std::optional<KivRegistration> card;
        if (const auto connected = cards.cardAtSerial(serial))
            card = KivRegistration::fromCard(*connected, cards.lacksExpireBit(*connected));
        if (!editor.prepare(serial, card ? &*card : nullptr)) return kDialogNotStored;
        RecordEditorDialog dialog(editor, QStringLiteral("EditMediaInfo"), m_window.get());
        return m_port.runDialog(dialog);
    };
    m_windows.storageRecordEditor = [this](const QString& serial) {
        EditStorageInfo editor(m_port, CoreDataManager::getInstance(StorageInformation::kEntity));
        if (!editor.prepare(serial, m_watcher.get())) return kDialogNotStored;
        RecordEditorDialog dialog(editor, QStringLiteral("EditStorageInfo"), m_window.get());
        return m_port.runDialog(dialog);
    };
    m_windows.rewritingLifeSetting = [this] {
        ReWritingLifeSetting setting(CoreDataManager::getInstance(RewritingLifeWarning::kEntity), m_port);
        setting.setData();
        ReWritingLifeSettingDialog dialog(setting, m_window.get());
        return m_port.runDialog(dialog);
    };
    // On a stored choice the shell switches its watchers and tabs (resetFeature).
    m_windows.featureSetting = [this] {
        FeatureSettings settings(*m_settings);
        FeatureSettingsDialog dialog(settings, m_window.get());
        return m_port.runDialog(dialog);
    };
    // The two device tabs; the libraries keep their placeholders until their pages come after
    // the window's first paint.
    m_cardTab = std::make_unique<CardTabController>(*m_context);
    m_window->setCardTab(new CardTabView(*m_cardTab), m_cardTab.get());
    m_storageTab = std::make_unique<StorageTabController>(*m_context,
                                                          CoreDataManager::getInstance(StorageInformation::kEntity));
    m_window->setStorageTab(new StorageTabView(*m_storageTab), m_storageTab.get());
    installLibraries();
}

void MainProgram::installLibraries() {
    // The two library tabs over the store, tied to their device tabs: a remove drops the
    // connected device from the watcher and rebuilds its tab, an edit rebuilds it keeping its
    // selection, and the device tabs select their device's record and reload after edits.
    m_cardLibrary = std::make_unique<LibraryController>(LibraryKind::Card, *m_context,
                                                        CoreDataManager::getInstance("KivInformation"),
                                                        CoreDataManager::getInstance("CustomizeSettings"));
    m_storageLibrary = std::make_unique<LibraryController>(LibraryKind::Storage, *m_context,
                                                           CoreDataManager::getInstance(StorageInformation::kEntity),
                                                           CoreDataManager::getInstance("CustomizeSettingsStorage"));
    const auto customizeWindow = [this](CustomizeController& dialog) {
        CustomizeWindow window(dialog, m_window.get());
        return window.exec();
    };
    LibraryHooks& card = m_cardLibrary->hooks;
    card.removeDevice = [this](const QString& serial) { return m_watcher && m_watcher->removeDeviceAtSerial(serial); };
    card.devicesRemoved = [this] {
        m_cardTab->UpdateCurrentDeviceList();
        m_cardTab->deviceSelectionChanged();
    };
    card.recordEdited = [this] { m_cardTab->libraryRecordEdited(); };
    card.customized = [this] { m_cardTab->deviceSelectionChanged(); };
    card.customizeWindow = customizeWindow;
    LibraryHooks& storage = m_storageLibrary->hooks;
    storage.removeDevice = [this](const QString& serial) {
        return m_watcher && m_watcher->removeDeviceAtSerial_Storage(serial);
    };
    storage.devicesRemoved = [this] {
        m_storageTab->UpdateCurrentDeviceList_Storage();
        m_storageTab->deviceSelectionChanged_Storage(-1);
    };
    storage.recordEdited = [this] { m_storageTab->libraryRecordEdited(); };
    storage.customized = [this] { m_storageTab->deviceSelectionChanged_Storage(m_storageTab->state().selectedDrive); };
    storage.customizeWindow = customizeWindow;

    QObject::connect(m_cardTab.get(), &CardTabController::librarySelectionRequested, m_window.get(),
                     [this](const QString& serial) {
                         m_cardLibrary->selectRecordWithSerials(serial.isEmpty() ? QStringList() : QStringList{serial});
                     });
    QObject::connect(m_cardTab.get(), &CardTabController::libraryChanged, m_window.get(), [this] {
        m_cardLibrary->reload();
        m_cardLibrary->setLibraryListSetting();
    });
    m_storageTab->selectLibraryRow = [this](const QStringList& serials) {
        m_storageLibrary->selectRecordWithSerials(serials);
    };
    m_storageTab->libraryChanged = [this] {
        m_storageLibrary->reload();
        m_storageLibrary->setLibraryListSetting();
    };
}

void MainProgram::installLibraryPages() {
    if (m_libraryPagesInstalled) return;
    m_libraryPagesInstalled = true;
    m_window->setLibraryTab(MainTab::KivLibrary, new LibraryTabView(*m_cardLibrary));
    m_window->setLibraryTab(MainTab::StorageLibrary, new LibraryTabView(*m_storageLibrary));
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
    // The store is fixed up (its settings rows made): the libraries' columns follow them. Their
    // records are fetched when a tab first shows or a device tab selects a record, not before
    // the window's first paint.
    for (LibraryController* library : {m_cardLibrary.get(), m_storageLibrary.get()}) library->setLibraryListSetting();
    QTimer::singleShot(m_options.splashDelayMs, m_window.get(), [this] { m_controller->showMainWindow(); });
    return std::nullopt;
}

void MainProgram::buildTray() {
    // Without a tray the window is the only way back: closing it ends the program.
    const bool trayAvailable =
        m_options.systemTrayAvailable ? m_options.systemTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    if (!trayAvailable) {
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

void MainProgram::quit() {
    // A quit chosen while a modal loop runs (a format's progress, a backup, a dialog; the tray's
    // menu stays reachable) waits until the last one has closed: leaving them would return into
    // code that goes on as if its window had ended, with its worker still writing. The
    // dispatcher runs it then, in order with what it holds.
    m_dispatcher.deliver([this] {
        ModelLog::write(QStringLiteral("quit"));
        // QCoreApplication::quit() lets every top-level window refuse its close first, and the
        // window refuses while a tray can bring it back: the quit would be dropped and the
        // program stay in the tray. The window closes for good now, and the event loop ends
        // whatever any other window answers.
        m_window->setQuitting();
        if (m_splash) m_splash->close();
        m_window->close();
        if (m_tray) m_tray->hide();
        QCoreApplication::exit(0);
    });
}

void MainProgram::showVersion() {
    UiAlert about;
    about.messageText = QStringLiteral("Orlune Utility");
    about.informativeText = QStringLiteral("Version %1").arg(QStringLiteral(ORLUNE_VERSION));
    m_port.alert(about);
}

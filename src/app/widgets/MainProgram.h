#pragma once
// The main program put together: the modal port and the notification dispatcher (installed
// before any window shows, so that every alert, the device model's too, holds device
// notifications back), the settings, the watcher, the shell's controller over the main window,
// the splash and the tray. main() makes one over the installed machine; the widget tests make
// one over a simulated lab.
//
// The card and storage tabs plug in at installTabs() (MainWindow::setCardTab ...), the windows
// of later work through windows()'s slots.
#include "app/core/MainFormController.h"
#include "app/core/ModalScope.h"
#include "app/core/ProgramWindows.h"
#include "app/widgets/MainWindow.h"
#include "app/widgets/SplashWindow.h"
#include "app/widgets/WidgetsUiPort.h"

#include "model/alerts/AlertPresenter.h"

#include <QSettings>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>

class CardTabController;
class DBusInstanceBus;
class DeviceWatcher;
class CardJobWindows;
class HXBController;
class HxbPaneDialogs;
class HxbPaneView;
class MSBackupController;
class LibraryController;
class StorageFormatWindows;
class QMenu;
class StorageTabController;

struct MainProgramOptions {
    // Claim the session bus's instance name (a second start raises the first and ends).
    bool singleInstance = true;
    // From the window's set-up to showMainWindow (the splash's time).
    int splashDelayMs = 1000;
    // Ends the program with a status after the "9999" panel (default: the event loop's exit).
    std::function<void(int)> exit;
    // Whether the threshold table fails its check (default: the shipped table's check).
    std::function<bool()> thresholdTableFails;
    // The tray icon when the desktop has a tray.
    bool trayIcon = true;
    // Whether the desktop has a tray (default: Qt's answer for the platform).
    std::function<bool()> systemTrayAvailable;
    // The developer switch that shows the HXB media pane (also ORLUNE_SHOW_HXB=1).
    bool showHxbPane = false;
};

class MainProgram {
public:
    explicit MainProgram(MainProgramOptions options = {});
    ~MainProgram();
    MainProgram(const MainProgram&) = delete;
    MainProgram& operator=(const MainProgram&) = delete;

    // The start-up up to the delayed second half: nullopt while the program runs on; otherwise
    // the status to end with now (0: another start runs and was raised; 1: the store cannot be
    // opened).
    std::optional<int> start();

    MainWindow& window() { return *m_window; }
    MainFormController& controller() { return *m_controller; }
    ProgramWindows& windows() { return m_windows; }
    ModalScopeDispatcher& dispatcher() { return m_dispatcher; }
    WidgetsUiPort& port() { return m_port; }
    AppContext& context() { return *m_context; }
    CardTabController& cardTab() { return *m_cardTab; }
    StorageTabController& storageTab() { return *m_storageTab; }
    // The HXB media pane; null unless the developer switch shows it.
    HXBController* hxb() const { return m_hxb.get(); }
    HxbPaneView* hxbPane() const { return m_hxbPane; }
    HxbPaneDialogs* hxbDialogs() const { return m_hxbDialogs.get(); }
    LibraryController& cardLibrary() { return *m_cardLibrary; }
    LibraryController& storageLibrary() { return *m_storageLibrary; }
    // Null before showMainWindow, or when it could not be made.
    DeviceWatcher* watcher() const { return m_watcher.get(); }
    SplashWindow* splash() const { return m_splash.get(); }
    QSystemTrayIcon* tray() const { return m_tray.get(); }

private:
    void installTabs();
    void installLibraries();
    // The library tabs' pages, built once the window has had its first paint (the placeholders
    // stand until then; a library shows nothing before its tab is chosen).
    void installLibraryPages();
    void buildTray();
    void showVersion();
    void quit();

    MainProgramOptions m_options;
    ModalScopeDispatcher m_dispatcher;
    WidgetsUiPort m_port;
    PortAlertPresenter m_alerts;
    ScopedAlertPresenter m_installedAlerts;
    std::unique_ptr<QSettings> m_settings;
    ProgramWindows m_windows;
    std::unique_ptr<AppContext> m_context;
    // The tabs' controllers and the minimal windows outlive the window (its pages use them).
    std::unique_ptr<CardJobWindows> m_cardJobs;
    std::unique_ptr<StorageFormatWindows> m_storageWindows;
    std::unique_ptr<CardTabController> m_cardTab;
    std::unique_ptr<StorageTabController> m_storageTab;
    std::unique_ptr<HxbPaneDialogs> m_hxbDialogs;
    std::unique_ptr<HXBController> m_hxb;
    std::unique_ptr<MSBackupController> m_hxbBackup;  // the HXB pane's backup tab
    HxbPaneView* m_hxbPane = nullptr;  // the window's page
    bool m_libraryPagesInstalled = false;
    std::unique_ptr<LibraryController> m_cardLibrary;
    std::unique_ptr<LibraryController> m_storageLibrary;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<FeatureWatches> m_watches;
    std::unique_ptr<MainFormController> m_controller;
    std::unique_ptr<SplashWindow> m_splash;
    std::unique_ptr<QMenu> m_trayMenu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<DBusInstanceBus> m_instance;
    // Last made, first gone: its workers stop before anything they post to.
    std::unique_ptr<DeviceWatcher> m_watcher;
};

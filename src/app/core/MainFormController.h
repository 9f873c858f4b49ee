#pragma once
// The main window's shell: its start-up, its tabs and the two feature sets that decide them, the
// enabling of the menu items, the routing of the watcher's notifications to the card and storage
// tabs, and the menu commands that are the shell's own (the display program, the help document,
// the feature settings). The widgets render what it decides (MainWindow) and forward the user's
// commands to it; everything here is QtCore only and main-thread only.
//
// Start-up, in order: awakeFromNib() (store fix-ups, observers, tabs), then one second later
// showMainWindow() (splash closed, window shown; after the window's first paint the threshold
// table checked, watcher made, feature sets switched on). Device notifications can only come
// once the watcher runs.
#include "app/core/AppContext.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/base/NotificationCenter.h"
#include "store/StoreTypes.h"

class CoreDataManager;

// The five items of the main tab view, by their place in the interface. Their identifiers are
// those of the interface, independent of the localised labels.
enum class MainTab { Kiv = 0, KivLibrary = 1, Storage = 2, StorageLibrary = 3, HXB = 4 };
inline constexpr int kMainTabCount = 5;
// "Kiv", "Kiv Library", "Storage", "Storage Library", "HXB".
QString mainTabIdentifier(MainTab tab);

// The tab view as the shell drives it: the widget implementation keeps every item, shown or not.
class MainTabView {
public:
    virtual ~MainTabView() = default;
    virtual bool holds(MainTab tab) const = 0;
    // Puts tab at index (clamped to the tabs shown).
    virtual void insertTab(MainTab tab, int index) = 0;
    virtual void removeTab(MainTab tab) = 0;
    // The identifier of the selected tab; empty when the view shows no tab.
    virtual QString selectedTabIdentifier() const = 0;
};

// The menu commands (named after their actions, which the widgets use as objectNames).
enum class MenuAction {
    ExportMenuClick,
    ExportStorageMenuClick,
    rewritingLifeSetting,
    LaunchKivReaderWriterMenuClick,
    MultiFormatMenuClick,
    MOLAKR41UpdateMenuClick,
    MOLAKR42UpdateMenuClick,
    MOLAKR43UpdateMenuClick,
    MOLAKW500UpdateMenuClick,
    featureSetting,
    showPDFHelp,
    showVersion,
    openWindow,
    terminate,
};
inline constexpr MenuAction kAllMenuActions[] = {
    MenuAction::ExportMenuClick,         MenuAction::ExportStorageMenuClick,  MenuAction::rewritingLifeSetting,
    MenuAction::LaunchKivReaderWriterMenuClick, MenuAction::MultiFormatMenuClick, MenuAction::MOLAKR41UpdateMenuClick,
    MenuAction::MOLAKR42UpdateMenuClick, MenuAction::MOLAKR43UpdateMenuClick, MenuAction::MOLAKW500UpdateMenuClick,
    MenuAction::featureSetting,          MenuAction::showPDFHelp,             MenuAction::showVersion,
    MenuAction::openWindow,              MenuAction::terminate,
};
QString menuActionName(MenuAction action);

// Whether the item of action is enabled while the tab of selectedTabIdentifier is selected: the
// card commands on the two card tabs only, the storage export on the two storage tabs only, the
// rest always.
bool validateMenuItem(MenuAction action, const QString& selectedTabIdentifier);

// The two feature sets, as the settings hold them now (both on unless stored otherwise).
inline constexpr char kFeatureSettingKiv[] = "MainWindow.FeatureSetting.Kiv";
inline constexpr char kFeatureSettingGLD[] = "MainWindow.FeatureSetting.GLD";
struct FeatureFlags {
    bool kiv = true;
    bool gld = true;
};
FeatureFlags readFeatureFlags(QSettings& settings);

// The watches the feature sets switch. Over the program's watcher every call does nothing while
// there is none.
class FeatureWatches {
public:
    virtual ~FeatureWatches() = default;
    virtual void startWatcher() = 0;
    virtual void stopWatcher() = 0;
    virtual void startStorageWatcher() = 0;
    virtual void stopStorageWatcher() = 0;
};
class DeviceWatcherWatches final : public FeatureWatches {
public:
    explicit DeviceWatcherWatches(std::function<DeviceWatcher*()> watcher) : m_watcher(std::move(watcher)) {}
    void startWatcher() override;
    void stopWatcher() override;
    void startStorageWatcher() override;
    void stopStorageWatcher() override;

private:
    std::function<DeviceWatcher*()> m_watcher;
};

// The store's start-up fix-ups, through manager (the manager of an entity): one row each of
// "CustomizeSettings", "CustomizeSettingsStorage" and "Maintenance" when there is none (existing
// rows untouched). A failed fetch or save is not reported (a failed settings fetch inserts a
// row). The error when the store cannot be opened at all.
std::optional<StoreError> applyStoreFixups(const std::function<CoreDataManager&(const std::string&)>& manager);
// The records' mends of the start-up: a card record whose "NewRewritingLife" holds "%" reads
// "-\n"; a storage record without a raidMode reads "-". A failed fetch or save is not reported.
// They scan every record, so they run once the window has been painted, before anything reads
// those records (the watcher and the tabs' selections come after them).
void mendStoreRecords(const std::function<CoreDataManager&(const std::string&)>& manager);

// What the shell does to the world, so that tests can stand in for it. Each empty function is
// skipped (and a default applies where said).
struct ShellHooks {
    // Whether the threshold table fails its check (default: the shipped table against the
    // settings' digest).
    std::function<bool()> thresholdTableFails;
    // Ends the process with status (default: std::exit).
    std::function<void(int)> exit;
    // Makes the watcher when there is none yet; a watcher that cannot be made leaves none.
    std::function<void()> createWatcher;
    std::function<void()> closeSplash;
    // Main window to the front as the active window (also openWindow).
    std::function<void()> bringMainWindowToFront;
    // Given the rest of the delayed start-up (the threshold table's check, the watcher, the
    // feature sets), runs it once the window brought to the front has had its first paint, so
    // that the window is not kept blank while they run. Empty: the rest runs at once.
    std::function<void(std::function<void()> rest)> afterWindowShown;
    // Starts program detached (no arguments); false when it could not be started.
    std::function<bool(const QString& program)> launch;
    // Opens file with the desktop's opener; false when it could not. An opener that answers
    // later reports a refusal through helpDocumentNotShown.
    std::function<bool(const QString& file)> openFile;
    // The store fix-ups at start-up (default: applyStoreFixups over the process's store).
    std::function<std::optional<StoreError>()> storeFixups;
    // The records' mends (default: mendStoreRecords over the process's store).
    std::function<void()> storeMends;
    // The HXB pane's watcher. The pane is hidden and its watcher stopped unless showHxbPane (a
    // developer switch, for testing the pane) shows its tab last and starts the watcher again
    // after each stop.
    std::function<void()> unscheduleHxbWatcher;
    std::function<void()> scheduleHxbWatcher;
    bool showHxbPane = false;
    // Commands of later windows: the library exports and the version window.
    std::function<void()> exportCardLibrary;
    std::function<void()> exportStorageLibrary;
    std::function<void()> showVersion;
    std::function<void()> quit;
    // Where the display program is installed.
    QString displayProgramPath;
};

class MainFormController {
public:
    MainFormController(AppContext& context, MainTabView& tabs, FeatureWatches& watches, ShellHooks hooks);
    ~MainFormController();
    MainFormController(const MainFormController&) = delete;
    MainFormController& operator=(const MainFormController&) = delete;

    // The tabs' controllers (null: none yet; their notifications and commands are dropped).
    void setCardTab(CardTabActions* tab) { m_cardTab = tab; }
    void setStorageTab(StorageTabActions* tab) { m_storageTab = tab; }

    // The controller's part of the window's set-up: the store fix-ups (false, after an error
    // panel and exit(1), when the store cannot be opened), the device notifications' observers
    // and the tabs of the feature sets.
    bool awakeFromNib();
    // The delayed second half of the start-up: the splash closed, the window to the front, then
    // (at once, or through afterWindowShown after the window's first paint) finishStartUp().
    // false when the rest ran at once and the threshold table failed.
    bool showMainWindow();
    // The records' mends, the threshold table's check, then the watcher and the feature sets.
    // false when the table failed: the error panel "9999" was shown, exit(1) called, and nothing
    // else ran.
    bool finishStartUp();
    // Whether finishStartUp has begun (it runs on the main thread to its end).
    bool mainWindowShown() const { return m_shown; }

    // Observers of the watcher's notifications, on the context's centre through its
    // dispatcher, for the process's life (awakeFromNib registers them).
    void registerObservers();
    void resetTabView();
    void resetFeature();

    bool validateMenuItem(MenuAction action) const;
    void menuAction(MenuAction action);

    // Another start of the program asked this one to show itself.
    void raiseRequested();
    // The desktop's opener took the help document file but no program showed it (no PDF
    // viewer): the user is told why, with the path.
    void helpDocumentNotShown(const QString& file);

private:
    void featureSetting();
    void LaunchKivReaderWriterMenuClick();
    void showPDFHelp();
    // A warning alert: the text of messageKey, informative the text of reasonKey with path.
    void pathAlert(const char* messageKey, const char* reasonKey, const QString& path);

    AppContext& m_context;
    MainTabView& m_tabs;
    FeatureWatches& m_watches;
    ShellHooks m_hooks;
    CardTabActions* m_cardTab = nullptr;
    StorageTabActions* m_storageTab = nullptr;
    bool m_shown = false;
    std::vector<std::unique_ptr<NotificationCenter::Observer>> m_observers;
};

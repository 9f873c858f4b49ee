/*
 * Turns stored feature flags, device notifications and menu commands into calls on the tab view,
 * the tab controllers and the hooks. awakeFromNib() has to run before finishStartUp(), so that the
 * store is open and the observers are registered by the time a watcher can post. Start-up and the
 * settings dialog both end in resetFeature(), which reads the flags afresh instead of keeping a
 * copy. User commands enter through menuAction(), which tests them against the selected tab before
 * anything runs.
 */
#include "app/core/MainFormController.h"

#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Resources.h"
#include "model/base/Strings.h"
#include "model/cards/WqMedia.h"
#include "model/readers/WqAdaptor.h"
#include "model/smart/ZAR1jsonPaser.h"
#include "model/storage/StorageDisk.h"
#include "model/watcher/DeviceWatcher.h"

#include "store/CoreDataManager.h"

#include <QFileInfo>
#include <QSettings>

#include <cstdlib>
#include <exception>
#include <typeinfo>

QString mainTabIdentifier(MainTab tab) {
    switch (tab) {
    case MainTab::Kiv: return QStringLiteral("Kiv");
    case MainTab::KivLibrary: return QStringLiteral("Kiv Library");
    case MainTab::Storage: return QStringLiteral("Storage");
    case MainTab::StorageLibrary: return QStringLiteral("Storage Library");
    case MainTab::HXB: return QStringLiteral("HXB");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new tab is given no identifier.
    return {};
}

QString menuActionName(MenuAction action) {
    switch (action) {
    case MenuAction::ExportMenuClick: return QStringLiteral("ExportMenuClick");
    case MenuAction::ExportStorageMenuClick: return QStringLiteral("ExportStorageMenuClick");
    case MenuAction::rewritingLifeSetting: return QStringLiteral("rewritingLifeSetting");
    case MenuAction::LaunchKivReaderWriterMenuClick: return QStringLiteral("LaunchKivReaderWriterMenuClick");
    case MenuAction::MultiFormatMenuClick: return QStringLiteral("MultiFormatMenuClick");
    case MenuAction::MOLAKR41UpdateMenuClick: return QStringLiteral("MOLAKR41UpdateMenuClick");
    case MenuAction::MOLAKR42UpdateMenuClick: return QStringLiteral("MOLAKR42UpdateMenuClick");
    case MenuAction::MOLAKR43UpdateMenuClick: return QStringLiteral("MOLAKR43UpdateMenuClick");
    case MenuAction::MOLAKW500UpdateMenuClick: return QStringLiteral("MOLAKW500UpdateMenuClick");
    case MenuAction::featureSetting: return QStringLiteral("featureSetting");
    case MenuAction::showPDFHelp: return QStringLiteral("showPDFHelp");
    case MenuAction::showVersion: return QStringLiteral("showVersion");
    case MenuAction::openWindow: return QStringLiteral("openWindow");
    case MenuAction::terminate: return QStringLiteral("terminate");
    }
    return {};
}

// The comparison uses the fixed identifiers, so translated tab labels do not affect it. With "HXB"
// selected, or with the empty identifier of a view that shows no tab, the card commands and the
// storage export are both disabled while the remaining commands stay enabled.
bool validateMenuItem(MenuAction action, const QString& selectedTabIdentifier) {
    switch (action) {
    case MenuAction::ExportMenuClick:
    case MenuAction::rewritingLifeSetting:
    case MenuAction::LaunchKivReaderWriterMenuClick:
    case MenuAction::MultiFormatMenuClick:
    case MenuAction::MOLAKR41UpdateMenuClick:
    case MenuAction::MOLAKR42UpdateMenuClick:
    case MenuAction::MOLAKR43UpdateMenuClick:
    case MenuAction::MOLAKW500UpdateMenuClick:
        return selectedTabIdentifier == mainTabIdentifier(MainTab::Kiv) ||
               selectedTabIdentifier == mainTabIdentifier(MainTab::KivLibrary);
    case MenuAction::ExportStorageMenuClick:
        return selectedTabIdentifier == mainTabIdentifier(MainTab::Storage) ||
               selectedTabIdentifier == mainTabIdentifier(MainTab::StorageLibrary);
    // A new action lands here and is enabled on every tab unless it is added to one of the groups
    // above.
    default:
        return true;
    }
}

FeatureFlags readFeatureFlags(QSettings& settings) {
    settings.sync();  // another settings object (the feature dialog's) may have written them
    FeatureFlags flags;
    // The stored value may come back as text: QVariant reads "false", "0" and an empty text as
    // false, and any other text as true.
    flags.kiv = settings.value(QLatin1String(kFeatureSettingKiv), true).toBool();
    flags.gld = settings.value(QLatin1String(kFeatureSettingGLD), true).toBool();
    return flags;
}

// The watcher is looked up again on each call, because it is made only late in the start-up, after
// this object may already be in use. An empty function and a null watcher both make the call do
// nothing; the three methods below follow the same pattern.
void DeviceWatcherWatches::startWatcher() {
    if (DeviceWatcher* w = m_watcher ? m_watcher() : nullptr) w->startWatcher();
}
void DeviceWatcherWatches::stopWatcher() {
    if (DeviceWatcher* w = m_watcher ? m_watcher() : nullptr) w->stopWatcher();
}
void DeviceWatcherWatches::startStorageWatcher() {
    if (DeviceWatcher* w = m_watcher ? m_watcher() : nullptr) w->startStorageWatcher();
}
void DeviceWatcherWatches::stopStorageWatcher() {
    if (DeviceWatcher* w = m_watcher ? m_watcher() : nullptr) w->stopStorageWatcher();
}

std::optional<StoreError> applyStoreFixups(const std::function<CoreDataManager&(const std::string&)>& manager) {
    // Opening comes first, so a store that cannot be opened is reported before any row is looked
    // for or added.
    if (auto error = manager("KivInformation").open()) return error;
    for (const char* entity : {"CustomizeSettings", "CustomizeSettingsStorage", "Maintenance"}) {
        CoreDataManager& m = manager(entity);
        const auto rows = m.select(entity);
        // An entity that already has a row is skipped, so running this at every start adds no
        // second settings row. Each entity is saved inside the loop, through the manager that
        // created its row.
        if (rows && !rows->empty()) continue;
        m.newRecord(entity);
        m.save();
    }
    return std::nullopt;
}

void mendStoreRecords(const std::function<CoreDataManager&(const std::string&)>& manager) {
    // Only the records to mend are fetched: a start-up with a large library reads no more.
    {
        CoreDataManager& m = manager("KivInformation");
        if (const auto records = m.select("KivInformation", StorePredicate::contains("NewRewritingLife", "%"))) {
            // A text such as "85%" becomes "-\n". It no longer holds "%", so once saved the record
            // is not fetched by the next start-up.
            for (const auto& r : *records) r->setText("NewRewritingLife", std::string("-\n"));
            m.save();
        }
    }
    {
        CoreDataManager& m = manager("StorageInformation");
        // The default StoreValue stands for a missing value here, so only records without a
        // raidMode are fetched; "-" then keeps them out of the next search.
        if (const auto records = m.select("StorageInformation", StorePredicate::equal("raidMode", StoreValue()))) {
            for (const auto& r : *records) r->setText("raidMode", std::string("-"));
            m.save();
        }
    }
}

MainFormController::MainFormController(AppContext& context, MainTabView& tabs, FeatureWatches& watches,
                                       ShellHooks hooks)
    : m_context(context), m_tabs(tabs), m_watches(watches), m_hooks(std::move(hooks)) {
    // These four hooks get defaults because the start-up calls them without testing them first.
    // The other function hooks may stay empty and are tested at each call; a new hook needs one or
    // the other, since calling an empty std::function throws.
    if (!m_hooks.thresholdTableFails) m_hooks.thresholdTableFails = [] { return ZAR1jsonPaser().JSONError(); };
    if (!m_hooks.exit) m_hooks.exit = [](int status) { std::exit(status); };
    if (!m_hooks.storeFixups)
        m_hooks.storeFixups = [] {
            return applyStoreFixups([](const std::string& entity) -> CoreDataManager& {
                return CoreDataManager::getInstance(entity);
            });
        };
    if (!m_hooks.storeMends)
        m_hooks.storeMends = [] {
            mendStoreRecords([](const std::string& entity) -> CoreDataManager& {
                return CoreDataManager::getInstance(entity);
            });
        };
}

MainFormController::~MainFormController() = default;

bool MainFormController::awakeFromNib() {
    if (const auto error = m_hooks.storeFixups()) {
        // The library cannot be worked with at all: said, and the program ends.
        m_context.ui.errorPanel(QStringLiteral("0000"), QStringLiteral("MESSAGE_ERROR_STORE"),
                                QString::fromStdString(error->message));
        // The exit hook can be replaced by one that returns, so the return below is still needed:
        // without it the observers and tabs would be set up over a store that did not open.
        m_hooks.exit(1);
        return false;
    }
    // The observers are registered before any watcher exists, so the first device found is not
    // missed.
    registerObservers();
    resetTabView();
    return true;
}

void MainFormController::registerObservers() {
    // A second call must not register again, or each notification would reach the tabs twice.
    if (!m_observers.empty()) return;
    ModalScopeDispatcher& d = m_context.dispatcher;
    NotificationCenter& c = m_context.notifications;
    // The serial is read while the post runs (the object may be gone by delivery).
    m_observers.push_back(d.observe(c, QLatin1String(kKivInsertNotification), nullptr, [this](const DeviceNotification& n) {
        // The cast is unchecked, so a post under this name has to carry a WqMedia or null. A null
        // object gives an empty serial, and the tab is still told.
        const QString serial = n.object ? static_cast<const WqMedia*>(n.object)->serialNumber() : QString();
        return std::function<void()>([this, serial] {
            // The tab pointer is tested at delivery and not when the post is made, so a tab set or
            // cleared in between is respected.
            if (m_cardTab) m_cardTab->kivInsertNotification(serial);
        });
    }));
    const struct {
        const char* name;
        ReaderKind kind;
    } readers[] = {{kMolakr41ConnectNotification, ReaderKind::KR41},
                   {kMolakr42ConnectNotification, ReaderKind::KR42},
                   {kMolakr43ConnectNotification, ReaderKind::KR43},
                   {kMolakw500ConnectNotification, ReaderKind::KW500}};
    for (const auto& r : readers) {
        // The kind is copied because the closure outlives the local table that r refers to.
        const ReaderKind kind = r.kind;
        // The post carries the reader: its serial, so that the tab asks about that reader.
        m_observers.push_back(d.observe(c, QLatin1String(r.name), nullptr, [this, kind](const DeviceNotification& n) {
            const QString reader = n.object ? static_cast<const WqAdaptor*>(n.object)->serialNumber() : QString();
            return std::function<void()>([this, kind, reader] {
                if (m_cardTab) m_cardTab->readerConnectedWithSerial(kind, reader);
            });
        }));
    }
    // A removal passes no serial on: the tab learns only that a card has gone and has to work out
    // the rest from its own state.
    m_observers.push_back(d.observe(c, QLatin1String(kKivRemoveNotification), nullptr, [this](const DeviceNotification&) {
        return std::function<void()>([this] {
            if (m_cardTab) m_cardTab->kivRemovedNotification();
        });
    }));
    // A listed card's volume has been read (after its "Kiv_Insert").
    m_observers.push_back(d.observe(c, QLatin1String(kKivVolumeNotification), nullptr, [this](const DeviceNotification& n) {
        const QString serial = n.object ? static_cast<const WqMedia*>(n.object)->serialNumber() : QString();
        return std::function<void()>([this, serial] {
            if (m_cardTab) m_cardTab->kivVolumeNotification(serial);
        });
    }));
    m_observers.push_back(
        d.observe(c, QLatin1String(kAddStorageDiskNotification), nullptr, [this](const DeviceNotification& n) {
            // As with the cards, the serial is copied during the post and the disk object is not
            // touched afterwards; here the object has to be a StorageDisk or null.
            const QString serial = n.object ? static_cast<const StorageDisk*>(n.object)->serialNumber() : QString();
            return std::function<void()>([this, serial] {
                if (m_storageTab) m_storageTab->addStorageDiskNotification(serial);
            });
        }));
    // A listed disk's volumes have been read (after its "GLDAddStorageDiskNotification").
    m_observers.push_back(
        d.observe(c, QLatin1String(kStorageVolumeNotification), nullptr, [this](const DeviceNotification& n) {
            const QString serial = n.object ? static_cast<const StorageDisk*>(n.object)->serialNumber() : QString();
            return std::function<void()>([this, serial] {
                if (m_storageTab) m_storageTab->storageVolumeNotification(serial);
            });
        }));
    m_observers.push_back(
        d.observe(c, QLatin1String(kRemoveStorageDiskNotification), nullptr, [this](const DeviceNotification&) {
            return std::function<void()>([this] {
                if (m_storageTab) m_storageTab->removeStorageDiskNotification();
            });
        }));
}

// Each tab is inserted or removed only when its state differs, so repeated calls change nothing.
// The order matters: card tabs go in first, so the storage indexes count them. If the storage tabs
// stand at 0 and 1 and the card set is switched on, the inserts at 0 and 1 push them to 2 and 3.
void MainFormController::resetTabView() {
    const FeatureFlags f = readFeatureFlags(m_context.settings);
    if (f.kiv) {
        if (!m_tabs.holds(MainTab::Kiv)) m_tabs.insertTab(MainTab::Kiv, 0);
        if (!m_tabs.holds(MainTab::KivLibrary)) m_tabs.insertTab(MainTab::KivLibrary, 1);
    } else {
        if (m_tabs.holds(MainTab::Kiv)) m_tabs.removeTab(MainTab::Kiv);
        if (m_tabs.holds(MainTab::KivLibrary)) m_tabs.removeTab(MainTab::KivLibrary);
    }
    if (f.gld) {
        // With the card tabs shown the storage pair takes 2 and 3; without them it takes 0 and 1.
        if (!m_tabs.holds(MainTab::Storage)) m_tabs.insertTab(MainTab::Storage, f.kiv ? 2 : 0);
        if (!m_tabs.holds(MainTab::StorageLibrary)) m_tabs.insertTab(MainTab::StorageLibrary, f.kiv ? 3 : 1);
    } else {
        if (m_tabs.holds(MainTab::Storage)) m_tabs.removeTab(MainTab::Storage);
        if (m_tabs.holds(MainTab::StorageLibrary)) m_tabs.removeTab(MainTab::StorageLibrary);
    }
    if (m_hooks.showHxbPane) {
        // The tab count lies past the end and is clamped by the view, which puts this tab last
        // however many are shown: with both feature sets on it lands at index 4, with one at index
        // 2.
        if (!m_tabs.holds(MainTab::HXB)) m_tabs.insertTab(MainTab::HXB, kMainTabCount);
    } else if (m_tabs.holds(MainTab::HXB)) {
        m_tabs.removeTab(MainTab::HXB);
    }
}

// Brings tabs, watches and the tabs' contents into line with the stored flags. It does not compare
// with the earlier state, so an unchanged flag simply repeats its start or stop call and refreshes
// its tab.
void MainFormController::resetFeature() {
    resetTabView();
    const FeatureFlags f = readFeatureFlags(m_context.settings);
    if (f.kiv) {
        m_watches.startWatcher();
        if (m_cardTab) m_cardTab->deviceSelectionChanged();
    } else {
        m_watches.stopWatcher();
        // A switched-off card set is handled like a removed card, so the tab reconsiders its state
        // even though no device notification was posted.
        if (m_cardTab) m_cardTab->kivRemovedNotification();
    }
    // Unscheduling comes first in both cases, so a repeated pass replaces the running schedule and
    // a hidden pane is left without one.
    if (m_hooks.unscheduleHxbWatcher) m_hooks.unscheduleHxbWatcher();
    if (m_hooks.showHxbPane && m_hooks.scheduleHxbWatcher) m_hooks.scheduleHxbWatcher();
    if (f.gld) {
        m_watches.startStorageWatcher();
        if (m_storageTab) m_storageTab->resetDeviceSelection_Storage(true, false, false);
    } else {
        m_watches.stopStorageWatcher();
        if (m_storageTab) m_storageTab->removeStorageDiskNotification();
    }
}

bool MainFormController::showMainWindow() {
    if (m_hooks.closeSplash) m_hooks.closeSplash();
    if (m_hooks.bringMainWindowToFront) m_hooks.bringMainWindowToFront();
    if (m_hooks.afterWindowShown) {
        // The result of the deferred part is not known yet, so true means only that it was handed
        // over. The closure holds this controller by pointer, which therefore has to live until
        // the hook has run it.
        m_hooks.afterWindowShown([this] { finishStartUp(); });
        return true;
    }
    return finishStartUp();
}

bool MainFormController::finishStartUp() {
    m_shown = true;
    // The mends run before the table is checked, so they are done even when the check then ends
    // the program.
    m_hooks.storeMends();
    if (m_hooks.thresholdTableFails()) {
        m_context.ui.errorPanel(QStringLiteral("9999"), QStringLiteral("json_error_ButtonWithTitle"),
                                Strings::localized(QStringLiteral("json_error_InformativeText")));
        m_hooks.exit(1);
        return false;
    }
    // The watcher has to exist before resetFeature(): DeviceWatcherWatches ignores calls while
    // there is none, so in the opposite order the first start requests would be lost and no
    // devices watched.
    if (m_hooks.createWatcher) m_hooks.createWatcher();
    resetFeature();
    return true;
}

bool MainFormController::validateMenuItem(MenuAction action) const {
    // The leading :: is needed because the member hides the free function of the same name.
    return ::validateMenuItem(action, m_tabs.selectedTabIdentifier());
}

void MainFormController::menuAction(MenuAction action) {
    // Menus are re-validated when shown, but a shortcut or the tray may still reach a disabled
    // command: it does nothing then.
    if (!validateMenuItem(action)) return;
    // An exception from a command is logged with its type and text and goes no further, so it does
    // not pass into Qt's event handling, which does not support it. The type name is in the
    // compiler's own spelling. Only exceptions derived from std::exception are caught.
    try {
        switch (action) {
        case MenuAction::ExportMenuClick:
            if (m_hooks.exportCardLibrary) m_hooks.exportCardLibrary();
            break;
        case MenuAction::ExportStorageMenuClick:
            if (m_hooks.exportStorageLibrary) m_hooks.exportStorageLibrary();
            break;
        case MenuAction::rewritingLifeSetting:
            if (m_cardTab) m_cardTab->rewritingLifeSetting();
            break;
        case MenuAction::LaunchKivReaderWriterMenuClick: LaunchKivReaderWriterMenuClick(); break;
        case MenuAction::MultiFormatMenuClick:
            if (m_cardTab) m_cardTab->multiFormatMenuClick();
            break;
        case MenuAction::MOLAKR41UpdateMenuClick:
            // The four reader items share one tab command and differ only in the kind passed.
            if (m_cardTab) m_cardTab->firmwareUpdateMenuClick(ReaderKind::KR41);
            break;
        case MenuAction::MOLAKR42UpdateMenuClick:
            if (m_cardTab) m_cardTab->firmwareUpdateMenuClick(ReaderKind::KR42);
            break;
        case MenuAction::MOLAKR43UpdateMenuClick:
            if (m_cardTab) m_cardTab->firmwareUpdateMenuClick(ReaderKind::KR43);
            break;
        case MenuAction::MOLAKW500UpdateMenuClick:
            if (m_cardTab) m_cardTab->firmwareUpdateMenuClick(ReaderKind::KW500);
            break;
        case MenuAction::featureSetting: featureSetting(); break;
        case MenuAction::showPDFHelp: showPDFHelp(); break;
        case MenuAction::showVersion:
            if (m_hooks.showVersion) m_hooks.showVersion();
            break;
        case MenuAction::openWindow:
            if (m_hooks.bringMainWindowToFront) m_hooks.bringMainWindowToFront();
            break;
        case MenuAction::terminate:
            if (m_hooks.quit) m_hooks.quit();
            break;
        }
    } catch (const std::exception& e) {
        ModelLog::exception("MainFormController", QString::fromLatin1(typeid(e).name()), QString::fromUtf8(e.what()));
    }
}

void MainFormController::featureSetting() {
    // Any result other than stored, such as a cancelled dialog, leaves tabs and watches as they
    // are.
    if (m_context.windows.runFeatureSetting() == kDialogStored) resetFeature();
}

void MainFormController::LaunchKivReaderWriterMenuClick() {
    const QString path = m_hooks.displayProgramPath;
    // An empty launch hook counts as a failed start, so the user still gets the alert.
    if (m_hooks.launch && m_hooks.launch(path)) return;
    ModelLog::write(QStringLiteral("launchApplication error %1").arg(path));
    // A menu item that does nothing visible reads as broken: the user is told why, with the path.
    const QFileInfo program(path);
    // The file is examined only after the start has failed, to choose the explanation. An empty or
    // absent path gives MISSING, a folder or a file without execute permission gives NOT_PROGRAM,
    // and an executable file that still did not start gives FAILED.
    const char* reason = !program.exists() ? "MESSAGE_ERROR_LAUNCH_DISPLAY_MISSING"
                         : !program.isFile() || !program.isExecutable() ? "MESSAGE_ERROR_LAUNCH_DISPLAY_NOT_PROGRAM"
                                                                         : "MESSAGE_ERROR_LAUNCH_DISPLAY_FAILED";
    pathAlert("MESSAGE_ERROR_LAUNCH_DISPLAY", reason, path);
}

void MainFormController::showPDFHelp() {
    const QString file = Resources::path(QStringLiteral("ZAR_Help"), QStringLiteral("pdf"));
    ModelLog::write(QStringLiteral("showPDFHelp [%1] [%2] [%3]")
                        .arg(Resources::directory(), Strings::localized(QStringLiteral("HelpFileName")), file));
    if (file.isEmpty()) {
        ModelLog::write(QStringLiteral("showPDFHelp: the help document cannot be opened"));
        // There is no found path to show here, so the alert names the place where the document was
        // expected.
        pathAlert("MESSAGE_ERROR_HELP", "MESSAGE_ERROR_HELP_MISSING",
                  Resources::directory() + QStringLiteral("/ZAR_Help.pdf"));
        return;
    }
    // An opener that refuses at once, or an empty hook, ends in the same alert as an opener that
    // reports its refusal later.
    if (m_hooks.openFile && m_hooks.openFile(file)) return;
    helpDocumentNotShown(file);
}

void MainFormController::helpDocumentNotShown(const QString& file) {
    ModelLog::write(QStringLiteral("showPDFHelp: the help document cannot be opened"));
    pathAlert("MESSAGE_ERROR_HELP", "MESSAGE_ERROR_HELP_NO_VIEWER", file);
}

void MainFormController::pathAlert(const char* messageKey, const char* reasonKey, const QString& path) {
    UiAlert alert;
    alert.style = AlertStyle::Warning;
    alert.messageText = Strings::localized(QString::fromLatin1(messageKey));
    // Every "%@" in the text is replaced by the path, and the inserted path is not scanned again,
    // so percent signs in a folder name are shown unchanged. A text without "%@" appears without
    // the path.
    alert.informativeText = Strings::localized(QString::fromLatin1(reasonKey)).replace(QStringLiteral("%@"), path);
    alert.buttons = {Strings::localized(QStringLiteral("TITLE_OK"))};
    m_context.ui.alert(alert);
}

void MainFormController::raiseRequested() {
    // A second start while the splash still shows brings the window up at once; the delayed
    // start-up still runs later (and alone makes the watcher).
    ModelLog::write(QStringLiteral("another start asked for the window"));
    if (m_hooks.bringMainWindowToFront) m_hooks.bringMainWindowToFront();
}

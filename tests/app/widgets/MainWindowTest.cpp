// The main program on Qt's offscreen platform over the simulated default lab: the splash, the
// main window with its tabs and menus, the watcher's lists reaching the tabs' controllers (stand-
// ins here), a card inserted through the lab while the window runs. With ORLUNE_SCREENSHOTS set,
// each window and tab is saved as a picture.
#include "platform/sim/Lab.h"

#include "app/widgets/MainProgram.h"
#include "app/core/ModalScope.h"
#include "app/core/HXBController.h"
#include "app/widgets/HxbPaneView.h"
#include "app/widgets/LibraryTabView.h"
#include "drive/wrappers/MSDriveWrapper.h"

#include "app/support/AppTestSupport.h"
#include "app/support/ProgramLabSupport.h"
#include "app/support/StorageTabTestSupport.h"
#include "app/support/CardTabTestSupport.h"
#include "app/support/Screenshots.h"
#include "app/support/ShellFakes.h"

#include "model/base/Strings.h"
#include "model/storage/StorageDevice.h"
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageVolume.h"
#include "model/watcher/DeviceWatcher.h"
#include "platform/Machine.h"
#include "smartdriver/GLDSMARTDriver.h"
#include "store/StoreContainer.h"
#include "store/StorageInformation.h"
#include "store/CoreDataManager.h"
#include "app/core/StorageDiskRecord.h"
#include "app/core/CardTabController.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace {

// Answers every modal message box that shows (first button), recording its text, while it lives.
class ModalAnswerer {
public:
    ModalAnswerer() {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown << box->text();
                if (onShown) onShown(*box);
                box->buttons().isEmpty() ? box->reject() : box->buttons().constFirst()->click();
            }
        });
        m_timer.start();
    }
    QStringList shown;
    std::function<void(QMessageBox&)> onShown;  // before the answer

private:
    QTimer m_timer;
};

using apptest::waitFor;  // ten seconds

class MainWindowOnLab : public ::testing::Test, protected apptest::ProgramOnDefaultLab {
protected:
    void SetUp() override {
        apptest::ensureApplication();
        alerts = std::make_unique<ModalAnswerer>();
        cardtabtest::useTemporaryStore();
        openDefaultLab();
    }
    void TearDown() override {
        program.reset();
        closeDefaultLab();
        forgetSettings();
    }

    // The program, started (with stand-ins for the two tabs unless realTabs); up to the
    // watcher's first lists.
    void startProgram(bool realTabs = false) {
        MainProgramOptions options;
        options.singleInstance = false;
        options.splashDelayMs = 0;
        options.exit = [this](int status) { exitStatus = status; };
        options.showHxbPane = showHxbPane;
        if (trayPresent) options.systemTrayAvailable = [] { return true; };
        program = std::make_unique<MainProgram>(options);
        if (realTabs) {
            registerWithEditors();
        } else {
            program->window().setCardTab(new QWidget, &cardTab);
            program->window().setStorageTab(new QWidget, &storageTab);
        }
        ASSERT_FALSE(program->start());
        ASSERT_NE(program->splash(), nullptr);
        EXPECT_TRUE(program->splash()->isVisible());
        apptest::saveScreenshot(program->splash(), QStringLiteral("splash"));
        ASSERT_TRUE(waitFor([&] { return program->controller().mainWindowShown(); }));
        ASSERT_NE(program->watcher(), nullptr);
        bool built = false;
        program->watcher()->whenBuilt([&] { built = true; });
        ASSERT_TRUE(waitFor([&] { return built; }));
        apptest::drainEvents();
    }

    // The record editors of later work, as stand-ins that register what they are given.
    void registerWithEditors() {
        cardtabtest::clearLibrary();
        program->windows().cardRecordEditor = [this](const QString& serial) {
            const auto card = program->watcher()->getDeviceAtSerial(serial);
            cardtabtest::registerCard(serial, QStringLiteral("Lab card"), card ? card->seriesName() : QString());
            return kDialogStored;
        };
        program->windows().storageRecordEditor = [this](const QString& serial) {
            return storagetabtest::registerDriveOf(*program->watcher(), serial, "Lab drive");
        };
    }

    QStringList tabIdentifiers() const {
        QStringList out;
        QTabWidget* tabs = program->window().tabView();
        for (int i = 0; i < tabs->count(); ++i) out << tabs->widget(i)->property("identifier").toString();
        return out;
    }

    apptest::ShippedResources resources;
    QStringList calls;
    apptest::RecordingCardTab cardTab{calls};
    apptest::RecordingStorageTab storageTab{calls};
    std::unique_ptr<MainProgram> program;
    std::optional<int> exitStatus;
    std::unique_ptr<ModalAnswerer> alerts;
    bool showHxbPane = false;  // the developer switch
    bool trayPresent = false;  // Qt's tray availability answered yes (offscreen has none)
};

TEST_F(MainWindowOnLab, OpensWithTheLabsDevicesReachingTheTabs) {
    startProgram();
    MainWindow& window = program->window();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(program->splash()->isVisible());
    EXPECT_EQ(window.objectName(), "mMainWindow");
    EXPECT_EQ(window.tabView()->objectName(), "mMainTabView");
    EXPECT_EQ(tabIdentifiers(), (QStringList{"Kiv", "Kiv Library", "Storage", "Storage Library"}));
    EXPECT_FALSE(exitStatus);
    // No tray on the offscreen platform: closing the window is the way out, so it ends the program.
    EXPECT_EQ(program->tray(), nullptr);
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    // The default lab's PCIe slot runs an old card driver: the watcher says so, and its card
    // is not listed.
    EXPECT_EQ(alerts->shown, QStringList{Strings::localized("MESSAGE_CAUTION_KIV_UPDATE_SHOW")});

    // The lab's cards in its readers and its drive, announced to the tabs' controllers.
    const DeviceWatcher& watcher = *program->watcher();
    EXPECT_EQ(watcher.getDeviceList().size(), 2u);
    EXPECT_EQ(watcher.getDeviceList_Storage().size(), 1u);
    QStringList inserts, adds;
    for (const QString& c : calls) {
        if (c.startsWith("kivInsertNotification ")) inserts << c.mid(22);
        if (c.startsWith("addStorageDiskNotification ")) adds << c.mid(27);
    }
    QStringList listed;
    for (const auto& card : watcher.getDeviceList()) listed << card->serialNumber();
    inserts.sort();
    listed.sort();
    EXPECT_EQ(inserts, listed);
    ASSERT_EQ(adds.size(), 1);
    EXPECT_TRUE(adds[0].contains("S1234")) << adds[0].toStdString();
    EXPECT_TRUE(calls.contains("deviceSelectionChanged"));
    EXPECT_TRUE(calls.contains("resetDeviceSelection_Storage 1 0 0"));

    apptest::saveScreenshot(&window, QStringLiteral("main-window"));
    apptest::saveTabScreenshots(window.tabView(), QStringLiteral("main-window"));
}

// With a tray the window's close only hides it; the Quit of the tray's menu and of the
// application menu end the event loop all the same, and one chosen while a modal loop runs ends
// it once that loop has closed.
TEST_F(MainWindowOnLab, QuitEndsTheProgramWithATrayPresent) {
    trayPresent = true;
    enum class From { Tray, ApplicationMenu, TrayDuringModal };
    for (const From from : {From::Tray, From::ApplicationMenu, From::TrayDuringModal}) {
        SCOPED_TRACE(static_cast<int>(from));
        startProgram();
        ASSERT_NE(program->tray(), nullptr);
        EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
        MainWindow& window = program->window();
        window.close();
        EXPECT_FALSE(window.isVisible()) << "a close with a tray hides the window";
        program->controller().menuAction(MenuAction::openWindow);
        EXPECT_TRUE(window.isVisible());

        QAction* quit = from == From::ApplicationMenu
                            ? window.menuItem(MenuAction::terminate)
                            : program->tray()->contextMenu()->findChild<QAction*>(QStringLiteral("terminate"));
        ASSERT_NE(quit, nullptr);
        if (from == From::TrayDuringModal) {
            ModalScope dialog(program->dispatcher());
            quit->trigger();
            apptest::drainEvents();
            EXPECT_TRUE(window.isVisible()) << "the quit waits for the modal loop";
        } else {
            QTimer::singleShot(0, quit, &QAction::trigger);
        }
        // A quit that is dropped leaves the loop running: the watchdog ends it with 99.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(5000);
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(window.isVisible());
        program.reset();
    }
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST_F(MainWindowOnLab, TheWindowsFirstPaintComesBeforeTheTableCheckAndTheWatcher) {
    // A card record of an older version, with a per-cent life text the start-up mends.
    CoreDataManager& cards = CoreDataManager::getInstance("KivInformation");
    const auto old = cards.newRecord("KivInformation");
    old->setText("NewRewritingLife", std::string("95%"));
    ASSERT_FALSE(cards.save());
    MainProgramOptions options;
    options.singleInstance = false;
    options.splashDelayMs = 0;
    int checks = 0;
    options.thresholdTableFails = [&checks] {
        ++checks;
        return false;
    };
    program = std::make_unique<MainProgram>(options);
    program->window().setCardTab(new QWidget, &cardTab);
    program->window().setStorageTab(new QWidget, &storageTab);
    struct PaintProbe final : QObject {
        MainProgram* program = nullptr;
        int* checks = nullptr;
        std::shared_ptr<ManagedObject> old;
        std::optional<std::pair<int, bool>> atFirstPaint;  // checks run, watcher made
        std::optional<std::string> lifeAtFirstPaint;
        bool libraryPageAtFirstPaint = false;
        bool eventFilter(QObject* object, QEvent* event) override {
            if (event->type() == QEvent::Paint && !atFirstPaint) {
                atFirstPaint = std::make_pair(*checks, program->watcher() != nullptr);
                lifeAtFirstPaint = old->text("NewRewritingLife");
                libraryPageAtFirstPaint = qobject_cast<LibraryTabView*>(program->window().page(MainTab::KivLibrary));
            }
            return QObject::eventFilter(object, event);
        }
    } probe;
    probe.old = old;
    probe.program = program.get();
    probe.checks = &checks;
    program->window().installEventFilter(&probe);
    ASSERT_FALSE(program->start());
    ASSERT_TRUE(waitFor([&] { return program->controller().mainWindowShown() && program->watcher(); }));
    program->window().removeEventFilter(&probe);
    ASSERT_TRUE(probe.atFirstPaint) << "the window was never painted";
    EXPECT_EQ(probe.atFirstPaint->first, 0) << "the table was checked before the window's first paint";
    EXPECT_FALSE(probe.atFirstPaint->second) << "the watcher was made before the window's first paint";
    EXPECT_EQ(probe.lifeAtFirstPaint, "95%") << "the records were mended before the window's first paint";
    EXPECT_FALSE(probe.libraryPageAtFirstPaint) << "a library page was built before the window's first paint";
    EXPECT_EQ(checks, 1);
    // Both come before the watcher lists anything.
    EXPECT_EQ(old->text("NewRewritingLife"), "-\n");
    EXPECT_TRUE(qobject_cast<LibraryTabView*>(program->window().page(MainTab::KivLibrary)));
    EXPECT_TRUE(qobject_cast<LibraryTabView*>(program->window().page(MainTab::StorageLibrary)));
    bool built = false;
    program->watcher()->whenBuilt([&] { built = true; });
    ASSERT_TRUE(waitFor([&] { return built; }));
}

TEST_F(MainWindowOnLab, AFailedThresholdTableShowsItsPanelOverTheWindowAndEndsTheProgram) {
    MainProgramOptions options;
    options.singleInstance = false;
    options.splashDelayMs = 0;
    options.thresholdTableFails = [] { return true; };
    options.exit = [this](int status) { exitStatus = status; };
    program = std::make_unique<MainProgram>(options);
    ASSERT_FALSE(program->start());
    ASSERT_TRUE(waitFor([&] { return exitStatus.has_value(); }));
    EXPECT_EQ(exitStatus, 1);
    EXPECT_EQ(alerts->shown, QStringList{Strings::localized("json_error_ButtonWithTitle")});
    EXPECT_EQ(program->watcher(), nullptr);
}

TEST_F(MainWindowOnLab, TheTabsListTheLabsCardsAndDriveOnceRegistered) {
    startProgram(true);
    MainWindow& window = program->window();
    auto* cards = window.findChild<QComboBox*>(QStringLiteral("combo_Drive"));
    auto* drives = window.findChild<QComboBox*>(QStringLiteral("combo_Drive_Storage"));
    ASSERT_TRUE(cards && drives);
    const std::size_t listed = program->watcher()->getDeviceList().size();
    ASSERT_TRUE(waitFor([&] {
        return static_cast<std::size_t>(cards->count()) == listed && drives->count() == 1 &&
               !program->cardTab().isReading();
    })) << cards->count() << " cards, " << drives->count() << " drives";
    apptest::drainEvents();
    // Asked once per unknown card and drive (and told of a card's life, if worn).
    EXPECT_GE(alerts->shown.count(Strings::localized("MESSAGE_QUESTION_ENTRY_NEW_MEMORY")), 1);
    EXPECT_EQ(alerts->shown.count(Strings::localized("MESSAGE_QUESTION_ENTRY_NEW_STORAGE")), 1);
    window.tabView()->setCurrentIndex(0);
    apptest::saveScreenshot(&window, QStringLiteral("main-window-tabs"));
    apptest::saveTabScreenshots(window.tabView(), QStringLiteral("main-window-tabs"));
    cardtabtest::clearLibrary();
}

TEST_F(MainWindowOnLab, ACardInsertedThroughTheLabReachesTheCardTab) {
    startProgram();
    calls.clear();
    lab->insertCard("card-d", "kr43-1", 0);
    ASSERT_TRUE(waitFor([&] {
        for (const QString& c : calls)
            if (c.startsWith("kivInsertNotification 00:ff:00:ff:00:ff:00:ff-")) return true;
        return false;
    })) << calls.join(", ").toStdString();
    EXPECT_EQ(program->watcher()->getDeviceList().size(), 3u);
}

// The card format's confirmation names the card it erases (library name, model, serial, reader);
// once an insert has reset the pop-up under the open Format view the button asks again, and
// only the card named is handed to the format.
TEST_F(MainWindowOnLab, TheFormatNamesItsCardAndAsksAgainOnceAnInsertChangedTheSelection) {
    startProgram(true);
    std::vector<AppWindows::CardFormatRequest> formats;
    program->windows().cardFormat = [&](const AppWindows::CardFormatRequest& r) {
        formats.push_back(r);
        return true;
    };
    QWidget* page = program->window().page(MainTab::Kiv);
    auto* cards = page->findChild<QComboBox*>(QStringLiteral("combo_Drive"));
    auto* segments = page->findChild<QTabBar*>(QStringLiteral("mSegmentedControl"));
    auto* format = page->findChild<QPushButton*>(QStringLiteral("button_Format"));
    ASSERT_TRUE(cards && segments && format);
    CardTabController& tab = program->cardTab();
    const auto settled = [&](int count) {
        return waitFor([&] { return cards->count() == count && !tab.isReading(); }, 60000);
    };
    ASSERT_TRUE(settled(2)) << cards->count();
    program->window().tabView()->setCurrentIndex(0);
    // The user picks the second card and opens the Format view.
    cards->setCurrentIndex(1);
    Q_EMIT cards->activated(1);
    ASSERT_TRUE(settled(2));
    segments->setCurrentIndex(1);
    const QString chosen = tab.state().currentSerial;
    const auto card = program->watcher()->getDeviceAtSerial(chosen);
    ASSERT_TRUE(card);
    const auto named = [&](const QString& text, const QString& serial) {
        const auto c = program->watcher()->getDeviceAtSerial(serial);
        return c && text.contains(c->serialNumber()) && text.contains(QStringLiteral("Lab card")) &&
               text.contains(c->modelName().isEmpty() ? QStringLiteral("-") : c->modelName());
    };
    alerts->shown.clear();
    alerts->onShown = [](QMessageBox& box) { apptest::saveScreenshot(&box, QStringLiteral("card-format-confirmation")); };
    format->click();
    ASSERT_EQ(alerts->shown.size(), 1) << alerts->shown.join("|").toStdString();
    EXPECT_TRUE(named(alerts->shown[0], chosen)) << alerts->shown[0].toStdString();
    EXPECT_TRUE(alerts->shown[0].contains(QStringLiteral("reader/writer (serial number"))) << alerts->shown[0].toStdString();
    ASSERT_EQ(formats.size(), 1U);
    EXPECT_EQ(formats[0].serial, chosen);

    // A card inserted into the empty reader, registered: the pop-up goes back to its first card
    // while the Format view stays open.
    alerts->onShown = nullptr;
    lab->insertCard("card-d", "kr43-1", 0);
    ASSERT_TRUE(settled(3)) << cards->count();
    apptest::drainEvents();
    const QString now = tab.state().currentSerial;
    ASSERT_NE(now, chosen);
    alerts->shown.clear();
    formats.clear();
    format->click();  // told the selection changed; nothing erased
    ASSERT_EQ(alerts->shown.size(), 1);
    EXPECT_TRUE(alerts->shown[0].startsWith(Strings::localized("MESSAGE_FORMAT_TARGET_CHANGED").section('\n', 0, 0)))
        << alerts->shown[0].toStdString();
    EXPECT_TRUE(named(alerts->shown[0], now)) << alerts->shown[0].toStdString();
    EXPECT_TRUE(formats.empty());
    format->click();  // asked again, about the card selected now
    ASSERT_EQ(alerts->shown.size(), 2);
    EXPECT_TRUE(named(alerts->shown[1], now)) << alerts->shown[1].toStdString();
    ASSERT_EQ(formats.size(), 1U);
    EXPECT_EQ(formats[0].serial, now);
    cardtabtest::clearLibrary();
}

// The first start on the default lab: a healthy machine. No alert but the registration
// questions; every card listed, the PCIe slot's too; each card and the drive with its volume.
class MainWindowOnTheDefaultLab : public MainWindowOnLab {
protected:
    MainWindowOnTheDefaultLab() { labFile = kDefaultLab; }
};

TEST_F(MainWindowOnTheDefaultLab, TheFirstStartShowsAHealthyMachine) {
    startProgram(true);
    MainWindow& window = program->window();
    auto* cards = window.findChild<QComboBox*>(QStringLiteral("combo_Drive"));
    auto* drives = window.findChild<QComboBox*>(QStringLiteral("combo_Drive_Storage"));
    ASSERT_TRUE(cards && drives);
    ASSERT_TRUE(waitFor([&] { return cards->count() == 3 && drives->count() == 1 && !program->cardTab().isReading() &&
                                     !program->storageTab().isReading(); },
                        60000))
        << cards->count() << " cards, " << drives->count() << " drives";
    apptest::drainEvents();
    for (const QString& shown : alerts->shown)
        EXPECT_TRUE(shown == Strings::localized("MESSAGE_QUESTION_ENTRY_NEW_MEMORY") ||
                    shown == Strings::localized("MESSAGE_QUESTION_ENTRY_NEW_STORAGE"))
            << shown.toStdString();
    const DeviceWatcher& watcher = *program->watcher();
    ASSERT_EQ(watcher.getDeviceList().size(), 3u);
    for (const auto& card : watcher.getDeviceList()) EXPECT_EQ(card->FileSystem(), QStringLiteral("msdos"));
    ASSERT_EQ(watcher.getDeviceList_Storage().size(), 1u);
    const auto disks = watcher.getDeviceList_Storage().front()->disks();
    ASSERT_EQ(disks.size(), 1u);
    ASSERT_EQ(disks.front()->volumeList().size(), 1u);
    EXPECT_EQ(disks.front()->volumeList().front()->getDisplayName(), QStringLiteral("QTR DATA"));
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("text_Filesystem"))->text(), QStringLiteral("FAT32"));
    window.tabView()->setCurrentIndex(0);
    apptest::saveScreenshot(&window, QStringLiteral("first-start"));
    apptest::saveTabScreenshots(window.tabView(), QStringLiteral("first-start"));
    cardtabtest::clearLibrary();
}

TEST_F(MainWindowOnLab, MenuItemsFollowTheSelectedTab) {
    startProgram();
    MainWindow& window = program->window();
    QAction* exportCards = window.menuItem(MenuAction::ExportMenuClick);
    QAction* exportDrives = window.menuItem(MenuAction::ExportStorageMenuClick);
    QAction* firmware = window.menuItem(MenuAction::MOLAKR43UpdateMenuClick);
    ASSERT_TRUE(exportCards && exportDrives && firmware);
    EXPECT_EQ(exportCards->objectName(), "ExportMenuClick");
    for (int i = 0; i < window.tabView()->count(); ++i) {
        window.tabView()->setCurrentIndex(i);
        const bool card = i < 2;
        EXPECT_EQ(exportCards->isEnabled(), card) << i;
        EXPECT_EQ(firmware->isEnabled(), card) << i;
        EXPECT_EQ(exportDrives->isEnabled(), !card) << i;
        EXPECT_TRUE(window.menuItem(MenuAction::featureSetting)->isEnabled());
    }
    // The menus, titled from the strings table.
    QStringList titles;
    for (QAction* menu : window.menuBar()->actions()) titles << menu->text();
    EXPECT_EQ(titles, (QStringList{"Orlune Utility", "File", "Edit", "Tools", "Help"}));
    // The card tab's commands reach its controller.
    window.tabView()->setCurrentIndex(0);
    calls.clear();
    firmware->trigger();
    EXPECT_EQ(calls, QStringList{"firmwareUpdateMenuClick 2"});
}

TEST_F(MainWindowOnLab, TheHxbPaneIsHiddenUnlessTheDeveloperSwitchShowsItOverTheLabsMedium) {
    qunsetenv("ORLUNE_SHOW_HXB");  // the same switch in the environment
    startProgram();
    EXPECT_FALSE(tabIdentifiers().contains("HXB"));
    EXPECT_EQ(program->hxb(), nullptr);
    program.reset();

    showHxbPane = true;
    startProgram();
    EXPECT_EQ(tabIdentifiers(), (QStringList{"Kiv", "Kiv Library", "Storage", "Storage Library", "HXB"}));
    ASSERT_NE(program->hxb(), nullptr);
    EXPECT_TRUE(program->hxb()->isWatching());
    // Every drive the drive layer watches is listed (the medium is looked at once selected).
    const auto listed = [&] {
        QStringList names;
        for (int i = 0; i < program->hxb()->driveCount(); ++i) names << program->hxb()->driveAt(i)->driveName();
        return names;
    };
    ASSERT_TRUE(waitFor([&] { return listed().contains("Tavo HXB-U1"); })) << listed().join(", ").toStdString();
    // The pane is the tab's page; its backup tab holds a stand-in until the backup pane is set.
    EXPECT_EQ(program->window().page(MainTab::HXB), program->hxbPane());
    ASSERT_NE(program->hxbPane()->backupView(), nullptr);
    program->window().tabView()->setCurrentWidget(program->hxbPane());
    apptest::saveScreenshot(&program->window(), QStringLiteral("main-window-HXB"));
}

TEST_F(MainWindowOnLab, TheFeatureSetsDecideTheTabsAndTheWatches) {
    {
        QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Tavo", "Orlune Utility");
        user.setValue(QLatin1String(kFeatureSettingKiv), false);
    }
    startProgram();
    EXPECT_EQ(tabIdentifiers(), (QStringList{"Storage", "Storage Library"}));
    EXPECT_TRUE(program->watcher()->getDeviceList().empty());
    EXPECT_EQ(program->watcher()->getDeviceList_Storage().size(), 1u);
    // On again through the feature dialog (a stand-in that stores the choice).
    program->windows().featureSetting = [] {
        QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Tavo", "Orlune Utility");
        user.setValue(QLatin1String(kFeatureSettingKiv), true);
        return kDialogStored;
    };
    program->window().menuItem(MenuAction::featureSetting)->trigger();
    EXPECT_EQ(tabIdentifiers(), (QStringList{"Kiv", "Kiv Library", "Storage", "Storage Library"}));
    bool built = false;
    program->watcher()->whenBuilt([&] { built = true; });
    ASSERT_TRUE(waitFor([&] { return built; }));
    EXPECT_EQ(program->watcher()->getDeviceList().size(), 2u);
}

} // namespace

namespace {

TEST(MainWindowAlone, TabPagesAreReplacedInPlaceAndRemovedOnesComeBack) {
    apptest::ensureApplication();
    MainWindow window;
    QTabWidget* tabs = window.tabView();
    ASSERT_EQ(tabs->count(), kMainTabCount);
    tabs->setCurrentIndex(2);
    QStringList calls;
    apptest::RecordingStorageTab storage(calls);
    auto* page = new QWidget;
    window.setStorageTab(page, &storage);
    EXPECT_EQ(tabs->widget(2), page);
    EXPECT_EQ(tabs->currentIndex(), 2);
    EXPECT_EQ(page->objectName(), "Storage");
    EXPECT_EQ(window.selectedTabIdentifier(), "Storage");
    window.removeTab(MainTab::Storage);
    EXPECT_FALSE(window.holds(MainTab::Storage));
    EXPECT_EQ(tabs->count(), kMainTabCount - 1);
    window.insertTab(MainTab::Storage, 0);
    EXPECT_EQ(tabs->widget(0), page);
    EXPECT_EQ(tabs->tabText(0), Strings::localized("TITLE_STORAGE"));
}

TEST(MainWindowAlone, ClosingHidesTheWindowOnlyWhenATrayCanBringItBack) {
    apptest::ensureApplication();
    for (const bool hide : {true, false}) {
        MainWindow window;
        window.setHideOnClose(hide);
        window.show();
        EXPECT_EQ(window.close(), !hide);
        EXPECT_FALSE(window.isVisible());
    }
}

} // namespace

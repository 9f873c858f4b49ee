// The main program on Qt's offscreen platform over the simulated default lab: the splash, the
// main window with its tabs and menus, the watcher's lists reaching the tabs' controllers (stand-
// ins here), a card inserted through the lab while the window runs. With ORLUNE_SCREENSHOTS set,
// each window and tab is saved as a picture.
#include "platform/sim/Lab.h"

#include "app/widgets/MainProgram.h"
#include "app/core/HXBController.h"
#include "app/widgets/HxbPaneView.h"
#include "drive/wrappers/MSDriveWrapper.h"

#include "app/support/AppTestSupport.h"
#include "app/support/ProgramLabSupport.h"
#include "app/support/StorageTabTestSupport.h"
#include "app/support/CardTabTestSupport.h"
#include "app/support/Screenshots.h"
#include "app/support/ShellFakes.h"

#include "model/base/Strings.h"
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
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QSettings>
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
                box->buttons().isEmpty() ? box->reject() : box->buttons().constFirst()->click();
            }
        });
        m_timer.start();
    }
    QStringList shown;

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

TEST_F(MainWindowOnLab, TheWindowsFirstPaintComesBeforeTheTableCheckAndTheWatcher) {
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
        std::optional<std::pair<int, bool>> atFirstPaint;  // checks run, watcher made
        bool eventFilter(QObject* object, QEvent* event) override {
            if (event->type() == QEvent::Paint && !atFirstPaint)
                atFirstPaint = std::make_pair(*checks, program->watcher() != nullptr);
            return QObject::eventFilter(object, event);
        }
    } probe;
    probe.program = program.get();
    probe.checks = &checks;
    program->window().installEventFilter(&probe);
    ASSERT_FALSE(program->start());
    ASSERT_TRUE(waitFor([&] { return program->controller().mainWindowShown() && program->watcher(); }));
    program->window().removeEventFilter(&probe);
    ASSERT_TRUE(probe.atFirstPaint) << "the window was never painted";
    EXPECT_EQ(probe.atFirstPaint->first, 0) << "the table was checked before the window's first paint";
    EXPECT_FALSE(probe.atFirstPaint->second) << "the watcher was made before the window's first paint";
    EXPECT_EQ(checks, 1);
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

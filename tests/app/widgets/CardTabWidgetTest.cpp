// The card tab's widgets over the simulated default lab, with the program's watcher on Qt's
// event loop, the store in a temporary folder and the port answering every alert with its first
// button: the lab's cards come into the pop-up as they are registered, a card inserted while
// the tab runs joins them, and a Kiv UDF format through the tab and the program's card-job windows
// leaves a medium udfinfo accepts; the program's card backup copies into the day's folder of each
// enabled location. With ORLUNE_SCREENSHOTS naming a folder, the tab and the progress window are
// saved there.
#include "platform/sim/Lab.h"  // before Qt's headers (a field of the lab is named like a Qt macro)

#include "app/core/CardTabController.h"
#include "app/widgets/CardTabView.h"
#include "app/core/BackupController.h"
#include "app/core/Panel_Progress.h"
#include "app/core/ProgramWindows.h"
#include "app/widgets/BackupProgressWindow.h"
#include "app/widgets/CardJobWindows.h"

#include "app/support/AppTestSupport.h"
#include "app/support/Screenshots.h"
#include "app/support/CardTabTestSupport.h"

#include "model/alerts/AlertPresenter.h"
#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"
#include "model/dispatch/MainThreadDelegate.h"
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"

#include "platform/Clock.h"
#include "platform/Machine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace {

using namespace cardtabtest;
using namespace std::chrono_literals;

// Saves a picture of widget as <ORLUNE_SCREENSHOTS>/<name>.png when the variable names a folder.
void screenshot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("ORLUNE_SCREENSHOTS");
    if (dir.isEmpty() || !widget) return;
    QDir().mkpath(dir);
    EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

// The program's card windows: its card-job windows for the format, and a record editor that
// registers the card it is given.
struct LabWindows {
    LabWindows(UiPort& ui, ModalScopeDispatcher& dispatcher, std::function<DeviceWatcher*()> watcher)
        : cardJobs(ui, dispatcher, watcher) {
        windows.cardFormat = [this](const AppWindows::CardFormatRequest& r) { return cardJobs.runCardFormat(r); };
        windows.cardRecordEditor = [this, watcher](const QString& serial) {
            const auto card = watcher()->getDeviceAtSerial(serial);
            auto record = registerCard(serial, QStringLiteral("Card %1").arg(++registered),
                                       card ? card->seriesName() : QString());
            record->setText("ModelName", (card ? card->modelName() : QString()).toStdString());
            EXPECT_FALSE(cards().save());
            return kDialogStored;
        };
    }
    CardJobWindows cardJobs;
    ProgramWindows windows;
    int registered = 0;
};

TEST(CardTabWidgetTest, DefaultLabCardsInsertionAndAUdfFormat) {
    apptest::ensureApplication();
    useTemporaryStore();
    clearLibrary();
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::copy(QStringLiteral(ORLUNE_SOURCE_DIR "/resources/lab-old-pcie-driver/lab.json"), dir.filePath("lab.json")));
    const auto lab = platform::sim::Lab::load(dir.path().toStdString());
    platform::ScopedMachine machine(lab->machine());
    platform::ManualClock clock;  // the cards' waits for their volumes take no time
    platform::ScopedClock clockScope(clock);
    apptest::ShippedResources resources;

    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort port(&dispatcher);
    for (int i = 0; i < 64; ++i) port.alertAnswers.push_back(kAlertFirstButtonReturn);
    PortAlertPresenter presenter(port);
    ScopedAlertPresenter presenterScope(presenter);
    NotificationCenter center;
    MainLoopDispatcher mainLoop;
    std::unique_ptr<DeviceWatcher> watcher;
    const auto watcherFn = [&] { return watcher.get(); };
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    LabWindows programWindows(port, dispatcher, watcherFn);
    AppContext context{port, dispatcher, center, watcherFn, settings, programWindows.windows};
    CardTabController controller(context);

    // The watcher's posts reach the tab through the dispatcher, as the shell routes them.
    const auto cardSerial = [](const DeviceNotification& n) {
        return n.object ? static_cast<const WqMedia*>(n.object)->serialNumber() : QString();
    };
    std::vector<std::unique_ptr<NotificationCenter::Observer>> observers;
    observers.push_back(dispatcher.observe(center, kKivInsertNotification, nullptr, [&](const DeviceNotification& n) {
        return std::function<void()>([&controller, s = cardSerial(n)] { controller.kivInsertNotification(s); });
    }));
    observers.push_back(dispatcher.observe(center, kKivRemoveNotification, nullptr, [&](const DeviceNotification&) {
        return std::function<void()>([&controller] { controller.kivRemovedNotification(); });
    }));
    observers.push_back(dispatcher.observe(center, kKivVolumeNotification, nullptr, [&](const DeviceNotification& n) {
        return std::function<void()>([&controller, s = cardSerial(n)] { controller.kivVolumeNotification(s); });
    }));

    CardTabView view(controller);
    view.resize(760, 600);
    view.show();
    auto* combo = view.findChild<QComboBox*>(QStringLiteral("combo_Drive"));
    ASSERT_NE(combo, nullptr);

    watcher = std::make_unique<DeviceWatcher>(lab->machine().deviceTree(), mainLoop, DeviceClasses::standard(), center);
    ASSERT_TRUE(watcher->startWatcher());
    const auto settled = [&] {
        return watcher->pendingBuilds() == 0 && watcher->pendingVolumeReads() == 0 && dispatcher.held() == 0 &&
               !controller.isReading();
    };
    std::size_t seated = 0;
    for (const auto& place : lab->places())
        if (place.holder != "pcie") ++seated;  // the PCIe controller's slot only raises an alert
    ASSERT_TRUE(waitUntil([&] { return settled() && combo->count() == static_cast<int>(seated); }))
        << "pop-up items: " << combo->count() << " of " << seated;
    // Each seated card was offered for registration, registered, and is listed.
    EXPECT_EQ(static_cast<std::size_t>(combo->count()), watcher->getDeviceList().size());
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Card 1"));
    EXPECT_TRUE(controller.isDeviceSelected());
    EXPECT_FALSE(view.findChild<QLabel*>(QStringLiteral("text_Series1"))->text().isEmpty());
    screenshot(&view, QStringLiteral("card_tab"));

    // A card inserted while the tab runs: offered, registered, listed.
    lab->insertCard("card-d", "kr43-1", 0);
    ASSERT_TRUE(waitUntil([&] { return settled() && combo->count() == static_cast<int>(seated) + 1; }))
        << "pop-up items after the insertion: " << combo->count();

    // A quick Kiv UDF format of the card in the KR42 reader, through the tab's Format view.
    int kr42Item = -1;
    for (int i = 0; i < combo->count(); ++i) {
        const int tag = combo->itemData(i).toInt();
        if (watcher->getDeviceList()[static_cast<std::size_t>(tag)]->serialNumber().startsWith(QStringLiteral("11:22:33:44:55:66:77:88")))
            kr42Item = i;
    }
    QStringList serials;
    for (const auto& c : watcher->getDeviceList()) serials << c->serialNumber();
    ASSERT_GE(kr42Item, 0) << serials.join(QLatin1Char(' ')).toStdString();
    controller.selectDrive(kr42Item);
    ASSERT_TRUE(waitUntil(settled));
    controller.functionChanged(1);
    screenshot(&view, QStringLiteral("card_tab_format"));
    auto* fs = view.findChild<QComboBox*>(QStringLiteral("combo_FileSystem"));
    ASSERT_NE(fs, nullptr);
    const int udf = fs->findText(QStringLiteral("UDF"));
    ASSERT_GE(udf, 0);
    fs->setCurrentIndex(udf);
    Q_EMIT fs->activated(udf);
    view.findChild<QRadioButton*>(QStringLiteral("button_Quickformat"))->click();
    bool progressShown = false;
    programWindows.cardJobs.onProgressShown = [&](QWidget* w, Panel_Progress&) {
        progressShown = true;
        screenshot(w, QStringLiteral("card_format_progress"));
    };
    const std::size_t shownBefore = port.shown.size();
    auto* start = view.findChild<QPushButton*>(QStringLiteral("button_Format"));
    ASSERT_TRUE(start->isEnabled());
    start->click();  // returns when the format's window has closed
    EXPECT_TRUE(progressShown);
    QStringList messages;
    for (std::size_t i = shownBefore; i < port.shown.size(); ++i) messages << port.shown[i].alert.messageText;
    EXPECT_TRUE(messages.contains(Strings::localized(QStringLiteral("MESSAGE_COMPLETE")))) << messages.join(" | ").toStdString();
    ASSERT_TRUE(waitUntil(settled));

    const std::string image = lab->folder() + "/media/card-b.img";
    const std::string info = runCommand("udfinfo '" + image + "' 2>&1");
    EXPECT_NE(info.find("status=0"), std::string::npos) << info;
    EXPECT_NE(info.find("label="), std::string::npos) << info;
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("text_Filesystem"))->text(), QStringLiteral("UDF"));
    screenshot(&view, QStringLiteral("card_tab_after_format"));

    watcher.reset();
    observers.clear();
}

// A card without a volume (a blank card in the KR42, no automounter): selecting it shows its
// details at once, without what its volume would tell, instead of greying the tab while its
// volume is waited for a second time (the watcher's own read has waited for it already).
TEST(CardTabWidgetTest, SelectingACardWithoutAVolumeDoesNotWaitForIt) {
    apptest::ensureApplication();
    useTemporaryStore();
    clearLibrary();
    QTemporaryDir dir;
    {
        QFile lab(dir.filePath("lab.json"));
        ASSERT_TRUE(lab.open(QIODevice::WriteOnly));
        lab.write(R"({ "drivers": { "/System/Library/Extensions/Kiv Memory Card.kext": "3.0.0",
  "/System/Library/Extensions/KivLogicalUnitDriverKR41.kext": "5.1.0", "/Library/Extensions/kivudf_fs.kext": "5.2.0",
  "com.tavo.pci.Kiv": "3.0.0" },
  "readers": [ { "id": "kr42-1", "model": "MOLA-KR42", "serial": "KR42000123", "firmware": "2.12", "bus": "usb",
                 "location": "0x14100000", "driverBound": true, "slots": [ { "card": "card-b" } ] } ],
  "cards": [ { "id": "card-b", "product": "Kiv-PRO 128GB", "series": "Kiv PRO", "model": "KIV-S128",
               "capacityBytes": 128000000000, "pageBytes": 2048, "pageGroupPages": 64, "eraseBlockPages": 4096,
               "serial": "1122334455667788", "life": 40, "spareRate": 5, "mediaFormatVersion": 16,
               "manufactured": "2022-11-03T14:05:10", "image": "media/card-b.img" } ] })");
    }
    const auto lab = platform::sim::Lab::load(dir.path().toStdString());
    platform::ScopedMachine machine(lab->machine());
    platform::ManualClock clock;  // every wait counted, none taken
    platform::ScopedClock clockScope(clock);
    apptest::ShippedResources resources;

    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort port(&dispatcher);
    for (int i = 0; i < 8; ++i) port.alertAnswers.push_back(kAlertFirstButtonReturn);
    PortAlertPresenter presenter(port);
    ScopedAlertPresenter presenterScope(presenter);
    NotificationCenter center;
    MainLoopDispatcher mainLoop;
    std::unique_ptr<DeviceWatcher> watcher;
    const auto watcherFn = [&] { return watcher.get(); };
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    LabWindows programWindows(port, dispatcher, watcherFn);
    AppContext context{port, dispatcher, center, watcherFn, settings, programWindows.windows};
    CardTabController controller(context);
    std::vector<std::unique_ptr<NotificationCenter::Observer>> observers;
    observers.push_back(dispatcher.observe(center, kKivInsertNotification, nullptr, [&](const DeviceNotification& n) {
        const QString s = n.object ? static_cast<const WqMedia*>(n.object)->serialNumber() : QString();
        return std::function<void()>([&controller, s] { controller.kivInsertNotification(s); });
    }));
    CardTabView view(controller);
    view.resize(760, 600);
    view.show();
    watcher = std::make_unique<DeviceWatcher>(lab->machine().deviceTree(), mainLoop, DeviceClasses::standard(), center);
    ASSERT_TRUE(watcher->startWatcher());
    const auto settled = [&] {
        return watcher->pendingBuilds() == 0 && watcher->pendingVolumeReads() == 0 && dispatcher.held() == 0 &&
               !controller.isReading();
    };
    auto* combo = view.findChild<QComboBox*>(QStringLiteral("combo_Drive"));
    ASSERT_NE(combo, nullptr);
    ASSERT_TRUE(waitUntil([&] { return settled() && combo->count() == 1; }));

    const auto sleptBefore = clock.slept();
    controller.selectDrive(0);
    ASSERT_TRUE(waitUntil(settled));
    EXPECT_EQ(clock.slept() - sleptBefore, std::chrono::nanoseconds(0))
        << "the selection waited " << std::chrono::duration<double>(clock.slept() - sleptBefore).count()
        << " s for the card's volume";
    EXPECT_TRUE(controller.isDeviceSelected());
    // What the tab names a card without a file system.
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("text_Filesystem"))->text(), QStringLiteral("Unknown"));
    EXPECT_FALSE(view.findChild<QLabel*>(QStringLiteral("text_Series1"))->text().isEmpty());
    screenshot(&view, QStringLiteral("card_tab_card_without_volume"));
    watcher.reset();
    observers.clear();
}

// The card tab's backup as the program runs it (its controller, the system's volumes, its
// progress window): the day's folder made in each enabled location, the card's files copied and
// verified, an unused location's bad path ignored; that location enabled is refused with "1007"
// before anything is made. The card lies on a tmpfs (/dev/shm), so that the locations' volume
// holds what its used bytes ask for.
TEST(CardTabWidgetTest, BackupCopiesIntoTheDaysFolderOfEachEnabledDestination) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort port(&dispatcher);
    QTemporaryDir source(QStringLiteral("/dev/shm/orlune-card-XXXXXX")), first, second;
    ASSERT_TRUE(source.isValid());
    QDir(source.path()).mkpath(QStringLiteral("CLIP"));
    {
        QFile clip(source.filePath(QStringLiteral("CLIP/C0001.MP4")));
        ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
        clip.write(QByteArray(300000, 'k'));
    }
    AppWindows::BackupRequest request;
    request.serial = QStringLiteral("S");
    request.sourceDirectory = source.path();
    request.destinations = {first.path(), QStringLiteral("/nonexistent/never"), second.path()};
    request.enabled = {true, false, true};
    request.folderName = QStringLiteral("20261213_0001");
    request.verify = true;
    port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};  // the confirmation, the result
    ASSERT_TRUE(runCardBackup(request, port, dispatcher, backupProgressWindows(&dispatcher)));
    ASSERT_EQ(port.shown.size(), 2u);
    EXPECT_EQ(port.shown[1].alert.messageText,
              Strings::localized(QStringLiteral("Backup process is complete.")) + QLatin1Char('\n') +
                  Strings::localized(QStringLiteral("File comparison completed.")));
    for (const QTemporaryDir* d : {&first, &second})
        EXPECT_EQ(QFileInfo(d->filePath(QStringLiteral("20261213_0001/CLIP/C0001.MP4"))).size(), 300000);

    // The unused location enabled: refused, nothing made anywhere.
    request.enabled = {true, true, true};
    request.folderName = QStringLiteral("20261213_0002");
    port.shown.clear();
    port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    EXPECT_FALSE(runCardBackup(request, port, dispatcher, backupProgressWindows(&dispatcher)));
    ASSERT_EQ(port.shown.size(), 1u);
    EXPECT_EQ(port.shown[0].code, QStringLiteral("1007"));
    EXPECT_TRUE(port.shown[0].alert.messageText.contains(QStringLiteral("\"Backup location 2\"")))
        << port.shown[0].alert.messageText.toStdString();
    for (const QTemporaryDir* d : {&first, &second})
        EXPECT_FALSE(QFileInfo::exists(d->filePath(QStringLiteral("20261213_0002"))));
    EXPECT_EQ(dispatcher.depth(), 0);
}

// The page carries the outlet names, and the controls bound to "deviceSelected" follow it.
TEST(CardTabWidgetTest, OutletsByNameAndControlsFollowTheSelection) {
    apptest::ensureApplication();
    useTemporaryStore();
    clearLibrary();
    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort port(&dispatcher);
    NotificationCenter center;
    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    RecordingWindows windows;
    AppContext context{port, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, settings, windows};
    auto owned = std::make_unique<FakeCardSource>();
    FakeCardSource* source = owned.get();
    CardTabController controller(context, std::move(owned));
    controller.setWorkRunner([](std::function<void()> work, std::function<void()> done) {
        work();
        done();
    });
    CardTabView view(controller);
    for (const char* name :
         {"text_Title_Drive", "combo_Drive", "image_Device1", "text_Series1", "text_ModelName1", "text_Capacity1",
          "text_LastMediaInfo1", "text_RegisteredDate1", "text_Title_Filesystem", "text_Filesystem", "text_Title_Comment1",
          "text_Comment1", "text_Title_RecTime", "text_RecTime", "text_Title_RecMode", "combo_RecTime",
          "text_Title_Rewriting1", "image_Rewriting1", "text_RewritingStatus1", "text_RewritingMessage1_1",
          "text_NoRewritingMessage1", "button_Edit", "mSegmentedControl", "mFunctionView", "mBackupView", "mFormatView",
          "text_MediaName", "text_CreationDate", "text_TotalSize", "text_Back", "text_Reference1", "text_Reference3",
          "check_DirectoryUse2", "button_Reference1", "check_Comparison", "button_BackUp", "text_Title_FileSystem",
          "combo_FileSystem", "group_Format", "button_Fullformat", "button_Quickformat", "text_Full", "text_Quick",
          "button_Format"})
        EXPECT_NE(view.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    // The backup rows carry the numbers the confirmation and the messages name them by.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(view.findChild<QCheckBox*>(QStringLiteral("check_DirectoryUse%1").arg(n))->text(),
                  QStringLiteral("Backup location %1").arg(n));
    const auto enabled = [&](const char* name) { return view.findChild<QWidget*>(QString::fromLatin1(name))->isEnabled(); };
    controller.deviceSelectionChanged();
    for (const char* name : {"button_Format", "button_BackUp", "button_Edit", "button_Reference2"})
        EXPECT_FALSE(enabled(name)) << name;
    registerCard("A", "first");
    source->list.push_back(std::make_shared<FakeCard>("A", "DERAVO Media", "exfat"));
    controller.UpdateCurrentDeviceList();
    controller.deviceSelectionChanged();
    for (const char* name : {"button_Format", "button_BackUp", "button_Edit", "button_Reference2"})
        EXPECT_TRUE(enabled(name)) << name;
    // DERAVO Media: the mode choice hidden, exFAT alone offered.
    view.show();
    EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("combo_RecTime"))->isVisible());
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("text_RecTime"))->text(), QStringLiteral("-"));
    EXPECT_EQ(view.findChild<QComboBox*>(QStringLiteral("combo_FileSystem"))->count(), 1);
    view.findChild<QTabBar*>(QStringLiteral("mSegmentedControl"))->setCurrentIndex(0);
    QCoreApplication::processEvents();
    apptest::saveScreenshot(&view, QStringLiteral("card-tab-backup-rows"));
}

} // namespace


// The card tab's handlers over a card list the test holds, the scripted port, a recorder of the
// windows and the library store in a temporary folder: insertion and registration, the pop-up's
// tags, the selection's fill, the format confirmation, the backup's records, the menu hand-offs.
#include "app/core/CardTabController.h"

#include "app/support/AppTestSupport.h"
#include "app/support/CardTabTestSupport.h"

#include "model/alerts/AlertPresenter.h"
#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace cardtabtest;
using apptest::FakeUiPort;

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

class CardTabControllerTest : public ::testing::Test {
protected:
    CardTabControllerTest() {
        apptest::ensureApplication();
        useTemporaryStore();
    }
    void SetUp() override {
        clearLibrary();
        auto owned = std::make_unique<FakeCardSource>();
        source = owned.get();
        controller = std::make_unique<CardTabController>(context, std::move(owned));
        // The selection's slow part at once, on the test's thread.
        controller->setWorkRunner([](std::function<void()> work, std::function<void()> done) {
            work();
            done();
        });
        controller->setBeforeFormatCheck([this](const QString& name) {
            checked << name;
            return checkAnswer;
        });
    }

    std::shared_ptr<FakeCard> addCard(const QString& serial, const QString& series,
                                      const QString& fs = QStringLiteral("msdos")) {
        auto card = std::make_shared<FakeCard>(serial, series, fs);
        source->list.push_back(card);
        return card;
    }
    QList<int> tags() const {
        QList<int> out;
        for (const auto& d : controller->state().drives) out << d.tag;
        return out;
    }
    int alertsShown() const {
        int n = 0;
        for (const auto& s : port.shown) n += s.kind == FakeUiPort::Kind::Alert ? 1 : 0;
        return n;
    }

    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
    FakeUiPort port{&dispatcher};
    PortAlertPresenter presenter{port};
    ScopedAlertPresenter presenterScope{presenter};
    NotificationCenter center;
    QTemporaryDir settingsDir;
    QSettings settings{settingsDir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat};
    RecordingWindows windows;
    AppContext context{port, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, settings, windows};
    FakeCardSource* source = nullptr;
    std::unique_ptr<CardTabController> controller;
    QStringList checked;
    bool checkAnswer = true;
};

TEST_F(CardTabControllerTest, RegisteredCardGetsOneReadingPerInsertionForLifeKeepingSeries) {
    registerCard("K1", "Field card", "old series");
    auto card = addCard("K1", "Kiv-1");
    card->setLifeCounter(60);  // 40 % left
    controller->kivInsertNotification("K1");

    auto record = recordOf("K1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text("Series"), std::string("Kiv-1"));  // the card's series replaces the record's
    EXPECT_EQ(record->text("ModelName"), std::string("KIV-Kiv-1"));
    EXPECT_TRUE(record->date("LatestMediaInfo"));
    EXPECT_EQ(record->text("NewRewritingLife"), std::string("Good"));
    ASSERT_EQ(record->RewritingLife()->size(), 1u);
    EXPECT_EQ(alertsShown(), 0);

    // A second insertion adds a second reading; the newest is shown (and warned of).
    card->setLifeCounter(97);  // 3 % left
    port.alertAnswers = {1000};  // the worn-card warning
    controller->kivInsertNotification("K1");
    record = recordOf("K1");
    ASSERT_EQ(record->RewritingLife()->size(), 2u);
    EXPECT_EQ(record->text("NewRewritingLife"), std::string("Warning"));
    ASSERT_EQ(alertsShown(), 1);
    EXPECT_EQ(port.shown.back().alert.messageText, loc("MESSAGE_CAUTION_REWRITING"));
    EXPECT_EQ(controller->state().rewriting.status, QStringLiteral("Warning"));
    EXPECT_EQ(controller->state().drives, (QList<CardDriveItem>{{QStringLiteral("Field card"), 0}}));
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("K1"));
}

TEST_F(CardTabControllerTest, RegisteredCardsWithoutReadingsStoreADash) {
    const struct {
        const char* series;
        bool lacksExpireBit;
    } cases[] = {{"Kiv PRO", false}, {"", false}, {"Kiv-1", true}, {"DERAVO Media", true}};
    for (const auto& c : cases) {
        clearLibrary();
        source->list.clear();
        source->noExpireBit.clear();
        registerCard("K2", "card");
        addCard("K2", QString::fromLatin1(c.series));
        if (c.lacksExpireBit) source->noExpireBit.insert(QStringLiteral("K2"));
        controller->kivInsertNotification("K2");
        const auto record = recordOf("K2");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->text("NewRewritingLife"), std::string("-")) << c.series;
        EXPECT_TRUE(record->RewritingLife()->empty()) << c.series;
    }
    EXPECT_EQ(alertsShown(), 0);
}

TEST_F(CardTabControllerTest, UnknownCardAcceptedOpensTheEditorDeclinedIsHidden) {
    // Accepted: the editor registers it (as the real one would) and it is listed and selected.
    addCard("NEW1", "Kiv-1");
    windows.onEditor = [](const QString& serial) { registerCard(serial, "Registered now"); };
    port.alertAnswers = {1000};
    controller->kivInsertNotification("NEW1");
    ASSERT_EQ(port.shown.size(), 1u);
    EXPECT_EQ(port.shown[0].alert.messageText, loc("MESSAGE_QUESTION_ENTRY_NEW_MEMORY"));
    // The question names the card it asks about.
    EXPECT_EQ(port.shown[0].alert.informativeText, QStringLiteral("Card: Kiv-1 KIV-Kiv-1, serial number NEW1"));
    EXPECT_EQ(port.shown[0].alert.buttons, (QStringList{loc("TITLE_OK"), loc("TITLE_CANCEL")}));
    EXPECT_EQ(port.shown[0].alert.style, AlertStyle::Informational);
    EXPECT_EQ(windows.editors, std::vector<QString>{QStringLiteral("NEW1")});
    EXPECT_EQ(controller->state().drives.size(), 1);
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("NEW1"));

    // Declined: taken out of the list, in no pop-up, not selected; the earlier card stays current.
    addCard("NEW2", "Kiv-1");
    port.alertAnswers = {1001};  // Cancel
    controller->kivInsertNotification("NEW2");
    EXPECT_EQ(windows.editors.size(), 1u);
    EXPECT_EQ(source->cardAtSerial("NEW2"), nullptr);
    EXPECT_EQ(controller->state().drives, (QList<CardDriveItem>{{QStringLiteral("Registered now"), 0}}));
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("NEW1"));
    EXPECT_FALSE(recordOf("NEW2"));
}

TEST_F(CardTabControllerTest, TagsSkipUnregisteredCardsAndPickTheWatchersCard) {
    registerCard("A", "first");
    registerCard("C", "third");
    addCard("A", "Kiv-1");
    addCard("B", "Kiv-1");  // not registered
    auto c = addCard("C", "DERAVO Media", "exfat");
    controller->UpdateCurrentDeviceList();
    EXPECT_EQ(tags(), (QList<int>{0, 2}));
    EXPECT_EQ(controller->state().selectedDrive, 0);

    QStringList rows;
    QObject::connect(controller.get(), &CardTabController::librarySelectionRequested,
                     [&](const QString& s) { rows << s; });
    controller->selectDrive(1);
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("C"));
    EXPECT_EQ(c->refreshes, 1);
    EXPECT_EQ(rows, QStringList{QStringLiteral("C")});
    // DERAVO Media: exFAT only, no estimate, the mode choice hidden.
    EXPECT_EQ(controller->state().fileSystems, QStringList{QStringLiteral("exFAT")});
    EXPECT_EQ(controller->state().recTime, QStringLiteral("-"));
    EXPECT_FALSE(controller->state().recModeShown);
    EXPECT_EQ(controller->state().fileSystem, QStringLiteral("exFAT"));
}

TEST_F(CardTabControllerTest, UnknownFileSystemAfterAFat32CardShowsNoEstimate) {
    registerCard("F", "fat");
    registerCard("U", "unknown fs");
    addCard("F", "Kiv-1", "msdos");
    addCard("U", "Kiv-1", "hfs");
    controller->UpdateCurrentDeviceList();
    controller->deviceSelectionChanged();
    const auto& s = controller->state();
    EXPECT_EQ(s.fileSystem, QStringLiteral("FAT32"));
    EXPECT_EQ(s.recModes.size(), 3);
    EXPECT_TRUE(s.recTime.endsWith(QStringLiteral(" min"))) << s.recTime.toStdString();

    controller->selectDrive(1);
    EXPECT_EQ(s.fileSystem, QStringLiteral("Unknown"));
    EXPECT_TRUE(s.recModes.isEmpty());
    EXPECT_EQ(s.recTime, QString());
    // The FAT32 card's code does not live on: a mode chosen anyway estimates nothing.
    controller->recModeSelectionChanged(0);
    EXPECT_EQ(s.recTime, QString());
}

TEST_F(CardTabControllerTest, SelectionFillsDetailsAndLifeBySeries) {
    const struct {
        const char* series;
        bool lacksExpireBit;
        const char* noRewritingKey;  // null: a reading is shown
    } cases[] = {
        {"Kiv PRO", false, "MESSAGE_CAUTION_NORSUPPORT"},
        {"Other", false, "MESSAGE_CAUTION_KIV_UPDATE_SHOW"},
        {"Kiv-1", true, "MESSAGE_CAUTION_KIV_UPDATE_SHOW"},
        {"Kiv-1", false, "MESSAGE_CAUTION_NOREWRITING"},  // no reading stored
    };
    for (const auto& c : cases) {
        clearLibrary();
        source->list.clear();
        source->noExpireBit.clear();
        auto record = registerCard("S", "name");
        record->setText("Comment", "a comment");
        record->setText("BakuUpDirectory2", "/backups/two");
        record->setInteger("BakuUpDirectoryUse2", 1);
        ASSERT_FALSE(cards().save());
        addCard("S", QString::fromLatin1(c.series), "kivudf");
        if (c.lacksExpireBit) source->noExpireBit.insert(QStringLiteral("S"));
        controller->UpdateCurrentDeviceList();
        controller->deviceSelectionChanged();
        const auto& s = controller->state();
        EXPECT_EQ(s.rewriting.noRewritingMessage, loc(c.noRewritingKey)) << c.series;
        EXPECT_TRUE(s.rewriting.noRewritingShown) << c.series;
        EXPECT_EQ(s.fileSystem, QStringLiteral("UDF"));
        EXPECT_EQ(s.recModes.size(), 4);
        EXPECT_EQ(s.comment, QStringLiteral("a comment"));
        EXPECT_EQ(s.capacity, QStringLiteral("63.0 GB"));
        EXPECT_FALSE(s.registeredDate.isEmpty());
        EXPECT_EQ(s.mediaName, QStringLiteral("name"));
        EXPECT_EQ(s.references[1], QStringLiteral("/backups/two"));
        EXPECT_TRUE(s.directoryUse[1]);
        EXPECT_FALSE(s.directoryUse[0]);
        EXPECT_EQ(s.creationDate, QStringLiteral("-"));  // no volume mounted: no clips
        EXPECT_EQ(s.totalSize, QStringLiteral("-"));
        EXPECT_EQ(s.fileSystems.size(), 3);
    }
}

TEST_F(CardTabControllerTest, CurrentCardIsHeldBySerialAndLookedUpAgain) {
    registerCard("A", "a");
    registerCard("B", "b");
    addCard("A", "Kiv-1");
    addCard("B", "Kiv-1");
    controller->UpdateCurrentDeviceList();

    // A read under way when its card leaves the list: the selection ends empty, nothing touched.
    std::function<void()> pendingDone;
    controller->setWorkRunner([&](std::function<void()> work, std::function<void()> done) {
        work();
        pendingDone = std::move(done);
    });
    controller->selectDrive(1);
    EXPECT_TRUE(controller->isReading());
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("B"));
    source->list.pop_back();  // the watcher dropped B (and its object)
    pendingDone();
    EXPECT_FALSE(controller->isReading());
    EXPECT_FALSE(controller->isDeviceSelected());
    EXPECT_EQ(controller->state().series, QString());

    // A selection asked for during a read starts when it ends; the older result is dropped.
    controller->UpdateCurrentDeviceList();
    controller->selectDrive(0);
    auto first = std::move(pendingDone);
    controller->deviceSelectionChanged();  // waits behind the read
    first();
    ASSERT_TRUE(pendingDone) << "the waiting selection started";
    pendingDone();
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("A"));
    EXPECT_EQ(controller->state().series, QStringLiteral("Kiv-1"));

    // Notifications that come during a read wait for its end, then run in order.
    registerCard("N", "n");
    controller->selectDrive(0);
    first = std::move(pendingDone);
    addCard("N", "Kiv-1");
    controller->kivInsertNotification("N");
    controller->kivRemovedNotification();
    EXPECT_EQ(controller->state().drives.size(), 1) << "handled while the card was read";
    first();
    EXPECT_EQ(controller->state().drives.size(), 2);
    ASSERT_TRUE(pendingDone);  // the insertion's selection reads; the removal waits behind it
    auto second = std::move(pendingDone);
    second();
    ASSERT_TRUE(pendingDone);  // the removal's selection
    pendingDone();
    EXPECT_FALSE(controller->isReading());
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("A"));

    // The multi-format and the firmware update wait for a read under way (a card it formats may
    // be the one read).
    controller->selectDrive(0);
    first = std::move(pendingDone);
    controller->multiFormatMenuClick();
    controller->firmwareUpdateMenuClick(ReaderKind::KR42);
    EXPECT_EQ(windows.multiFormats, 0);
    EXPECT_TRUE(windows.firmware.empty());
    first();
    EXPECT_EQ(windows.multiFormats, 1);
    ASSERT_TRUE(pendingDone);  // the multi-format's refresh reads; the update waits behind it
    EXPECT_TRUE(windows.firmware.empty());
    pendingDone();
    EXPECT_EQ(windows.firmware.size(), 1u);
    EXPECT_FALSE(controller->isReading());

    // The format asks for the card again after the confirmation: gone, nothing is formatted.
    port.alertAnswers = {1000};
    source->list.clear();
    controller->button_Format_Click();
    EXPECT_TRUE(windows.formats.empty());
}

TEST_F(CardTabControllerTest, FormatConfirmationReturnCancelsAndTheRequestFollowsTheChoice) {
    registerCard("A", "a");
    const auto card = addCard("A", "Kiv-1");
    controller->UpdateCurrentDeviceList();
    controller->deviceSelectionChanged();
    ASSERT_EQ(controller->state().fileSystems, (QStringList{"FAT32", "exFAT", "UDF"}));

    // Return cancels: critical, OK first, Return on Cancel.
    controller->setFileSystemSelection(2);  // UDF
    controller->setFormatRow(1);
    port.alertAnswers = {apptest::kPressReturn};
    controller->button_Format_Click();
    ASSERT_EQ(port.shown.size(), 1u);
    const UiAlert& confirm = port.shown[0].alert;
    EXPECT_EQ(confirm.style, AlertStyle::Critical);
    EXPECT_TRUE(confirm.returnCancels);
    EXPECT_EQ(confirm.buttons, (QStringList{loc("TITLE_OK"), loc("TITLE_CANCEL")}));
    EXPECT_EQ(returnButtonIndex(confirm), 1);
    QString select = loc("MESSAGE_SELECT_MEDIA_QUICK");
    select.replace(QStringLiteral("%@"), QStringLiteral("UDF"));
    // The question, then the card it erases: its name, model and serial, and where it sits.
    const QString question = select + QLatin1Char('\n') + loc("MESSAGE_QUESTION_FORMAT") + QStringLiteral("\n\n") +
                             loc("MESSAGE_FORMAT_TARGET_ERASED") + QLatin1Char('\n');
    EXPECT_TRUE(confirm.messageText.startsWith(question)) << confirm.messageText.toStdString();
    EXPECT_EQ(confirm.messageText.mid(question.size()),
              loc("MESSAGE_FORMAT_TARGET_CARD")
                  .arg(QStringLiteral("\u201ca\u201d"), card->modelName(), QStringLiteral("A"),
                       loc("MESSAGE_FORMAT_TARGET_UNKNOWN_READER")));
    EXPECT_EQ(confirm.informativeText, loc("MESSAGE_CAUTION_USE"));
    EXPECT_TRUE(windows.formats.empty());
    EXPECT_EQ(checked, QStringList{QStringLiteral("UDF")});

    // The (title, row) choices as handed to the panel.
    const struct {
        int fs;
        int row;
        int type;
        bool quick;
    } cases[] = {{2, 1, 2, true}, {0, 0, 0, false}, {1, 0, 1, false}, {1, 1, 1, true}};
    for (const auto& c : cases) {
        controller->setFileSystemSelection(c.fs);
        controller->setFormatRow(c.row);
        port.alertAnswers = {1000};
        windows.formats.clear();
        controller->button_Format_Click();
        ASSERT_EQ(windows.formats.size(), 1u);
        EXPECT_EQ(windows.formats[0].serial, QStringLiteral("A"));
        EXPECT_EQ(windows.formats[0].fileSystem, c.type);
        EXPECT_EQ(windows.formats[0].quick, c.quick);
    }
    // The UDF driver check refusing: no confirmation, no format.
    checkAnswer = false;
    const auto shownBefore = port.shown.size();
    windows.formats.clear();
    controller->setFileSystemSelection(2);
    controller->button_Format_Click();
    EXPECT_EQ(port.shown.size(), shownBefore);
    EXPECT_TRUE(windows.formats.empty());
}

TEST_F(CardTabControllerTest, BackupStoresOnlyAfterSuccess) {
    QTemporaryDir dest;
    registerCard("A", "a");
    auto card = addCard("A", "Kiv-1");
    card->setMount(QStringLiteral("/media/card"));
    controller->UpdateCurrentDeviceList();
    controller->deviceSelectionChanged();
    controller->setReference(0, dest.path() + QStringLiteral("/./x/../"));
    controller->setDirectoryUse(0, true);
    controller->setReference(2, QStringLiteral("~/elsewhere"));
    controller->setComparison(true);

    // Failed: the request went out, nothing stored.
    windows.backupAnswer = false;
    controller->button_BackUp_Click();
    ASSERT_EQ(windows.backups.size(), 1u);
    const auto& r = windows.backups[0];
    EXPECT_EQ(r.sourceDirectory, QStringLiteral("/media/card"));
    EXPECT_EQ(r.destinations, (QStringList{QDir::cleanPath(dest.path()), QString(), QDir::homePath() + "/elsewhere"}));
    EXPECT_EQ(r.enabled, (QList<bool>{true, false, false}));
    EXPECT_TRUE(r.verify);
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    EXPECT_TRUE(r.folderName.startsWith(today + QLatin1Char('_'))) << r.folderName.toStdString();
    EXPECT_FALSE(recordOf("A")->date("LatestBackupDate"));
    EXPECT_FALSE(recordOf("A")->text("BakuUpDirectory1"));

    // Succeeded: date, destinations and the day's number stored; the next backup numbers on.
    windows.backupAnswer = true;
    controller->button_BackUp_Click();
    ASSERT_EQ(windows.backups.size(), 2u);
    const auto record = recordOf("A");
    EXPECT_TRUE(record->date("LatestBackupDate"));
    EXPECT_EQ(record->text("BakuUpDirectory1"), QDir::cleanPath(dest.path()).toStdString());
    EXPECT_EQ(record->integer("BakuUpDirectoryUse1"), 1);
    EXPECT_EQ(record->integer("BakuUpDirectoryUse3"), 0);
    auto rows = CoreDataManager::getInstance(Maintenance::kEntity).select<Maintenance>();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const auto number = rows->front()->BackUpNumber();
    ASSERT_TRUE(number);
    EXPECT_EQ(windows.backups[1].folderName, today + QStringLiteral("_%1").arg(*number, 4, 10, QLatin1Char('0')));
    controller->button_BackUp_Click();
    EXPECT_EQ(windows.backups[2].folderName, today + QStringLiteral("_%1").arg(*number + 1, 4, 10, QLatin1Char('0')));

    // No card selected: nothing.
    source->list.clear();
    controller->deviceSelectionChanged();
    controller->button_BackUp_Click();
    EXPECT_EQ(windows.backups.size(), 3u);
}

TEST_F(CardTabControllerTest, FolderChooserFillsTheSendersField) {
    port.paths = {QStringLiteral("/chosen"), QString()};
    controller->button_Reference_Click(1);
    EXPECT_EQ(controller->state().references[1], QStringLiteral("/chosen"));
    EXPECT_EQ(port.shown[0].title, loc("Backup location"));
    EXPECT_EQ(port.shown[0].detail, loc("OK"));
    controller->button_Reference_Click(1);  // cancelled: unchanged
    EXPECT_EQ(controller->state().references[1], QStringLiteral("/chosen"));
    controller->button_Reference_Click(3);  // no such field: no chooser
    EXPECT_EQ(port.shown.size(), 2u);
}

TEST_F(CardTabControllerTest, MenusAndReaderPromptsHandOverTheReaders) {
    source->readerList = {std::make_shared<FakeReader>("R1"), std::make_shared<FakeReader>("R2")};
    controller->firmwareUpdateMenuClick(ReaderKind::KR43);
    ASSERT_EQ(windows.firmware.size(), 1u);
    EXPECT_EQ(windows.firmware[0].first, ReaderKind::KR43);
    EXPECT_EQ(windows.firmware[0].second, (QStringList{"R1", "R2"}));

    // A connect prompt for an old reader only; OK hands that reader alone.
    source->oldFirmware = {QStringLiteral("R2")};
    controller->readerConnectedWithSerial(ReaderKind::KR41, "R1");
    EXPECT_TRUE(port.shown.empty());
    port.alertAnswers = {1000};
    controller->readerConnectedWithSerial(ReaderKind::KR42, "R2");
    ASSERT_EQ(port.shown.size(), 1u);
    EXPECT_EQ(port.shown[0].alert.messageText, loc("MESSAGE_QUESTION_UPDATE_NEED_MOLA_KR42"));
    ASSERT_EQ(windows.firmware.size(), 2u);
    EXPECT_EQ(windows.firmware[1].second, QStringList{"R2"});
    port.alertAnswers = {1001};
    controller->readerConnected(ReaderKind::KW500);
    EXPECT_EQ(port.shown.back().alert.messageText, loc("MESSAGE_QUESTION_UPDATE_NEED_MOLA_KW500"));
    EXPECT_EQ(windows.firmware.size(), 2u);

    // The rewriting-life setting refreshes on 1 only; the multi-format always.
    registerCard("A", "a");
    auto card = addCard("A", "Kiv-1");
    controller->UpdateCurrentDeviceList();
    windows.rewritingAnswer = 0;
    controller->rewritingLifeSetting();
    EXPECT_EQ(card->refreshes, 0);
    windows.rewritingAnswer = 1;
    controller->rewritingLifeSetting();
    EXPECT_EQ(card->refreshes, 1);
    controller->multiFormatMenuClick();
    EXPECT_EQ(windows.multiFormats, 1);
    EXPECT_EQ(card->refreshes, 2);
}

TEST_F(CardTabControllerTest, VolumeReadLaterFillsTheCurrentCardOnly) {
    registerCard("A", "a");
    registerCard("B", "b");
    auto a = addCard("A", "Kiv-1", "");  // announced before its volume is known
    auto b = addCard("B", "Kiv-1", "");
    controller->UpdateCurrentDeviceList();
    controller->deviceSelectionChanged();
    EXPECT_EQ(controller->state().fileSystem, QStringLiteral("Unknown"));
    b->setFileSystem(QStringLiteral("exfat"));
    controller->kivVolumeNotification("B");  // not the current card: nothing read
    EXPECT_EQ(a->refreshes, 1);
    a->setFileSystem(QStringLiteral("exfat"));
    controller->kivVolumeNotification("A");
    EXPECT_EQ(a->refreshes, 2);
    EXPECT_EQ(controller->state().fileSystem, QStringLiteral("exFAT"));
    EXPECT_EQ(controller->state().recModes.size(), 5);
}

// A read that ends while a modal loop runs (an alert of the other tab, a dialog) is shown after
// that loop has closed, and the notifications held behind it run then too: none of them opens
// its own alert inside someone else's modal loop.
TEST_F(CardTabControllerTest, ReadEndingDuringAModalLoopWaitsForItToClose) {
    registerCard("A", "a");
    addCard("A", "Kiv-1");
    controller->UpdateCurrentDeviceList();
    std::function<void()> pendingDone;
    controller->setWorkRunner([&](std::function<void()> work, std::function<void()> done) {
        work();
        pendingDone = std::move(done);
    });
    controller->selectDrive(0);
    ASSERT_TRUE(pendingDone);
    addCard("U", "Kiv-1");  // unknown: its insertion asks whether to register it
    controller->kivInsertNotification("U");
    port.alertAnswers = {1001};
    {
        ModalScope otherTabsAlert(dispatcher);
        pendingDone();  // the worker's end comes through the modal loop's events
        apptest::drainEvents();
        EXPECT_TRUE(controller->isReading()) << "the read's end is shown after the loop";
        EXPECT_EQ(controller->state().series, QString());
        EXPECT_EQ(alertsShown(), 0) << "the held insertion asked inside another modal loop";
    }
    pendingDone = nullptr;
    apptest::drainEvents();
    EXPECT_EQ(alertsShown(), 1);  // the insertion's question, after the loop (declined)
    ASSERT_TRUE(pendingDone) << "the insertion's selection reads the card again";
    pendingDone();
    EXPECT_FALSE(controller->isReading());
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("A"));
    EXPECT_EQ(controller->state().series, QStringLiteral("Kiv-1"));
}

TEST_F(CardTabControllerTest, RemovalSelectsTheFirstRemainingCard) {
    registerCard("A", "a");
    registerCard("B", "b");
    addCard("A", "Kiv-1");
    addCard("B", "Kiv-1");
    controller->UpdateCurrentDeviceList();
    controller->selectDrive(1);
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("B"));
    QStringList rows;
    QObject::connect(controller.get(), &CardTabController::librarySelectionRequested,
                     [&](const QString& s) { rows << s; });
    source->list.erase(source->list.begin());
    controller->kivRemovedNotification();
    EXPECT_EQ(controller->state().currentSerial, QStringLiteral("B"));
    EXPECT_EQ(tags(), QList<int>{0});
    EXPECT_EQ(rows, QStringList{QStringLiteral("B")});
    source->list.clear();
    controller->kivRemovedNotification();
    EXPECT_FALSE(controller->isDeviceSelected());
    EXPECT_EQ(rows.last(), QString());
}

} // namespace

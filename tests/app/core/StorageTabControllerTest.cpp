// The storage tab's controller over a simulated lab of storage drives, the device watcher that
// finds them, a store in a temporary folder and the scripted port: the connect handler (known,
// asked, declined, aborted; records matched by exact serial membership), the SMART counter
// warnings against the stored baseline, the disk-record adapter, and the format command's
// refusals, confirmation and request.
#include "model/support/StorageLabSupport.h"
#include "model/support/WatcherSettle.h"

#include "app/core/StorageDiskRecord.h"
#include "app/core/StorageTabController.h"
#include "app/support/AppTestSupport.h"
#include "app/support/NoWindows.h"

#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"
#include "model/storage/StorageDevice.h"
#include "model/utility/Func_Class.h"
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"

#include <QSettings>

#include <deque>

#include <gtest/gtest.h>

namespace {

// The text the shipped table gives key (the key itself when it has none).
QString L(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

using storagetest::LabDiskJson;
using storagetest::LabDriveJson;

// A disk's ATA answers: healthy, with the two counters that have warning texts.
std::string ataWithCounters(unsigned raw191, unsigned raw192) {
    return R"({ "attributes": [ { "id": 5, "value": 100, "worst": 100, "raw": 0 },
                                { "id": 191, "value": 100, "worst": 100, "raw": )" +
           std::to_string(raw191) + R"( }, { "id": 192, "value": 100, "worst": 100, "raw": )" +
           std::to_string(raw192) + R"( } ], "thresholds": [ { "id": 5, "threshold": 10 } ] })";
}

LabDriveJson drive(const std::string& id, const std::string& product = "QTR-H1", std::vector<std::string> volumes = {},
                   unsigned raw191 = 7, unsigned raw192 = 3) {
    return {.id = id,
            .product = product,
            .serials = {id},
            .disks = {LabDiskJson{.ata = ataWithCounters(raw191, raw192), .volumes = std::move(volumes)}}};
}

// The windows of later work as tests script them: the record editor answers as told (and, for a
// stored answer, registers the drive as the editor would); formats are recorded.
class ScriptedWindows final : public apptest::NoWindows {
public:
    explicit ScriptedWindows(CoreDataManager& store) : m_store(store) {}
    int runStorageRecordEditor(const QString& serial) override {
        editorRuns.append(serial);
        const int answer = editorAnswer;
        if (answer == kDialogStored && watcher)
            for (const auto& d : watcher->getDeviceList_Storage())
                if (d->getDiskAtSerial(serial)) registerDrive(m_store, *d, QStringLiteral("New drive"));
        return answer;
    }
    bool runStorageFormat(const StorageFormatRequest& request) override {
        formats.push_back(request);
        return true;
    }

    static void registerDrive(CoreDataManager& store, const StorageDevice& device, const QString& name) {
        auto record = store.newRecord<StorageInformation>();
        record->setText("mediaName", name.toStdString());
        for (const auto& disk : device.disks())
            record->setDiskData(storageDiskData(*disk, StorageTabController::driveSmartValue(device.disks())));
        record->setDate("registeredDate", StoreClock::now());
        ASSERT_FALSE(store.save());
    }

    DeviceWatcher* watcher = nullptr;
    int editorAnswer = kDialogNotStored;
    QStringList editorRuns;
    std::vector<StorageFormatRequest> formats;

private:
    CoreDataManager& m_store;
};

// A lab of drives watched by the program's watcher, a store, and the controller with an inline
// reader (the reads run at once on the test's thread).
class StorageTabFixture {
public:
    // reader: the controller's; none runs each read at once.
    explicit StorageTabFixture(const std::vector<LabDriveJson>& drives, StorageTabController::Reader reader = nullptr)
        : lab(drives), container(std::filesystem::path(storeDir.path())),
          store(container.getInstance(StorageInformation::kEntity)), windows(store),
          settings(QString::fromStdString(storeDir.file("settings.ini")), QSettings::IniFormat),
          context{ui, dispatcher, center, [this] { return watcher.get(); }, settings, windows} {
        apptest::ensureApplication();
        DeviceClasses classes = DeviceClasses::standard();
        auto make = classes.createStorageDisk;
        classes.createStorageDisk = [this, make](const platform::DeviceEntry& media) -> std::shared_ptr<StorageDisk> {
            return refused && media == refused ? nullptr : make(media);
        };
        watcher = std::make_unique<DeviceWatcher>(lab.tree(), queue, std::move(classes), center);
        windows.watcher = watcher.get();
        if (!reader)
            reader = [](std::function<void()> work, std::function<void()> done) {
                work();
                done();
            };
        controller = std::make_unique<StorageTabController>(context, store, std::move(reader));
    }
    ~StorageTabFixture() {
        controller.reset();
        watcher.reset();
    }

    // Starts the storage watch and lists what the lab holds.
    void watch() {
        EXPECT_TRUE(watcher->startStorageWatcher());
        watchertest::settle(queue, watcher.get());
    }
    std::shared_ptr<StorageDevice> device(std::size_t i = 0) const {
        const auto& list = watcher->getDeviceList_Storage();
        return i < list.size() ? list[i] : nullptr;
    }
    QString serial(std::size_t i = 0) const { return device(i)->serialNumberArray().front(); }
    std::shared_ptr<StorageInformation> record(const QString& serial) {
        auto rows = store.selectStorageInformationBySerialNumbers({serial.toStdString()});
        return rows && !rows->empty() ? rows->front() : nullptr;
    }
    QStringList alertTexts() const {
        QStringList out;
        for (const auto& s : ui.shown) out.append(s.kind == apptest::FakeUiPort::Kind::ErrorPanel ? s.code : s.alert.messageText);
        return out;
    }

    apptest::ShippedResources resources;
    storagetest::StorageLab lab;
    platformtest::TempDir storeDir;
    StoreContainer container;
    CoreDataManager& store;
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort ui{&dispatcher};
    NotificationCenter center;
    platform::QueueDispatcher queue;
    ScriptedWindows windows;
    QSettings settings;
    AppContext context;
    platform::DeviceEntry refused;  // a medium whose disk is not made (as if it did not answer)
    std::unique_ptr<DeviceWatcher> watcher;
    std::unique_ptr<StorageTabController> controller;
};

TEST(StorageTabControllerTest, DiskRecordAdapterCarriesTheDiskIntoTheRecord) {
    StorageTabFixture f({drive("A1")});
    f.watch();
    const auto device = f.device();
    ASSERT_TRUE(device);
    const auto& disk = *device->disks().front();
    const StorageDiskData data = storageDiskData(disk, 5);
    EXPECT_EQ(data.modelName, "QTR-H1 2TB");
    EXPECT_EQ(data.seriesName, disk.seriesName().toStdString());
    EXPECT_EQ(data.raidMode, "-");
    EXPECT_EQ(data.serialNumber, disk.serialNumber().toStdString());
    EXPECT_FALSE(data.serialNumber2);
    EXPECT_EQ(data.rewritingLifeText, "Warning");
    EXPECT_EQ(storageDiskData(disk, -1).rewritingLifeText, "-");
    // The counters with warning texts, as the record stores and gives them back.
    const SmartRawValues expected{{{191}, {7, 0, 0, 0, 0, 0}}, {{192}, {3, 0, 0, 0, 0, 0}}};
    EXPECT_EQ(data.smartRawValues, expected);
    auto record = f.store.newRecord<StorageInformation>();
    record->setDiskData(data);
    record->setEncodedSmartRawValues(data);
    EXPECT_EQ(record->serials(), std::vector<std::string>{data.serialNumber});
    EXPECT_EQ(record->decodeSmartRawValuesAtSerial(data.serialNumber), expected);
    EXPECT_EQ(record->text("newRewritingLife"), "Warning");
}

TEST(StorageTabControllerTest, KnownDriveTakesTheDiskDataWithoutAQuestion) {
    StorageTabFixture f({drive("A1")});
    f.watch();
    const QString serial = f.serial();
    auto record = f.store.newRecord<StorageInformation>();
    record->setText("mediaName", "Studio");
    record->setText("serialNumber", serial.toStdString());
    record->setText("modelName", "old");
    ASSERT_FALSE(f.store.save());

    f.controller->addStorageDiskNotification(serial);
    EXPECT_TRUE(f.ui.shown.empty()) << f.alertTexts().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(f.windows.editorRuns.isEmpty());
    const auto stored = f.record(serial);
    EXPECT_EQ(stored->text("modelName"), "QTR-H1 2TB");
    EXPECT_EQ(stored->text("newRewritingLife"), "Good");
    EXPECT_TRUE(stored->date("latestMediaInfo"));
    EXPECT_EQ(stored->serials(), std::vector<std::string>{serial.toStdString()});

    const StorageTabState& s = f.controller->state();
    EXPECT_EQ(s.driveTitles, QStringList{QStringLiteral("Studio")});
    EXPECT_EQ(s.selectedDrive, 0);
    EXPECT_TRUE(f.controller->isDeviceSelected_Storage());
    EXPECT_EQ(s.modelName, QStringLiteral("QTR-H1 2TB"));
    EXPECT_EQ(s.imageName, QStringLiteral("icon_qtr"));
    EXPECT_EQ(s.raidMode, QStringLiteral("-"));
    EXPECT_EQ(s.fileSystem, QStringLiteral("-"));  // no volume
    EXPECT_EQ(s.health, storageHealthGroup(0));
    EXPECT_EQ(s.targetTitles, QStringList{QStringLiteral("Studio")});
    EXPECT_EQ(s.fileSystemTitles, storageFileSystemTitles(false));
}

// A known drive unplugged while its health is read: its record is left as it was and nothing is
// told about it.
TEST(StorageTabControllerTest, KnownDriveGoneDuringItsHealthReadIsNotRecorded) {
    std::vector<std::pair<std::function<void()>, std::function<void()>>> reads;
    StorageTabFixture f({drive("A1")}, [&reads](std::function<void()> work, std::function<void()> done) {
        reads.emplace_back(std::move(work), std::move(done));
    });
    f.watch();
    const QString serial = f.serial();
    auto record = f.store.newRecord<StorageInformation>();
    record->setText("mediaName", "Studio");
    record->setText("serialNumber", serial.toStdString());
    record->setText("modelName", "old");
    ASSERT_FALSE(f.store.save());

    f.controller->addStorageDiskNotification(serial);
    ASSERT_EQ(reads.size(), 1U) << "the connect reads the drive's health on a worker";
    ASSERT_TRUE(f.watcher->removeDeviceAtSerial_Storage(serial));
    const auto [work, done] = reads.front();
    work();
    done();
    EXPECT_EQ(f.record(serial)->text("modelName"), "old");
    EXPECT_TRUE(f.ui.shown.empty()) << f.alertTexts().join(QLatin1Char(',')).toStdString();
}

TEST(StorageTabControllerTest, UnknownDriveIsAskedAbout) {
    const struct {
        const char* name;
        int answer;        // the question
        int editor;        // the editor's result (when it runs)
        bool editorRuns;
        bool listed;       // still in the watcher's list afterwards
        bool registered;
    } cases[] = {
        {"registered", kAlertFirstButtonReturn, kDialogStored, true, true, true},
        {"editor cancelled", kAlertFirstButtonReturn, kDialogNotStored, true, false, false},
        {"editor aborted", kAlertFirstButtonReturn, kDialogAborted, true, true, false},
        {"declined", kAlertSecondButtonReturn, kDialogStored, false, false, false},
        {"Return", apptest::kPressReturn, kDialogStored, true, true, true},  // Return accepts the question
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StorageTabFixture f({drive("B7")});
        f.watch();
        const QString serial = f.serial();
        f.ui.alertAnswers = {c.answer};
        f.windows.editorAnswer = c.editor;
        f.controller->addStorageDiskNotification(serial);
        ASSERT_GE(f.ui.shown.size(), 1U);
        EXPECT_EQ(f.ui.shown[0].alert.messageText, L("MESSAGE_QUESTION_ENTRY_NEW_STORAGE"));
        // The question names the drive it asks about: its model and serial.
        EXPECT_TRUE(f.ui.shown[0].alert.informativeText.startsWith(L("MESSAGE_QUESTION_ENTRY_NEW_STORAGE_WHICH").section(QLatin1Char('%'), 0, 0)));
        EXPECT_TRUE(f.ui.shown[0].alert.informativeText.endsWith(QStringLiteral("serial number ") + serial))
            << f.ui.shown[0].alert.informativeText.toStdString();
        EXPECT_FALSE(f.ui.shown[0].alert.informativeText.contains(QStringLiteral(": -,")));  // a model is named
        EXPECT_EQ(f.ui.shown[0].alert.style, AlertStyle::Informational);
        EXPECT_EQ(f.windows.editorRuns, c.editorRuns ? QStringList{serial} : QStringList{});
        EXPECT_EQ(f.watcher->getDeviceList_Storage().size(), c.listed ? 1U : 0U);
        EXPECT_EQ(f.record(serial) != nullptr, c.registered);
        EXPECT_EQ(f.controller->state().driveTitles,
                  c.registered ? QStringList{QStringLiteral("New drive")} : QStringList{});
        EXPECT_EQ(f.controller->isDeviceSelected_Storage(), c.registered);
    }
}

TEST(StorageTabControllerTest, RecordsMatchByExactSerialMembershipOnly) {
    StorageTabFixture f({drive("C12")});
    f.watch();
    const QString serial = f.serial();
    // Another drive's record whose serial list holds this serial as part of a longer serial.
    auto foreign = f.store.newRecord<StorageInformation>();
    foreign->setText("mediaName", "Other");
    foreign->setText("serialNumber", (serial + QStringLiteral("34|X_9")).toStdString());
    foreign->setText("modelName", "foreign");
    ASSERT_FALSE(f.store.save());

    f.ui.alertAnswers = {kAlertSecondButtonReturn};
    f.controller->addStorageDiskNotification(serial);
    // Not taken as the other drive: asked about, and the other record untouched.
    EXPECT_EQ(f.alertTexts(), QStringList{L("MESSAGE_QUESTION_ENTRY_NEW_STORAGE")});
    const auto rows = f.store.select<StorageInformation>();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ(rows->front()->text("modelName"), "foreign");
    EXPECT_EQ(rows->front()->text("serialNumber"), (serial + QStringLiteral("34|X_9")).toStdString());
    EXPECT_TRUE(f.controller->state().driveTitles.isEmpty());
}

TEST(StorageTabControllerTest, GrownSmartCounterIsWarnedOnceThenStoredAsBaseline) {
    const struct {
        const char* product;
        QStringList firstLook;  // the keys shown on the first look
    } cases[] = {
        {"QTR-H1", {QStringLiteral("ST1-44")}},
        {"QTR-S512", {}},  // the solid-state models show no counter warnings
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        StorageTabFixture f({drive("D1", c.product, {}, 7, 3)});
        f.watch();
        const QString serial = f.serial();
        ScriptedWindows::registerDrive(f.store, *f.device(), QStringLiteral("Warned"));
        // The baseline of an earlier look: 191 was 5 (now 7), 192 was 3 (unchanged).
        f.record(serial)->setEncodedSmartRawValues(
            SmartRawValues{{{191}, {5, 0, 0, 0, 0, 0}}, {{192}, {3, 0, 0, 0, 0, 0}}}, serial.toStdString());
        ASSERT_FALSE(f.store.save());
        f.controller->UpdateCurrentDeviceList_Storage();

        f.controller->resetDeviceSelection_Storage(true, false, true);
        EXPECT_EQ(f.controller->state().smartWarningKeys, c.firstLook);
        // The counters seen are the new baseline, whatever was shown.
        const auto baseline = f.record(serial)->decodeSmartRawValuesAtSerial(serial.toStdString());
        ASSERT_TRUE(baseline);
        EXPECT_EQ(*baseline, storeSmartRawValues(f.device()->disks().front()->smartRawValues()));
        if (!c.firstLook.isEmpty()) {
            EXPECT_EQ(smartRawCounter(baseline->at(StoreBytes{191})), 7U);
        }

        f.controller->deviceSelectionChanged_Storage(0);  // with a refresh, as a user's choice
        EXPECT_TRUE(f.controller->state().smartWarningKeys.isEmpty());
        EXPECT_TRUE(f.ui.shown.empty());
    }
}

TEST(StorageTabControllerTest, FormatRefusalsConfirmationAndRequest) {
    StorageTabFixture f({drive("E1", "QTR-H1", {"CLIPS"})});
    f.watch();
    ScriptedWindows::registerDrive(f.store, *f.device(), QStringLiteral("Field"));
    f.controller->UpdateCurrentDeviceList_Storage();
    f.controller->resetDeviceSelection_Storage(true, false, true);
    StorageTabController& c = *f.controller;
    ASSERT_EQ(c.state().targetTitles, (QStringList{QStringLiteral("Field"), QStringLiteral("   CLIPS")}));
    EXPECT_EQ(c.state().fileSystem, QStringLiteral("Unknown"));  // a partition without a file system

    // Choosing the volume puts its name in the label field; the disk empties it.
    c.formatDeviceSelectionChanged_Storage(1);
    EXPECT_EQ(c.state().volumeLabel, QStringLiteral("CLIPS"));
    c.formatDeviceSelectionChanged_Storage(0);
    EXPECT_EQ(c.state().volumeLabel, QString());

    struct Row {
        const char* name;
        int target;
        int fileSystem;
        QString label;
        bool unknownVolume;
        std::vector<int> answers;
        QStringList shown;
        bool formats;
    };
    const QString confirmation = L("MESSAGE_SELECT_DISK_QUICK").replace(QStringLiteral("%@"), QStringLiteral("exFAT")) +
                                 QLatin1Char('\n') + L("MESSAGE_QUESTION_FORMAT_DISK");
    const Row rows[] = {
        {"no file system chosen", 0, -1, {}, false, {}, {}, false},
        {"partitions unaccounted for", 0, 2, {}, true, {kAlertFirstButtonReturn}, {QStringLiteral("6006")}, false},
        {"exFAT on a volume", 1, 2, QStringLiteral("toolongforfat"), false, {kAlertFirstButtonReturn},
         {QStringLiteral("6080")}, false},
        {"label too long", 0, 0, QStringLiteral("ABCDEFGHIJKL"), false, {kAlertFirstButtonReturn},
         {L("ERROR_EX_6002")}, false},
        {"label character", 0, 2, QStringLiteral("A.B"), false, {kAlertFirstButtonReturn},
         {L("ERROR_EX_6001")}, false},
        {"Return cancels", 0, 2, QStringLiteral("  CLIPS\t"), false, {apptest::kPressReturn}, {confirmation}, false},
        {"confirmed", 0, 2, QStringLiteral("  CLIPS\t"), false, {kAlertFirstButtonReturn}, {confirmation}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        f.ui.shown.clear();
        f.windows.formats.clear();
        f.device()->disks().front()->setHasUnkownVolume(r.unknownVolume);
        c.formatDeviceSelectionChanged_Storage(r.target);
        c.fileSystemSelectionChanged_Storage(r.fileSystem);
        c.volumeLabelEdited(r.label);
        f.ui.alertAnswers.assign(r.answers.begin(), r.answers.end());
        c.button_Format_Click_Storage();
        EXPECT_EQ(f.alertTexts(), r.shown);
        ASSERT_EQ(f.windows.formats.size(), r.formats ? 1U : 0U);
        if (!r.shown.isEmpty() && r.shown.front() == confirmation) {
            EXPECT_TRUE(f.ui.shown.front().alert.returnCancels);
            EXPECT_EQ(f.ui.shown.front().alert.style, AlertStyle::Critical);
            // The drive's own question and warning: never the card's, and the data's loss said.
            EXPECT_FALSE(f.ui.shown.front().alert.messageText.contains(QStringLiteral("card")));
            EXPECT_EQ(f.ui.shown.front().alert.informativeText, L("MESSAGE_CAUTION_ERASE_DISK"));
            EXPECT_TRUE(f.ui.shown.front().alert.informativeText.contains(QStringLiteral("erased")));
        }
        if (r.formats) {
            const auto& request = f.windows.formats.front();
            EXPECT_TRUE(request.wholeDisk);
            EXPECT_EQ(request.formatType, 2);
            EXPECT_EQ(request.fileSystem, QStringLiteral("exFAT"));
            EXPECT_FALSE(request.spinner);
            EXPECT_TRUE(request.quick);
            EXPECT_EQ(request.volumeLabel, QStringLiteral("CLIPS"));  // trimmed first
            EXPECT_EQ(request.disk, f.device()->disks().front());
            EXPECT_EQ(request.disk->volumeLabel(), QStringLiteral("CLIPS"));
            EXPECT_FALSE(request.volume);
            // The tab was read again afterwards.
            EXPECT_TRUE(c.isDeviceSelected_Storage());
            EXPECT_EQ(c.state().selectedTarget, 0);
        }
    }
}

// A read that has not come back holds the tab's notification handlers, which then run in
// order; a selection overtaken by another while its read ran is not shown.
TEST(StorageTabControllerTest, ReadsHoldNotificationsAndStaleSelectionsAreDropped) {
    std::deque<std::pair<std::function<void()>, std::function<void()>>> reads;
    StorageTabFixture f({drive("F1"), drive("F2")}, [&](std::function<void()> work, std::function<void()> done) {
        reads.emplace_back(std::move(work), std::move(done));
    });
    f.watch();
    ScriptedWindows::registerDrive(f.store, *f.device(0), QStringLiteral("First"));
    ScriptedWindows::registerDrive(f.store, *f.device(1), QStringLiteral("Second"));
    StorageTabController& c = *f.controller;
    c.UpdateCurrentDeviceList_Storage();
    ASSERT_EQ(c.state().driveTitles, (QStringList{QStringLiteral("First"), QStringLiteral("Second")}));
    const auto finish = [&] {
        auto [work, done] = std::move(reads.front());
        reads.pop_front();
        work();
        done();
    };

    c.deviceSelectionChanged_Storage(0);
    EXPECT_TRUE(c.state().reading);
    EXPECT_TRUE(c.isReading());
    EXPECT_TRUE(c.state().modelName.isEmpty());  // nothing shown until the read is back
    c.deviceSelectionChanged_Storage(1);         // the user chose again meanwhile
    ASSERT_EQ(reads.size(), 1U);                 // it waits: one read at a time
    // A drive leaves while the reads run: its handler waits for them.
    f.lab.lab->disconnectDevice("F1");
    watchertest::settle(f.queue, f.watcher.get());
    ASSERT_EQ(f.watcher->getDeviceList_Storage().size(), 1U);
    c.removeStorageDiskNotification();
    EXPECT_EQ(c.state().driveTitles.size(), 2);  // held

    finish();  // the first selection's read: overtaken, nothing shown
    EXPECT_TRUE(c.state().reading);
    EXPECT_EQ(c.state().driveTitles.size(), 2);
    finish();  // the second's: shown, then the held removal runs (and reads again)
    EXPECT_EQ(c.state().driveTitles, QStringList{QStringLiteral("Second")});
    ASSERT_EQ(reads.size(), 1U);
    finish();
    EXPECT_FALSE(c.isReading());
    EXPECT_FALSE(c.state().reading);
    EXPECT_EQ(c.state().targetTitles, QStringList{QStringLiteral("Second")});
    EXPECT_EQ(c.state().modelName, QStringLiteral("QTR-H1 2TB"));
    EXPECT_EQ(c.currentDevice_Storage(), f.device(0));

    // A read that comes back while a modal loop runs is shown once it has closed.
    c.deviceSelectionChanged_Storage(0);
    {
        ModalScope scope(f.dispatcher);
        finish();
        EXPECT_TRUE(c.state().reading);
    }
    apptest::drainEvents();
    EXPECT_FALSE(c.state().reading);
    EXPECT_EQ(c.state().modelName, QStringLiteral("QTR-H1 2TB"));
}

// Whoever asks for the drive to be read again while a read runs (the pop-up, the library's Edit
// and Remove, the feature dialog), no second worker starts: the requests wait and make one read
// once the first has ended, showing the last selection with its library row.
TEST(StorageTabControllerTest, OneReadAtATimeAndWaitingRequestsMakeOne) {
    std::deque<std::pair<std::function<void()>, std::function<void()>>> reads;
    int running = 0, most = 0;
    StorageTabFixture f({drive("F1"), drive("F2")}, [&](std::function<void()> work, std::function<void()> done) {
        most = std::max(most, ++running);
        reads.emplace_back(std::move(work), std::move(done));
    });
    f.watch();
    ScriptedWindows::registerDrive(f.store, *f.device(0), QStringLiteral("First"));
    ScriptedWindows::registerDrive(f.store, *f.device(1), QStringLiteral("Second"));
    StorageTabController& c = *f.controller;
    QList<QStringList> rows;
    c.selectLibraryRow = [&](const QStringList& serials) { rows.append(serials); };
    c.UpdateCurrentDeviceList_Storage();
    const auto finish = [&] {
        auto [work, done] = std::move(reads.front());
        reads.pop_front();
        work();
        --running;
        done();
    };

    c.deviceSelectionChanged_Storage(0);
    c.libraryRecordEdited();                      // Edit in the library
    c.resetDeviceSelection_Storage(false, true, false);
    c.deviceSelectionChanged_Storage(1);          // the pop-up again
    c.resetDeviceSelection_Storage(false, true, true);
    EXPECT_EQ(reads.size(), 1U);
    EXPECT_TRUE(c.state().reading);
    finish();  // stale: the waiting requests make one read now
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_TRUE(rows.isEmpty());
    finish();
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(c.state().reading);
    EXPECT_EQ(c.state().targetTitles, QStringList{QStringLiteral("Second")});
    EXPECT_EQ(c.currentDevice_Storage(), f.device(1));
    EXPECT_EQ(rows, QList<QStringList>{f.device(1)->serialNumberArray()});
}

// An entry as a spec that attaches an equal one, with the entries below it.
platform::EntrySpec specOf(const platform::DeviceTree& tree, const platform::DeviceEntry& e) {
    std::string name;
    tree.name(e, name);
    platform::EntrySpec spec{.name = name, .location = tree.location(e), .classChain = tree.classChain(e),
                             .properties = tree.properties(e), .children = {}};
    std::vector<platform::DeviceEntry> children;
    tree.children(e, children);
    for (const auto& child : children) spec.children.push_back(specOf(tree, child));
    return spec;
}

// The first disk of a two-disk JBOD drive is held back without a question; once its partner
// has joined it, the drive of two disks is asked about (and dropped when declined).
TEST(StorageTabControllerTest, JbodHalfIsHeldUntilItsPartnerComes) {
    const LabDriveJson jbod{.id = "jbod",
                            .product = "QTR-RA",
                            .serials = {"J1", "J2"},
                            .disks = {LabDiskJson{}, LabDiskJson{}},
                            .extra = R"("raid": { "mode": "JBOD" })"};
    StorageTabFixture f({jbod});
    const platform::DeviceEntry partner = f.lab.mediaOf("jbod", 1);
    ASSERT_TRUE(partner);
    f.refused = partner;
    f.watch();
    ASSERT_EQ(f.watcher->getDeviceList_Storage().size(), 1U);
    const auto half = f.device();
    ASSERT_EQ(half->disks().size(), 1U);
    ASSERT_EQ(half->raidMode(), QStringLiteral("JBOD"));

    f.controller->addStorageDiskNotification(half->disks().front()->serialNumber());
    EXPECT_TRUE(f.ui.shown.empty());
    EXPECT_TRUE(f.watcher->getDeviceList_Storage().empty());
    EXPECT_EQ(f.watcher->getNewOneDiskJBODList(), DeviceWatcher::StorageList{half});

    // The partner's medium goes and comes again, answering this time.
    const platform::DeviceEntry slot = f.lab.tree().parent(partner);
    const platform::EntrySpec again = specOf(f.lab.tree(), partner);
    f.refused = {};
    f.lab.tree().detach(partner);
    watchertest::settle(f.queue, f.watcher.get());
    f.lab.tree().attach(slot, again);
    watchertest::settle(f.queue, f.watcher.get());
    ASSERT_EQ(f.watcher->getDeviceList_Storage(), DeviceWatcher::StorageList{half});
    ASSERT_EQ(half->disks().size(), 2U);

    f.ui.alertAnswers = {kAlertSecondButtonReturn};
    f.controller->addStorageDiskNotification(half->disks().back()->serialNumber());
    EXPECT_EQ(f.alertTexts(), QStringList{L("MESSAGE_QUESTION_ENTRY_NEW_STORAGE")});
    EXPECT_TRUE(f.watcher->getDeviceList_Storage().empty());  // declined: dropped
    EXPECT_TRUE(f.controller->state().driveTitles.isEmpty());
}

}  // namespace

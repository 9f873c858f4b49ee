// Reader names: the 10-character cut on code points, the confirmation's checks and saves as a
// table (names typed x records stored x readers connected), quotes in names, readers without an
// identification, an unavailable store and a save that fails half-way.
#include "display/core/AdapterNameStore.h"
#include "display/core/DeviceWatcherReaderWriterDisplay.h"
#include "display/core/DisplayController.h"

#include "display/support/DisplayTestSupport.h"

#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace displaytest;

namespace {

// The limit counts code points, not QString's 16-bit units. Twelve smiles are 24 units and come
// out as ten smiles, 20 units, where a cut at ten units would leave five. In the row of nine
// letters, a smile and an X, a cut at ten units would keep the first half of the pair alone.
TEST(ReaderNameCut, KeepsTenCodePointsAndNeverSplitsAPair) {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // outside the basic plane: two units
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("ABCDEFGHIJKL"), QStringLiteral("ABCDEFGHIJ")},
        {QStringLiteral("ABCDEFGHIJ"), QStringLiteral("ABCDEFGHIJ")},
        {QStringLiteral("ABCDEFGHI") + smile + QStringLiteral("X"), QStringLiteral("ABCDEFGHI") + smile},
        {QStringLiteral("ABCDEFGHIJ") + smile, QStringLiteral("ABCDEFGHIJ")},
        {smile.repeated(12), smile.repeated(10)},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        const QString cut = cutReaderName(c.in);
        EXPECT_EQ(cut, c.out) << c.in.toStdString();
        // A string cut through a pair ends in its high surrogate. The empty row has no last
        // character, so isEmpty() must be asked before back().
        EXPECT_FALSE(!cut.isEmpty() && cut.back().isHighSurrogate()) << c.in.toStdString();
    }
}

using Stored = std::map<std::string, std::string>;  // identification -> name

class ConfirmTest : public ::testing::Test {
protected:
    // The body runs after every member is built, so watcher has already been given services when
    // these two pointers are set.
    ConfirmTest() {
        services.tree = &tree;
        services.names = &names;
    }

    // Goes through the container that names was built on, so a test looks at the store the
    // controller writes to.
    CoreDataManager& manager() { return container.getInstance(AdapterNameStore::kEntity, kReaderNamesStoreFile); }

    void store(const Stored& records) {
        for (const auto& [id, name] : records) {
            auto r = manager().newRecord(AdapterNameStore::kEntity);
            r->setText("identificationId", id);
            r->setText("adapterName", name);
        }
        ASSERT_FALSE(manager().save());
    }

    // Records with an identification, read with plain SQL from the file.
    Stored stored() {
        Stored out;
        sqlite3* db = nullptr;
        const std::string file = (dir.path() / kReaderNamesStoreFile).string();
        // A separate read-only connection shows what has reached the file, not what the manager
        // holds in memory. The check is an EXPECT because gtest's ASSERT macros return without a
        // value and so do not compile in a function that returns one.
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT ZIDENTIFICATIONID, ZADAPTERNAME FROM ZADAPTERINFORMATION", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* id = sqlite3_column_text(st, 0);
            const auto* name = sqlite3_column_text(st, 1);
            // A row without an identification is left out, and a null name becomes "<null>" so
            // that it differs from an empty one. If two rows had the same identification, the one
            // read last would win.
            if (id) out[reinterpret_cast<const char*>(id)] = name ? reinterpret_cast<const char*>(name) : "<null>";
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    void connect(const std::vector<std::string>& serials) {
        // Each reader gets a port of its own: three serials land at 0x14100000, 0x14200000 and
        // 0x14300000. usbReader writes the number into the locationID property and the entry's
        // location, so readers of one model differ even when the serial is empty and its property
        // is left out.
        std::uint32_t location = 0x14100000;
        for (const auto& s : serials) {
            tree.attach({}, usbReader("MOLA-KR43", s, location));
            location += 0x00100000;
        }
    }

    // Members are destroyed in reverse order, so the folder, declared first, is removed only after
    // the container that works in it is gone. The same order builds tree, dispatcher and services
    // before watcher, and watcher and names before controller.
    TempDir dir;
    StoreContainer container{dir.path(), StoreSchema::readerNames(), kReaderNamesStoreFile};
    AdapterNameStore names{&container};
    platform::DeviceTree tree;
    platform::QueueDispatcher dispatcher;
    DisplayServices services;
    DeviceWatcherReaderWriterDisplay watcher{tree, dispatcher, services};
    DisplayController controller{watcher, names};
    QStringList alerts;
};

// A stored name conflicts when its owner is not in the list: "Taken" belongs to KR43-Z, which is
// not connected, so KR43-A may not have it. In the swap both owners are listed and each gives up
// its old name, so the same "Taken" is saved. Names are compared after the cut: ABCDEFGHIJ1 and
// ABCDEFGHIJ2 both become ABCDEFGHIJ and conflict.
TEST_F(ConfirmTest, NamesRecordsAndConnectedReadersDecideConflictOrSave) {
    using C = DisplayController::Confirm;
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct {
        const char* what;
        std::vector<std::string> connected;  // USB serials; "" has no identification
        Stored before;
        std::vector<QString> typed;
        C result;
        // The whole expected content of the file, leaving out rows without an identification.
        // Serial "A" on a KR43 is stored under "KR43-A". An emptied name is stored as "", not as
        // null, and a conflict leaves the records as they were before.
        Stored after;
    } cases[] = {
        {"two new names", {"A", "B"}, {}, {"One", "Two"}, C::Saved, {{"KR43-A", "One"}, {"KR43-B", "Two"}}},
        {"one name twice", {"A", "B"}, {}, {"Same", "Same"}, C::Conflict, {}},
        {"a name of a reader not connected", {"A", "B"}, {{"KR43-Z", "Taken"}}, {"Taken", ""}, C::Conflict,
         {{"KR43-Z", "Taken"}}},
        {"the name this reader has", {"A", "B"}, {{"KR43-A", "Mine"}}, {"Mine", ""}, C::Saved,
         {{"KR43-A", "Mine"}, {"KR43-B", ""}}},
        {"names swapped between listed readers", {"A", "B"}, {{"KR43-A", "x"}, {"KR43-B", "Taken"}}, {"Taken", "x"},
         C::Saved, {{"KR43-A", "Taken"}, {"KR43-B", "x"}}},
        {"quotes", {"A", "B"}, {}, {"Bob's 'x'", "a\"b;--"}, C::Saved, {{"KR43-A", "Bob's 'x'"}, {"KR43-B", "a\"b;--"}}},
        {"cut to ten before saving", {"A", "B"}, {}, {"ABCDEFGHIJKL", "ABCDEFGHI" + smile + "X"}, C::Saved,
         {{"KR43-A", "ABCDEFGHIJ"}, {"KR43-B", ("ABCDEFGHI" + smile).toStdString()}}},
        {"names equal after the cut", {"A", "B"}, {}, {"ABCDEFGHIJ1", "ABCDEFGHIJ2"}, C::Conflict, {}},
        {"a reader without identification", {"A", ""}, {}, {"One", "Two"}, C::Saved, {{"KR43-A", "One"}}},
    };
    for (const auto& c : cases) {
        // All rows share the same checks, so the row's text is added to each failure message. A
        // failed ASSERT ends the whole test, and the rows after it do not run.
        SCOPED_TRACE(c.what);
        TempDir caseDir;
        StoreContainer caseContainer{caseDir.path(), StoreSchema::readerNames(), kReaderNamesStoreFile};
        // Each case on its own store and tree.
        platform::DeviceTree caseTree;
        DisplayServices caseServices;
        AdapterNameStore caseNames{&caseContainer};
        caseServices.tree = &caseTree;
        caseServices.names = &caseNames;
        DeviceWatcherReaderWriterDisplay caseWatcher{caseTree, dispatcher, caseServices};
        DisplayController caseController{caseWatcher, caseNames};
        QStringList caseAlerts;
        caseController.alert = [&](const QString& key) { caseAlerts << key; };
        {
            // The earlier records are written before start(), so the controller meets them as
            // names from a previous run. A true result from save() means failure, hence
            // ASSERT_FALSE.
            auto& m = caseContainer.getInstance(AdapterNameStore::kEntity, kReaderNamesStoreFile);
            for (const auto& [id, name] : c.before) {
                auto r = m.newRecord(AdapterNameStore::kEntity);
                r->setText("identificationId", id);
                r->setText("adapterName", name);
            }
            ASSERT_FALSE(m.save());
        }
        std::uint32_t location = 0x14100000;
        for (const auto& s : c.connected) {
            caseTree.attach({}, usbReader("MOLA-KR43", s, location));
            location += 0x00100000;
        }
        // The readers are attached before start(), which builds the list from them. The models are
        // fetched only after the switch to rename mode, because a reload replaces them and a name
        // typed into an old model would not reach okButtonClicked().
        caseController.start();
        caseController.renameCancelClicked();
        ASSERT_TRUE(caseController.isEditing());
        const auto list = caseController.readerWriters();
        // The loop below indexes both lists with one counter, so their sizes must agree first.
        // Names are matched to readers by position, which relies on the list following the order
        // of connection.
        ASSERT_EQ(list.size(), c.typed.size());
        for (std::size_t i = 0; i < list.size(); ++i) list[i]->setAdaptorName(c.typed[i]);

        EXPECT_EQ(caseController.okButtonClicked(), c.result);
        EXPECT_EQ(caseController.isEditing(), c.result != C::Saved) << "an alert keeps rename mode";
        if (c.result == C::Conflict) {
            // Exactly one message is expected, so names that are cut and then found equal report
            // the conflict alone, without NameCut.
            EXPECT_EQ(caseAlerts, QStringList{QStringLiteral("ConfrictMessage")});
        }
        // The expected message hangs on the row's text: if that row is renamed here or in the
        // table alone, this check expects no alert and fails.
        if (c.result == C::Saved) {
            // A name that was cut is saved cut, and the user is told so.
            const bool cut = std::string(c.what) == "cut to ten before saving";
            EXPECT_EQ(caseAlerts, cut ? QStringList{QStringLiteral("NameCut")} : QStringList{});
        }

        Stored after;
        sqlite3* db = nullptr;
        const std::string file = (caseDir.path() / kReaderNamesStoreFile).string();
        // stored() reads the fixture's folder, so the same query is repeated here on the case's
        // own file.
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT ZIDENTIFICATIONID, ZADAPTERNAME FROM ZADAPTERINFORMATION", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* id = sqlite3_column_text(st, 0);
            const auto* name = sqlite3_column_text(st, 1);
            if (id) after[reinterpret_cast<const char*>(id)] = name ? reinterpret_cast<const char*>(name) : "<null>";
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        // The maps are compared whole, so an extra record fails as well as a missing one. The
        // empty record that start() puts into an empty store has no identification and was skipped
        // above.
        EXPECT_EQ(after, c.after);

        // A saved name is read back by the next list.
        if (c.result == C::Saved) {
            const auto reread = caseController.readerWriters();
            for (const AdaptorModel* m : reread) {
                // A reader without an identification has no record to compare with, and at() would
                // throw for a key that is not in the map.
                if (!m->identificationId().isEmpty()) {
                    EXPECT_EQ(m->adaptorName().toStdString(), c.after.at(m->identificationId().toStdString()));
                }
            }
        }
    }
}

TEST_F(ConfirmTest, AnEmptyStoreGetsOneEmptyRecordAtStartUp) {
    controller.start();
    // A second start finds the record of the first and must not add another.
    controller.start();
    const auto all = manager().select(AdapterNameStore::kEntity);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1U);
    // Both fields must hold no value at all, which is how this record differs from a reader whose
    // name was emptied.
    EXPECT_FALSE(all->front()->text("adapterName"));
    EXPECT_FALSE(all->front()->text("identificationId"));
}

TEST_F(ConfirmTest, AnUnavailableStoreShowsNoNamesAndASaveIsARegisterFailure) {
    TempDir broken;
    // The store's folder is a file: the store cannot be opened.
    { std::ofstream(broken.path() / "KivReaderWriterDisplay") << "x"; }
    StoreContainer badContainer{broken.path(), StoreSchema::readerNames(), kReaderNamesStoreFile};
    AdapterNameStore badNames{&badContainer};
    // The fixture's watcher is used again, so the services it was given are pointed at the broken
    // store too, before the list is built.
    services.names = &badNames;
    DisplayController c{watcher, badNames};
    c.alert = [&](const QString& key) { alerts << key; };
    connect({"A"});
    c.start();
    // A store that cannot be opened costs only the names: the reader is still listed.
    ASSERT_EQ(c.readerWriters().size(), 1U);
    EXPECT_TRUE(c.readerWriters()[0]->adaptorName().isEmpty());
    c.renameCancelClicked();
    c.readerWriters()[0]->setAdaptorName(QStringLiteral("Cart 1"));
    EXPECT_EQ(c.okButtonClicked(), DisplayController::Confirm::Failure);
    EXPECT_EQ(alerts, QStringList{QStringLiteral("RegisterFailure")});
    EXPECT_TRUE(c.isEditing());
}

TEST_F(ConfirmTest, ASaveFailingHalfWayKeepsWhatWasSavedBeforeIt) {
    controller.alert = [&](const QString& key) { alerts << key; };
    connect({"A", "B", "C"});
    // start() has to come before the trigger, which can only be created on a table that already
    // exists in the file.
    controller.start();
    // The store refuses the second reader's record.
    {
        sqlite3* db = nullptr;
        const std::string file = (dir.path() / kReaderNamesStoreFile).string();
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // A trigger is kept in the database file, so it also acts on the store's own connection.
        // It refuses only the insert for KR43-B, and ABORT undoes that one statement.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse BEFORE INSERT ON ZADAPTERINFORMATION "
                               "WHEN NEW.ZIDENTIFICATIONID = 'KR43-B' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    controller.renameCancelClicked();
    const auto list = controller.readerWriters();
    ASSERT_EQ(list.size(), 3U);
    list[0]->setAdaptorName(QStringLiteral("First"));
    list[1]->setAdaptorName(QStringLiteral("Second"));
    list[2]->setAdaptorName(QStringLiteral("Third"));
    EXPECT_EQ(controller.okButtonClicked(), DisplayController::Confirm::Failure);
    EXPECT_EQ(alerts, QStringList{QStringLiteral("RegisterFailure")});
    EXPECT_TRUE(controller.isEditing());
    // Records are saved one by one in list order and the first failure ends the run: "First" is in
    // the file, "Second" was refused and "Third" is not there. Nothing is rolled back.
    EXPECT_EQ(stored(), (Stored{{"KR43-A", "First"}}));
}

// How many rebuilds each notification makes, browsing and in rename mode.
TEST_F(ConfirmTest, ReloadsFollowNotificationsOnlyWhileBrowsing) {
    // The tally runs start 1, status 2, media 3, cancel 4, arrival 5, and listChanged must be
    // called once for each of them.
    int listChanges = 0;
    controller.listChanged = [&] {
        ++listChanges;
        // A notification that comes while the list is being installed is no second rebuild.
        controller.statusChangedNotification();
    };
    // An arrival takes this way to the controller. It goes through the dispatcher, so an attach
    // shows no effect until drain() has run.
    watcher.setStatusChanged([&] { controller.statusChangedNotification(); });
    connect({"A"});
    controller.start();
    EXPECT_EQ(controller.reloadCount(), 1);
    controller.statusChangedNotification();
    controller.mediaDBChangedNotification();
    // No drain is needed here: in this setup both notifications rebuild the list before they
    // return.
    EXPECT_EQ(controller.reloadCount(), 3);

    controller.renameCancelClicked();  // rename mode
    controller.statusChangedNotification();
    controller.mediaDBChangedNotification();
    controller.reloadButtonClicked();
    tree.attach({}, usbReader("MOLA-KR42", "N", 0x14900000));
    dispatcher.drain();
    EXPECT_EQ(controller.reloadCount(), 3) << "rename mode only refreshes the views";

    controller.renameCancelClicked();  // cancel: one reload, which finds the new reader
    EXPECT_EQ(controller.reloadCount(), 4);
    EXPECT_EQ(controller.readerWriters().size(), 2U);
    // A second drain shows that nothing queued during rename mode turns into a late extra rebuild.
    dispatcher.drain();
    EXPECT_EQ(controller.reloadCount(), 4);

    tree.attach({}, usbReader("MOLA-KR41", "M", 0x14a00000));
    dispatcher.drain();
    EXPECT_EQ(controller.reloadCount(), 5) << "one arrival while browsing: one rebuild";
    EXPECT_EQ(listChanges, 5);

    // While an alert runs, reloads are held (the models on the stack stay) and told on release.
    controller.holdReloads();
    controller.statusChangedNotification();
    controller.reloadButtonClicked();
    EXPECT_EQ(controller.reloadCount(), 5);
    // Two requests were held and are told as one. The first release also clears the mark, so the
    // next one returns false.
    EXPECT_TRUE(controller.releaseReloads());
    EXPECT_FALSE(controller.releaseReloads());
    controller.holdReloads();
    EXPECT_FALSE(controller.releaseReloads()) << "nothing asked for meanwhile";
}

TEST(DisplayBoxHeight, FollowsTheItemsUpToTheRoomThereIs) {
    EXPECT_EQ(DisplayController::boxHeight(400, 150, false), 146);
    EXPECT_EQ(DisplayController::boxHeight(400, 400, false), 400);
    EXPECT_EQ(DisplayController::boxHeight(400, 900, false), 400);
    // A height of 0 is not the case without readers: it gives the whole 400, while the flag in the
    // last row gives no height even though 150 is there.
    EXPECT_EQ(DisplayController::boxHeight(400, 0, false), 400);
    EXPECT_EQ(DisplayController::boxHeight(400, 150, true), std::nullopt) << "no reader: the box is left alone";
}

} // namespace

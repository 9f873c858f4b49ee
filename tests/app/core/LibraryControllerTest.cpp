// The card and storage libraries headless, over a store in a temporary folder and the scripted
// port: the detail panel (the card series table, a cleared panel), Edit and Remove with their
// confirmation and what they tell the watcher and the display program, the column settings, the
// rows' health, sorting, and the column-customisation dialogs' logic.
#include "app/core/CardTabController.h"
#include "app/core/LibraryController.h"
#include "app/support/AppTestSupport.h"
#include "app/support/NoWindows.h"
#include "app/support/CardTabTestSupport.h"

#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"
#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/RewritingLifes.h"
#include "store/SqliteDatabase.h"
#include "store/StorageInformation.h"
#include "store/StoreContainer.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

// The tests compare against text looked up by key, so a reworded string table does not break them.
// The key is read as Latin-1.
QString L(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// The windows of later work: the record editors answer as told; posts are counted.
class LibraryWindows final : public apptest::NoWindows {
public:
    // The call is noted first and onEditor runs before the answer is returned. A test can thus
    // change the store while the controller still waits in its editor call, as a user saving in
    // the dialog would.
    int runCardRecordEditor(const QString& serial) override {
        calls << "card " + serial;
        if (onEditor) onEditor(serial);
        return editorAnswer;
    }
    int runStorageRecordEditor(const QString& serial) override {
        calls << "storage " + serial;
        if (onEditor) onEditor(serial);
        return editorAnswer;
    }
    // Goes into the same list as the editor calls, so a test can check the order of both, and an
    // unchanged list proves that no post was made.
    void postCardLibraryEdited() override { calls << QStringLiteral("edited"); }

    QStringList calls;
    // Stands for a saved edit unless a test sets kDialogNotStored.
    int editorAnswer = kDialogStored;
    // May stay empty: both editors test it before the call, since calling an empty std::function
    // throws.
    std::function<void(const QString&)> onEditor;
};

// Both libraries over one store folder, one context and one scripted port. The order of the
// members matters: the folder comes before the container, the container before the manager
// references, the dispatcher before the port that takes its address, and everything in the context
// before the two controllers. Destruction runs backwards, so the folder is removed after the
// container that works in it.
struct LibraryFixture {
    LibraryFixture()
        : container(std::filesystem::path(dir.path().toStdString())),
          cards(container.getInstance("KivInformation")),
          drives(container.getInstance("StorageInformation")),
          cardSettings(container.getInstance("CustomizeSettings")),
          driveSettings(container.getInstance("CustomizeSettingsStorage")),
          settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat),
          context{ui, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, settings, windows},
          cardLibrary(LibraryKind::Card, context, cards, cardSettings),
          storageLibrary(LibraryKind::Storage, context, drives, driveSettings) {
        apptest::ensureApplication();
        // The hooks capture this and write into calls, so a fixture must stay where it was built.
        // They are set in the constructor's body, when calls, the last member, already exists.
        cardLibrary.hooks.removeDevice = [this](const QString& s) {
            calls << "removeDevice " + s;
            return true;
        };
        cardLibrary.hooks.devicesRemoved = [this] { calls << QStringLiteral("devicesRemoved"); };
        cardLibrary.hooks.recordEdited = [this] { calls << QStringLiteral("recordEdited"); };
        // This copies the three hooks set above, so both libraries report into the same calls
        // list. A hook given to cardLibrary later, such as customizeWindow, does not reach
        // storageLibrary.
        storageLibrary.hooks = cardLibrary.hooks;
    }

    // Stores one card together with its readings in a single save. A series or life of nullopt
    // leaves the attribute unset, which the status rules treat differently from an empty text. The
    // readings are listed oldest first.
    std::shared_ptr<KivInformation> card(const QString& serial, const QString& name,
                                         const std::optional<QString>& series = QStringLiteral("Kiv-1"),
                                         const std::optional<QString>& life = std::nullopt, std::vector<int> readings = {}) {
        auto r = cards.newRecord<KivInformation>();
        r->setText("SerialNumber", serial.toStdString());
        r->setText("MediaName", name.toStdString());
        if (series) r->setText("Series", series->toStdString());
        r->setText("ModelName", "KIV-M");
        if (life) r->setText("NewRewritingLife", life->toStdString());
        r->setDate("RegisteredDate", StoreClock::time_point(std::chrono::seconds(1700000000)));
        int n = 0;
        for (int value : readings) {
            auto reading = cards.newRecord<RewritingLifes>();
            reading->setInteger("RewritingLife", value);
            // Each reading is dated 60 seconds after the one before it, so the last in the list is
            // the newest. With {80, 3} the 80 gets the base time and the 3 gets base + 60, which
            // makes 3 the card's current value.
            reading->setDate("CheckDate", StoreClock::time_point(std::chrono::seconds(1700000000 + 60 * n++)));
            reading->setRelated("Kiv", r);
        }
        // save() hands back an error when it fails, so a false result means that the records were
        // stored.
        EXPECT_FALSE(cards.save());
        return r;
    }
    // Members of a multi-disk drive are joined by "|" in one serialNumber, so "S1|S2" is one
    // record with two serials. This entity's attribute names begin in lower case, unlike the
    // card's. The health is just text here: no readings are stored for a drive.
    std::shared_ptr<StorageInformation> drive(const QString& serials, const QString& name, const QString& health) {
        auto r = drives.newRecord<StorageInformation>();
        r->setText("serialNumber", serials.toStdString());
        r->setText("mediaName", name.toStdString());
        r->setText("modelName", "QTR-R2 4TB");
        r->setText("series", "QTR");
        r->setText("raidMode", "RAID1");
        r->setText("newRewritingLife", health.toStdString());
        EXPECT_FALSE(drives.save());
        return r;
    }
    // Returns the first settings row, or makes and saves one when the select fails or finds none.
    // Repeated calls therefore work on one row instead of adding more.
    std::shared_ptr<ManagedObject> settingsRow(CoreDataManager& m, const char* entity) {
        auto rows = m.select(entity);
        if (rows && !rows->empty()) return rows->front();
        auto row = m.newRecord(entity);
        EXPECT_FALSE(m.save());
        return row;
    }
    // Lists one attribute over all records in the order the select gives them. An unset attribute
    // appears as "<null>", so it cannot be mistaken for an empty text.
    QStringList names(CoreDataManager& m, const char* entity, const char* attribute) {
        QStringList out;
        const auto records = m.select(entity);
        for (const auto& r : *records) out << QString::fromStdString(r->text(attribute).value_or("<null>"));
        return out;
    }

    // Declared first, so it is in place before the controllers are built and goes after them.
    apptest::ShippedResources resources;
    QTemporaryDir dir;
    StoreContainer container;
    CoreDataManager& cards;
    CoreDataManager& drives;
    CoreDataManager& cardSettings;
    CoreDataManager& driveSettings;
    ModalScopeDispatcher dispatcher;
    // Takes the dispatcher's address, so the dispatcher has to be declared above it.
    apptest::FakeUiPort ui{&dispatcher};
    NotificationCenter center;
    QSettings settings;
    LibraryWindows windows;
    AppContext context;
    LibraryController cardLibrary;
    LibraryController storageLibrary;
    QStringList calls;
};

// The expected pair is whether an image is shown and the status number. Kiv PRO gives -3 whatever
// the health text is, even without one; Kiv-1 without a text and Kiv PRO+ with "-\n" give -8; Kiv
// AR and DERAVO Media leave the number to the readings. An empty series still counts as a series
// and keeps the image, while an unset one gives false and -2.
TEST(LibraryRulesTest, CardPanelStatusBySeries) {
    const struct {
        std::optional<QString> series;
        std::optional<QString> life;
        CardLibraryStatus expected;
    } cases[] = {
        {QStringLiteral("Kiv PRO"), QStringLiteral("Good"), {true, -3}},
        {QStringLiteral("Kiv PRO"), std::nullopt, {true, -3}},
        {QStringLiteral("Kiv-1"), std::nullopt, {true, -8}},
        {QStringLiteral("Kiv PRO+"), QStringLiteral("-\n"), {true, -8}},
        {QStringLiteral("Kiv PRO X"), QStringLiteral("-"), {true, -2}},
        {QStringLiteral("Kiv AR"), QStringLiteral("Good"), {true, kLibraryStatusFromReadings}},
        {QStringLiteral("DERAVO Media"), QStringLiteral("Bad"), {true, kLibraryStatusFromReadings}},
        {QStringLiteral("Other"), QStringLiteral("Good"), {true, -2}},
        {QString(""), QStringLiteral("Good"), {true, -2}},
        {std::nullopt, QStringLiteral("Good"), {false, -2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.series.value_or(QStringLiteral("<none>")).toStdString() + " / " +
                     c.life.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(cardLibraryStatus(c.series, c.life), c.expected);
    }
}

TEST(LibraryControllerTest, CardPanelFollowsTheSelection) {
    LibraryFixture f;
    f.card("C1", "Pro", QStringLiteral("Kiv PRO"), QStringLiteral("Good"), {90});
    f.card("C2", "Worn", QStringLiteral("Kiv-1"), QStringLiteral("Warning"), {80, 3});  // newest: 3
    f.card("C3", "Unread", QStringLiteral("Kiv-1"));
    f.card("C4", "Nameless series", std::nullopt);
    ASSERT_TRUE(f.cardLibrary.reload());
    ASSERT_EQ(f.cardLibrary.model().rowCount(), 4);
    // Nothing selected: the panel is cleared.
    EXPECT_EQ(f.cardLibrary.panel(), LibraryPanel());

    // Rows follow the order in which the cards were stored. Row 0 has a reading of 90, yet its
    // series fixes the status at -3. Row 1 takes its newest reading, 3, and not the older 80. Row
    // 2 has neither health text nor reading and gives -8. Row 3 has no series, so it gets no image
    // and -2.
    const struct {
        int row;
        bool image;
        RewritingLifeView health;
    } cases[] = {
        {0, true, rewritingLifeView(-3, true)},
        {1, true, rewritingLifeView(3, true)},
        {2, true, rewritingLifeView(-8, true)},
        {3, false, rewritingLifeView(-2, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        f.cardLibrary.setSelectedRows({c.row});
        EXPECT_EQ(f.cardLibrary.panel().imageShown, c.image);
        EXPECT_EQ(f.cardLibrary.panel().cardHealth, c.health);
    }
    // The loop ended on row 3, so these checks read C4: a card without a series loses its image
    // but still shows its model and date.
    EXPECT_EQ(f.cardLibrary.panel().modelName, "KIV-M");
    EXPECT_FALSE(f.cardLibrary.panel().registeredDate.isEmpty());
    EXPECT_EQ(rewritingLifeView(-8, true).noRewritingMessage, "-");

    // The selected record vanished from the store behind the table: the panel is cleared.
    StoreContainer other(std::filesystem::path(f.dir.path().toStdString()));
    // The second container has managers of its own, so the deletion reaches the store while the
    // table in f, which is not reloaded, still lists C1 in row 0. Row 3 was selected until now, so
    // choosing row 0 is a real change, and the panel has to find the record gone at that moment.
    CoreDataManager& m = other.getInstance("KivInformation");
    const auto gone = m.select("KivInformation", StorePredicate::equal("SerialNumber", "C1"));
    for (const auto& r : *gone) m.deleteRecord(r);
    ASSERT_FALSE(m.save());
    f.cardLibrary.setSelectedRows({0});
    EXPECT_EQ(f.cardLibrary.panel(), LibraryPanel());
}

// The card library's rewriting-life column: a health text without a stored reading behind it
// reads "-" (and paints nothing) until the card has a reading; texts that are no health ("-")
// show as stored.
TEST(LibraryControllerTest, ACardWithoutAReadingShowsADashForItsRewritingLife) {
    LibraryFixture f;
    f.card("C1", "No reading", QStringLiteral("Kiv-1"), QStringLiteral("Good"));
    f.card("C2", "Read", QStringLiteral("Kiv-1"), QStringLiteral("Good"), {80});
    f.card("C3", "Bad unread", QStringLiteral("Kiv-1"), QStringLiteral("Bad"));
    f.card("C4", "Driver", QStringLiteral("Kiv-1"), QStringLiteral("-"));
    ASSERT_TRUE(f.cardLibrary.reload());
    const auto& columns = libraryColumns(LibraryKind::Card);
    // The column is looked up by its attribute, so reordering the columns does not break the test.
    // If it stayed -1, the model would be asked with an invalid index, hence the assertion after
    // the search.
    int lifeColumn = -1;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (std::string_view(columns[i].attribute) == "NewRewritingLife") lifeColumn = static_cast<int>(i);
    ASSERT_GE(lifeColumn, 0);
    QStringList shown;
    QList<int> health;
    for (int row = 0; row < f.cardLibrary.model().rowCount(); ++row) {
        shown << f.cardLibrary.model().data(f.cardLibrary.model().index(row, lifeColumn)).toString();
        // The health role is asked of column 0, not of the life column, because it describes the
        // whole row. The numbers are 0 for Good, 1 for Warning, 2 for Bad and 3 for no health to
        // paint. C1 is stored as Good but has no reading, so it gives 3; C2 has one and gives 0.
        health << f.cardLibrary.model().data(f.cardLibrary.model().index(row, 0), LibraryTableModel::HealthRole).toInt();
    }
    EXPECT_EQ(shown, (QStringList{"-", "Good", "-", "-"}));
    EXPECT_EQ(health, (QList<int>{3, 0, 3, 3}));
}

TEST(LibraryControllerTest, StoragePanelAndRowHealthFromTheRecordsOwnText) {
    LibraryFixture f;
    f.drive("S1|S2", "Pair", "Warning");
    f.drive("S3", "Single", "Bad");
    f.drive("S4", "Fine", "Good");
    f.drive("S5", "Unknown", "-");
    // Cards need a reading before their health text counts, so these two get one; otherwise both
    // rows would give 3. The drives above have no readings and are judged by their text alone.
    f.card("C1", "Bad card", QStringLiteral("Kiv-1"), QStringLiteral("Bad"), {0});
    f.card("C2", "Warning card", QStringLiteral("Kiv-1"), QStringLiteral("Warning"), {3});
    f.card("C3", "Dash", QStringLiteral("Kiv-1"), QStringLiteral("-\n"));
    ASSERT_TRUE(f.storageLibrary.reload());
    ASSERT_TRUE(f.cardLibrary.reload());
    auto health = [](LibraryController& l) {
        QList<int> out;
        for (int row = 0; row < l.model().rowCount(); ++row)
            out << l.model().data(l.model().index(row, 0), LibraryTableModel::HealthRole).toInt();
        return out;
    };
    EXPECT_EQ(health(f.storageLibrary), (QList<int>{1, 2, 0, 3}));
    EXPECT_EQ(health(f.cardLibrary), (QList<int>{2, 1, 3}));

    f.storageLibrary.setSelectedRows({0});
    // p is a reference into the controller, so its checks stand before the selection is emptied
    // below.
    const LibraryPanel& p = f.storageLibrary.panel();
    EXPECT_EQ(p.imageName, "icon_tbox");
    EXPECT_EQ(p.raidMode, "RAID1");
    // Group 1 is the Warning of the record in row 0, the same number the row's health role gave
    // above.
    EXPECT_EQ(p.storageHealth, storageHealthGroup(1));
    f.storageLibrary.setSelectedRows({});
    EXPECT_EQ(f.storageLibrary.panel(), LibraryPanel());
}

TEST(LibraryControllerTest, EditNeedsExactlyOneRowAndRebuildsAfterASave) {
    LibraryFixture f;
    f.card("C1", "One");
    f.card("C2", "Two");
    f.drive("S1|S2", "Pair", "Good");
    ASSERT_TRUE(f.cardLibrary.reload());
    ASSERT_TRUE(f.storageLibrary.reload());

    // Two rows, then none: both clicks must end before an editor is opened, so the list of window
    // calls stays empty.
    f.cardLibrary.setSelectedRows({0, 1});
    f.cardLibrary.editLibraryClick();
    f.cardLibrary.setSelectedRows({});
    f.cardLibrary.editLibraryClick();
    EXPECT_TRUE(f.windows.calls.isEmpty());

    // A saved edit: the table shows the new name and the tab rebuilds.
    f.windows.onEditor = [&](const QString& serial) {
        // Writes the new name through the same manager while the editor call is still running. The
        // table was filled before that, so "Renamed" can appear below only if the controller reads
        // the record again after the editor returns. The lambda returns nothing, which
        // ASSERT_FALSE requires.
        auto r = *f.cards.select("KivInformation", StorePredicate::equal("SerialNumber", serial.toStdString()));
        r.front()->setText("MediaName", "Renamed");
        ASSERT_FALSE(f.cards.save());
    };
    f.cardLibrary.setSelectedRows({1});
    f.cardLibrary.editLibraryClick();
    EXPECT_EQ(f.windows.calls, QStringList{"card C2"});
    EXPECT_EQ(f.cardLibrary.model().data(f.cardLibrary.model().index(1, 0)).toString(), "Renamed");
    // The rebuild must not lose the user's place: row 1 stays selected.
    EXPECT_EQ(f.cardLibrary.selectedRows(), QList<int>{1});
    EXPECT_EQ(f.calls, QStringList{"recordEdited"});

    // Not stored: nothing follows. The drive's editor gets the record's first member serial.
    f.windows.onEditor = nullptr;
    f.windows.editorAnswer = kDialogNotStored;
    // The earlier recordEdited has to go first, or the check for an empty list would fail.
    // windows.calls is not cleared, which is why its last entry is read below.
    f.calls.clear();
    f.storageLibrary.setSelectedRows({0});
    f.storageLibrary.editLibraryClick();
    EXPECT_EQ(f.windows.calls.last(), "storage S1");
    EXPECT_TRUE(f.calls.isEmpty());
}

TEST(LibraryControllerTest, RemoveAsksFirstAndTellsTheWatcherEachSerial) {
    LibraryFixture f;
    f.card("C1", "One");
    f.card("C2", "Two");
    f.card("C3", "Three");
    f.drive("S1|S2", "Pair", "Good");
    f.drive("S3", "Single", "Good");
    ASSERT_TRUE(f.cardLibrary.reload());
    ASSERT_TRUE(f.storageLibrary.reload());

    // Nothing selected: not even the question.
    f.cardLibrary.removeLibraryClick();
    EXPECT_TRUE(f.ui.shown.empty());

    // Return cancels: store, watcher and display program untouched.
    f.cardLibrary.setSelectedRows({0, 2});
    f.ui.alertAnswers = {apptest::kPressReturn};
    f.cardLibrary.removeLibraryClick();
    // shown keeps growing over the whole test, so the count of 1 also proves that the click
    // without a selection asked nothing. The checks on ask come before the next alert is added to
    // that list.
    ASSERT_EQ(f.ui.shown.size(), 1u);
    const UiAlert& ask = f.ui.shown[0].alert;
    EXPECT_EQ(ask.messageText, L("MESSAGE_QUESTION_OK"));
    // OK is the first button, so kAlertFirstButtonReturn confirms the removal further down.
    EXPECT_EQ(ask.buttons, (QStringList{L("TITLE_OK"), L("TITLE_CANCEL")}));
    EXPECT_EQ(ask.style, AlertStyle::Critical);
    EXPECT_EQ(f.names(f.cards, "KivInformation", "MediaName"), (QStringList{"One", "Two", "Three"}));
    EXPECT_TRUE(f.calls.isEmpty());
    EXPECT_TRUE(f.windows.calls.isEmpty());

    // OK: both records go, each serial leaves the watcher, the display program is told.
    f.ui.alertAnswers = {kAlertFirstButtonReturn};
    f.cardLibrary.removeLibraryClick();
    EXPECT_EQ(f.names(f.cards, "KivInformation", "MediaName"), QStringList{"Two"});
    // Each record's serial is reported first and devicesRemoved follows once at the end, not once
    // per record. The listener can therefore refresh a single time with all the serials already
    // gone.
    EXPECT_EQ(f.calls, (QStringList{"removeDevice C1", "removeDevice C3", "devicesRemoved"}));
    EXPECT_EQ(f.windows.calls, QStringList{"edited"});
    EXPECT_EQ(f.cardLibrary.model().rowCount(), 1);
    EXPECT_TRUE(f.cardLibrary.selectedRows().isEmpty());

    // A two-disk drive: the watcher hears each member serial, not the joined text; no post.
    f.calls.clear();
    f.storageLibrary.setSelectedRows({0});
    f.ui.alertAnswers = {kAlertFirstButtonReturn};
    f.storageLibrary.removeLibraryClick();
    EXPECT_EQ(f.calls, (QStringList{"removeDevice S1", "removeDevice S2", "devicesRemoved"}));
    EXPECT_EQ(f.names(f.drives, "StorageInformation", "mediaName"), QStringList{"Single"});
    // The single "edited" is still the one from the card removal: removing a drive added none.
    EXPECT_EQ(f.windows.calls, QStringList{"edited"});
}

TEST(LibraryControllerTest, RemovingAConnectedCardDropsItFromTheWatcherAndThePopUp) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    // This test works on the shared store behind CoreDataManager::getInstance rather than on a
    // fixture's own container, so the library is cleared before the test and again at its end to
    // keep records from reaching other tests.
    cardtabtest::useTemporaryStore();
    cardtabtest::clearLibrary();
    auto source = std::make_unique<cardtabtest::FakeCardSource>();
    // The reference is taken before the source is moved into the tab. Moving the unique_ptr does
    // not move the object, so list stays valid for as long as the tab lives, and the test can look
    // into the source the tab is using.
    cardtabtest::FakeCardSource& list = *source;
    list.list = {std::make_shared<cardtabtest::FakeCard>("K1", "Kiv-1"), std::make_shared<cardtabtest::FakeCard>("K2", "Kiv-1")};
    cardtabtest::registerCard("K1", "First");
    cardtabtest::registerCard("K2", "Second");
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort ui(&dispatcher);
    NotificationCenter center;
    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    LibraryWindows windows;
    AppContext context{ui, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, settings, windows};
    CardTabController tab(context, std::move(source));
    // Work and completion run at once on the calling thread, so the tab's state can be checked
    // straight after an update without running an event loop.
    tab.setWorkRunner([](std::function<void()> work, std::function<void()> done) {
        work();
        done();
    });
    tab.UpdateCurrentDeviceList();
    ASSERT_EQ(tab.state().drives.size(), 2);

    LibraryController library(LibraryKind::Card, context, cardtabtest::cards(),
                              CoreDataManager::getInstance("CustomizeSettings"));
    // Here the hooks reach the real tab and its source instead of a log. The removal takes K1 out
    // of the source first; devicesRemoved then makes the tab read the shortened list before it
    // handles the selection. Both hooks refer to objects declared above, which outlive the
    // library.
    library.hooks.removeDevice = [&](const QString& s) { return list.removeCardAtSerial(s); };
    library.hooks.devicesRemoved = [&] {
        tab.UpdateCurrentDeviceList();
        tab.deviceSelectionChanged();
    };
    ASSERT_TRUE(library.reload());
    library.selectRecordWithSerials({"K1"});
    ASSERT_EQ(library.selectedRows(), QList<int>{0});
    ui.alertAnswers = {kAlertFirstButtonReturn};
    library.removeLibraryClick();
    ASSERT_EQ(list.list.size(), 1u);
    EXPECT_EQ(list.list[0]->serialNumber(), "K2");
    ASSERT_EQ(tab.state().drives.size(), 1);
    // The title is the registered name of K2, so the remaining entry was matched with its own
    // library record.
    EXPECT_EQ(tab.state().drives[0].title, "Second");
    EXPECT_FALSE(cardtabtest::recordOf("K1"));
    cardtabtest::clearLibrary();
}

TEST(LibraryControllerTest, ColumnSettingsHideColumnsAndTitleTheFreeOnes) {
    LibraryFixture f;
    ASSERT_TRUE(f.cardLibrary.reload());
    // No settings row: nothing changes (the free columns stay hidden and untitled).
    f.cardLibrary.setLibraryListSetting();
    const auto initial = f.cardLibrary.columns();
    // The card table has 13 columns. Indexes 9 to 11 are the free columns and 12 is the comment,
    // which are the positions used in the cases below.
    ASSERT_EQ(initial.size(), 13u);
    EXPECT_TRUE(initial[9].hidden);
    EXPECT_FALSE(initial[0].hidden);
    EXPECT_EQ(initial[0].title, L("TITLE_MEDIA_NAME"));

    auto row = f.settingsRow(f.cardSettings, "CustomizeSettings");
    // All cases write to the same row one after another, so each sets the values it depends on.
    // The flags read the opposite way to their names: 0 shows the column, and 1 or another number
    // such as 7 hides it. A free column also needs a title, and without one it stays hidden even
    // when its flag is 0.
    const struct {
        const char* what;
        std::function<void(ManagedObject&)> set;
        int column;
        LibraryColumnState expected;
    } cases[] = {
        {"fixed column shown by 0", [](ManagedObject& r) { r.setInteger("IsDisplaySeries", 0); }, 2, {L("TITLE_SERIES"), false}},
        {"fixed column hidden by 1", [](ManagedObject& r) { r.setInteger("IsDisplaySeries", 1); }, 2, {L("TITLE_SERIES"), true}},
        {"fixed column hidden by any other number",
         [](ManagedObject& r) { r.setInteger("IsDisplayComment", 7); }, 12, {L("TITLE_COMMENT"), true}},
        {"untitled free column hidden though shown",
         [](ManagedObject& r) {
             r.setText("FreeColumn1Title", "");
             r.setInteger("IsDisplayFreeColumn1", 0);
         },
         9, {"", true}},
        {"missing title hidden", [](ManagedObject& r) { r.setText("FreeColumn2Title", std::nullopt); }, 10, {"", true}},
        {"titled free column shown",
         [](ManagedObject& r) {
             r.setText("FreeColumn3Title", "Owner");
             r.setInteger("IsDisplayFreeColumn3", 0);
         },
         11, {"Owner", false}},
        {"titled free column hidden by its flag",
         [](ManagedObject& r) {
             r.setText("FreeColumn3Title", "Owner");
             r.setInteger("IsDisplayFreeColumn3", 1);
         },
         11, {"Owner", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(*row);
        ASSERT_FALSE(f.cardSettings.save());
        f.cardLibrary.setLibraryListSetting();
        EXPECT_EQ(f.cardLibrary.columns()[static_cast<std::size_t>(c.column)], c.expected);
        // The header the table view asks for must follow the column state, so both are checked
        // against the same title.
        EXPECT_EQ(f.cardLibrary.model().headerData(c.column, Qt::Horizontal).toString(), c.expected.title);
    }
    // The storage table has the RAID-mode column, titled as the tab titles it.
    auto srow = f.settingsRow(f.driveSettings, "CustomizeSettingsStorage");
    srow->setInteger("isDisplayRAIDMode", 1);
    ASSERT_FALSE(f.driveSettings.save());
    f.storageLibrary.setLibraryListSetting();
    ASSERT_EQ(f.storageLibrary.columns().size(), 10u);
    EXPECT_EQ(f.storageLibrary.columns()[3], (LibraryColumnState{L("ST1-45"), true}));
}

TEST(LibraryControllerTest, SortingKeepsTheSelectionByRecord) {
    LibraryFixture f;
    f.card("C1", "beta");
    f.card("C2", "Alpha");
    f.card("C3", "gamma");
    ASSERT_TRUE(f.cardLibrary.reload());
    f.cardLibrary.setSelectedRows({0});  // beta
    auto namesShown = [&] {
        QStringList out;
        for (int r = 0; r < f.cardLibrary.model().rowCount(); ++r)
            out << f.cardLibrary.model().data(f.cardLibrary.model().index(r, 0)).toString();
        return out;
    };
    f.cardLibrary.model().sort(0, Qt::AscendingOrder);
    EXPECT_EQ(namesShown(), (QStringList{"Alpha", "beta", "gamma"}));
    // The selection belongs to the record and not to the row number: beta moves from row 0 to row
    // 1 and stays selected.
    EXPECT_EQ(f.cardLibrary.selectedRows(), QList<int>{1});
    f.cardLibrary.model().sort(0, Qt::DescendingOrder);
    EXPECT_EQ(namesShown(), (QStringList{"gamma", "beta", "Alpha"}));
    // A reload keeps the order and the selection.
    f.card("C4", "delta");
    ASSERT_TRUE(f.cardLibrary.reload());
    // The new delta falls between gamma and beta in the descending order, which pushes the
    // selected beta from row 1 to row 2.
    EXPECT_EQ(namesShown(), (QStringList{"gamma", "delta", "beta", "Alpha"}));
    EXPECT_EQ(f.cardLibrary.selectedRows(), QList<int>{2});
    EXPECT_EQ(f.cardLibrary.panel().series, "Kiv-1");
    // Column -1 means no sorting, so the rows return to the order in which they were stored, with
    // delta last.
    f.cardLibrary.model().sort(-1);
    EXPECT_EQ(namesShown(), (QStringList{"beta", "Alpha", "gamma", "delta"}));
}

// ---- The customisation dialogs ---------------------------------------------------------------------

TEST(CustomizeControllerTest, OpeningMakesTheRowAndEmptyTitlesDisableTheirRows) {
    LibraryFixture f;
    CustomizeController dialog(LibraryKind::Storage, f.ui, f.driveSettings);
    ASSERT_TRUE(dialog.setData());
    // Opening the dialog already stores a settings row, before OK is pressed.
    EXPECT_EQ(f.driveSettings.select("CustomizeSettingsStorage")->size(), 1u);
    ASSERT_EQ(dialog.rows().size(), 10u);
    EXPECT_EQ(dialog.rows()[3].labelKey, "ST1-45");
    EXPECT_EQ(dialog.rows()[6].labelKey, "TITLE_FREE_COLUMN1");
    // Rows 6 to 8 are the free columns of the storage table. Without a title they are disabled and
    // fixed at 1, which hides them.
    for (int i : {6, 7, 8}) {
        EXPECT_FALSE(dialog.rows()[static_cast<std::size_t>(i)].enabled);
        EXPECT_EQ(dialog.rows()[static_cast<std::size_t>(i)].choice, 1);
    }
    // setTitle counts the free columns from 0 while setChoice counts all rows, so title 0 belongs
    // to row 6. Taking the title away again must both disable the row and put its choice back to
    // 1, or an untitled column could be stored as shown.
    dialog.setTitle(0, QStringLiteral("Site"));
    EXPECT_TRUE(dialog.rows()[6].enabled);
    dialog.setChoice(6, 0);
    EXPECT_EQ(dialog.rows()[6].choice, 0);
    dialog.setTitle(0, QString());
    EXPECT_FALSE(dialog.rows()[6].enabled);
    EXPECT_EQ(dialog.rows()[6].choice, 1);
    dialog.setChoice(6, 0);  // a disabled row keeps hide
    EXPECT_EQ(dialog.rows()[6].choice, 1);
    // A second opening finds the row and makes no other.
    CustomizeController again(LibraryKind::Storage, f.ui, f.driveSettings);
    ASSERT_TRUE(again.setData());
    EXPECT_EQ(f.driveSettings.select("CustomizeSettingsStorage")->size(), 1u);
}

TEST(CustomizeControllerTest, TitlesAreJudgedTrimmedAndStoredAsTyped) {
    // Exactly the longest title allowed.
    const QString sixteen = QStringLiteral("abcdefghijklmnop");
    // The limit of 16 applies to the trimmed title in UTF-16 units. Two blanks, 16 letters and a
    // tab are 19 units but trim to 16, so they pass and are stored with their blanks. Nine
    // surrogate pairs make 18 and are refused. With lengths 2, 18 and 17 the message names index
    // 1, the first that is too long.
    const struct {
        const char* what;
        std::array<QString, 3> titles;
        std::optional<int> tooLong;                // the column named by "0003"
        std::array<std::string, 3> stored;         // when saved
    } cases[] = {
        {"16 fits", {sixteen, "", ""}, std::nullopt, {sixteen.toStdString(), "", ""}},
        {"17 refused", {sixteen + "q", "", ""}, 0, {}},
        {"the second of two long ones named", {"ok", sixteen + "qq", sixteen + "q"}, 1, {}},
        {"blanks around judged trimmed, kept", {"  " + sixteen + "\t", "", ""}, std::nullopt,
         {("  " + sixteen + "\t").toStdString(), "", ""}},
        {"a title of blanks only stored empty", {"", "   \t", "x"}, std::nullopt, {"", "", "x"}},
        {"surrogate pairs count twice", {QString::fromUtf8("\xF0\x9F\x98\x80").repeated(9), "", ""}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so no settings row, answer or shown alert carries over from
        // the one before.
        LibraryFixture f;
        CustomizeController dialog(LibraryKind::Card, f.ui, f.cardSettings);
        ASSERT_TRUE(dialog.setData());
        for (int i = 0; i < 3; ++i) dialog.setTitle(i, c.titles[static_cast<std::size_t>(i)]);
        // Hiding the media name leaves a mark in the row: IsDisplayMediaName is 1 after a save and
        // stays unset or 0 after a refusal.
        dialog.setChoice(0, 1);
        f.ui.alertAnswers = {kAlertFirstButtonReturn};
        const auto result = dialog.okButtonClicked();
        auto row = f.cardSettings.select("CustomizeSettings")->front();
        if (c.tooLong) {
            EXPECT_FALSE(result);
            ASSERT_EQ(f.ui.shown.size(), 1u);
            EXPECT_EQ(f.ui.shown[0].code, "0003");
            QString expected = L("MESSAGE_ERROR_TOO_LONG_FREE_COLUMN_TITLE");
            // tooLong counts from 0 and the title keys from 1, so index 1 looks up
            // TITLE_FREE_COLUMN2.
            expected.replace("%@", L(QStringLiteral("TITLE_FREE_COLUMN%1").arg(*c.tooLong + 1).toLatin1().constData()));
            EXPECT_EQ(f.ui.shown[0].alert.messageText, expected);
            // Guards the comparison above: a placeholder left in the expected text would mean that
            // the user is shown one too.
            EXPECT_FALSE(expected.contains("%@"));
            EXPECT_EQ(row->integer("IsDisplayMediaName").value_or(0), 0);  // nothing saved
            f.ui.alertAnswers.clear();
        } else {
            // An empty result means that the dialog stays open; a value ends it with that code.
            ASSERT_EQ(result, std::optional<int>(kDialogStored));
            EXPECT_EQ(f.ui.shown.back().alert.messageText, L("MESSAGE_CONFIRM_APPLY_CUSTOMIZE"));
            for (int n = 1; n <= 3; ++n)
                EXPECT_EQ(row->text("FreeColumn" + std::to_string(n) + "Title").value_or("<null>"),
                          c.stored[static_cast<std::size_t>(n - 1)]);
            EXPECT_EQ(row->integer("IsDisplayMediaName"), 1);
            // An untitled free column is stored hidden.
            EXPECT_EQ(row->integer("IsDisplayFreeColumn2"), 1);
        }
    }
}

TEST(CustomizeControllerTest, DeclinedConfirmationStoresNothingAndTheLibraryAppliesOnlyAStoredRun) {
    LibraryFixture f;
    ASSERT_TRUE(f.cardLibrary.reload());
    int runs = 0;
    // Plays the user inside the dialog. Row 9 is the first free column of the card table, and its
    // title has to be set before the choice, because an untitled row refuses 0.
    f.cardLibrary.hooks.customizeWindow = [&](CustomizeController& dialog) {
        ++runs;
        dialog.setTitle(0, QStringLiteral("Owner"));
        dialog.setChoice(9, 0);
        // First OK declined at the confirmation: the dialog stays; the second is confirmed.
        f.ui.alertAnswers = {kAlertFirstButtonReturn + 1};
        EXPECT_FALSE(dialog.okButtonClicked());
        EXPECT_EQ(f.cardSettings.select("CustomizeSettings")->front()->text("FreeColumn1Title").value_or(""), "");
        f.ui.alertAnswers = {kAlertFirstButtonReturn};
        // The hook has to return a plain number, so an OK that did not close the dialog would come
        // out as -1 and not pass for a stored run.
        return dialog.okButtonClicked().value_or(-1);
    };
    f.ui.dialogs["mCustomizeWindow"] = [](UiDialog& d) { return d.execDialog(); };
    f.cardLibrary.customizeButtonClicked();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(f.cardLibrary.columns()[9], (LibraryColumnState{"Owner", false}));

    // Cancel: nothing applied.
    f.cardLibrary.hooks.customizeWindow = [](CustomizeController& dialog) {
        // The title is changed in the dialog and then cancelled. The table must keep "Owner" from
        // the first run, which shows that the library reads the settings again after a stored
        // result and not from the dialog's unsaved values.
        dialog.setTitle(0, QStringLiteral("Other"));
        return dialog.cancelButtonClicked();
    };
    f.cardLibrary.customizeButtonClicked();
    EXPECT_EQ(f.cardLibrary.columns()[9].title, "Owner");
}

// A save the store refuses: the user reads that the column settings were not saved (the program
// goes on), not the start-up's "cannot be opened, ends" panel; nothing is applied.
TEST(CustomizeControllerTest, AFailedSaveSaysTheColumnsWereNotSaved) {
    LibraryFixture f;
    CustomizeController dialog(LibraryKind::Card, f.ui, f.cardSettings);
    ASSERT_TRUE(dialog.setData());
    // setData has already stored the row, so OK leads to an UPDATE, and the trigger aborts it. The
    // word given to RAISE comes back as the store's error text, which is how the test recognises
    // it in the alert's details below.
    SqliteDatabase(f.cardSettings.storePath())
        .exec("CREATE TRIGGER refuse_columns BEFORE UPDATE ON ZCUSTOMIZESETTINGS BEGIN SELECT RAISE(ABORT, 'refused'); END");
    dialog.setTitle(0, QStringLiteral("Owner"));
    // One answer for the confirmation and one for the failure alert that follows it.
    f.ui.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    // Unlike a declined confirmation, which gives an empty result and keeps the dialog open, a
    // failed save ends it with kDialogNotStored.
    EXPECT_EQ(dialog.okButtonClicked(), kDialogNotStored);
    ASSERT_EQ(f.ui.shown.size(), 2U);  // the confirmation, then the failure
    const auto& failure = f.ui.shown[1];
    EXPECT_EQ(failure.kind, apptest::FakeUiPort::Kind::Alert);
    EXPECT_EQ(failure.alert.style, AlertStyle::Critical);
    EXPECT_EQ(failure.alert.messageText, Strings::localized(QStringLiteral("MESSAGE_ERROR_SAVE_CUSTOMIZE")));
    EXPECT_FALSE(failure.alert.messageText.contains(QStringLiteral("ends")));
    EXPECT_TRUE(failure.alert.informativeText.contains(QStringLiteral("refused")));
    // The select goes through the manager that held the refused change, so this also checks that
    // "Owner" does not linger there as if it had been stored.
    EXPECT_EQ(f.cardSettings.select("CustomizeSettings")->front()->text("FreeColumn1Title").value_or(""), "");
}

} // namespace

// The card and drive record editors over a store in a temporary folder and the scripted port:
// the error table in its order, the limits after trimming, the registration rules, the two-step
// OK, edits, failed saves (refused by a trigger another writer installed) that leave nothing
// pending, a two-disk drive registered from a simulated lab, and the edited signal observed on a
// private session bus.
#include "model/support/StorageLabSupport.h"
#include "model/support/WatcherSettle.h"

#include "app/core/EditedNotification.h"
#include "app/core/RecordEditors.h"
#include "app/support/AppTestSupport.h"
#include "app/support/CardTabTestSupport.h"
#include "app/support/PrivateBus.h"

#include "model/base/NotificationCenter.h"
#include "model/base/SessionBusNames.h"
#include "model/base/Strings.h"
#include "model/storage/StorageDevice.h"
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"
#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/SqliteDatabase.h"
#include "store/StorageInformation.h"
#include "store/StoreContainer.h"

#include <QAction>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The result comes from the string table loaded at the moment of the call, so a test must build
// its EditorFixture, which holds the shipped resources, before it asks for expected texts.
QString L(const char* key) { return Strings::localized(QString::fromLatin1(key)); }
// The character is Latin-1, so n characters are exactly n UTF-16 code units, the unit in which the
// editors' limits are tested.
QString repeat(char c, int n) { return QString(n, QLatin1Char(c)); }
std::array<QString, 3> cols(const QString& a, const QString& b, const QString& c) { return {a, b, c}; }

using Kind = apptest::FakeUiPort::Kind;

// A store of its own in a temporary folder, the port, and the edited signal counted.
class EditorFixture {
public:
    // The initialiser list leans on the declaration order of the members: dir must exist before
    // container takes its path, and container before the two managers are fetched from it.
    EditorFixture()
        : container(std::filesystem::path(dir.path().toStdString())),
          cards(container.getInstance(KivInformation::kEntity)),
          drives(container.getInstance(StorageInformation::kEntity)) {
        apptest::ensureApplication();
    }

    // The library settings row with the three free-column titles.
    void titles(const char* entity, const char* prefix, std::array<const char*, 3> t) {
        // The settings row is reached through the card manager even when the entity is the storage
        // one, as the two-disk drive test does. An existing row is reused, so calling this twice
        // does not add a second settings row.
        auto rows = cards.select(entity);
        ASSERT_TRUE(rows);
        auto row = rows->empty() ? cards.newRecord(entity) : rows->front();
        // The column name is prefix, number and "Title": "FreeColumn" with i = 0 gives
        // FreeColumn1Title. The storage entity spells its prefix with a small f, which is why the
        // prefix is a parameter.
        for (int i = 0; i < 3; ++i)
            row->setText(std::string(prefix) + std::to_string(i + 1) + "Title", std::string(t[static_cast<std::size_t>(i)]));
        // save() yields something that tests true on failure, so a false result is the success
        // here and throughout these tests.
        ASSERT_FALSE(cards.save());
    }
    void cardTitles(std::array<const char*, 3> t) { titles("CustomizeSettings", "FreeColumn", t); }

    // Gives null both when the query fails and when no card has the serial; the tests use that
    // null as proof that nothing was registered.
    std::shared_ptr<KivInformation> card(const QString& serial) {
        auto rows = cards.select<KivInformation>(StorePredicate::equal("SerialNumber", serial.toStdString()));
        return rows && !rows->empty() ? rows->front() : nullptr;
    }
    // Stores a card directly through the manager, without an editor, so the edited counter stays
    // as it was.
    std::shared_ptr<KivInformation> addCard(const QString& serial, const QString& name) {
        auto r = cards.newRecord<KivInformation>();
        r->setText("SerialNumber", serial.toStdString());
        r->setText("MediaName", name.toStdString());
        r->setText("Series", "Kiv-1");
        EXPECT_FALSE(cards.save());
        return r;
    }
    // Another writer of the store file (what a failing disk or a second program would be).
    void sql(const std::string& statement) { SqliteDatabase(cards.storePath()).exec(statement); }
    // Opens the store file on its own instead of asking the manager, so the answer is what was
    // really written and not the values of records held in memory.
    std::string scalar(const std::string& statement) { return SqliteDatabase(cards.storePath()).scalarText(statement); }

    // The callback is the editor's report of a stored change; counting it lets a test tell a save
    // from a refusal or a failure.
    std::unique_ptr<EditMediaInfo> mediaEditor() {
        return std::make_unique<EditMediaInfo>(ui, cards, [this] { ++edited; });
    }
    // One answer per panel or alert the step shows.
    void expectAnswers(int n) {
        // Answers left from an earlier step are dropped first, so a step that shows fewer panels
        // than planned cannot feed its spare answers to the next one.
        ui.alertAnswers.clear();
        for (int i = 0; i < n; ++i) ui.alertAnswers.push_back(kAlertFirstButtonReturn);
    }

    // Keep this order. Members are destroyed from the bottom up, so the container is gone before
    // the temporary folder that holds its store files is deleted, and the two references never
    // outlive the container during use.
    apptest::ShippedResources resources;
    QTemporaryDir dir;
    StoreContainer container;
    CoreDataManager& cards;
    CoreDataManager& drives;
    apptest::FakeUiPort ui;
    int edited = 0;
};

// The default life of 90 stands for an ordinary reading; -1 is the value for a card without one.
// The model name is derived from the series: "Kiv-1" becomes "KIV-Kiv-1".
KivRegistration newCard(const QString& serial, const QString& series = QStringLiteral("Kiv-1"), int life = 90) {
    return {serial, series, QStringLiteral("KIV-") + series, life};
}

// Both presses of OK.
void confirmAndSave(RecordEditor& editor) {
    // The first press moves to the confirmation even when the input is invalid; the checks and
    // their error panel come with the second. A failed ASSERT leaves just this helper, so the
    // calling test goes on and its own checks report the rest.
    editor.ok();
    ASSERT_TRUE(editor.state().confirmationShown);
    editor.ok();
}

// ---- The error table ------------------------------------------------------------------------

struct ErrorCase {
    // Names the case in the failure trace and plays no part in the check.
    const char* what;
    QString name;
    std::array<QString, 3> free;
    QString comment;
    QString code;
    QString message;      // as shown
    QString informative;  // as shown
};

// The earlier rows break several rules at once, so the code that appears shows which check runs
// first: name, then the titled free columns, then the comment, then the duplicate name. The first
// row breaks the name, free column and comment limits and must show 0002 alone.
TEST(RecordEditorsTest, CardErrorsComeInTheTableOrderAndSaveNothing) {
    EditorFixture f;  // first: the texts below are the shipped table's
    // One code unit over the limit of 32 for names and free columns; the 257 in the rows below is
    // likewise one over the limit of 256 for comments.
    const QString long33 = repeat('n', 33);
    QString freeMessage = L("MESSAGE_ERROR_TOO_LONG_FREE_COLUMN");
    // The replacement works on a copy, because freeMessage must keep its placeholder for the next
    // title. The title itself holds a percent sign, which has to reach the user unchanged.
    const QString reelMessage = QString(freeMessage).replace(QLatin1String("%@"), QStringLiteral("Reel 50%"));
    const QString shootMessage = QString(freeMessage).replace(QLatin1String("%@"), QStringLiteral("Shoot"));
    // Free columns and the comment share code 0003, so the message is what tells them apart. In
    // the third row column two has 80 characters but no title and is passed over; column three,
    // with 33, is the one reported.
    const std::vector<ErrorCase> cases = {
        {"name first", long33, cols(long33, {}, {}), repeat('c', 257), QStringLiteral("0002"), L("MESSAGE_ERROR_TOO_LONG_MEDIA_NAME"), L("ERROR_0002")},
        {"free column before comment", QStringLiteral("ok"), cols(long33, {}, {}), repeat('c', 257), QStringLiteral("0003"), reelMessage, {}},
        {"an untitled column is not checked", QStringLiteral("ok"), cols({}, repeat('x', 80), long33), {}, QStringLiteral("0003"), shootMessage, {}},
        {"comment before the duplicate", QStringLiteral("Taken"), cols({}, {}, {}), repeat('c', 257), QStringLiteral("0003"), L("MESSAGE_ERROR_TOO_LONG_COMMENT"), L("ERROR_0003")},
        {"duplicate name", QStringLiteral("  Taken\t"), cols({}, {}, {}), {}, QStringLiteral("0001"), L("MESSAGE_ERROR_SAME_MEDIA_NAME"), L("ERROR_0001")},
        {"duplicate name between wide blanks", QStringLiteral("\u3000Taken\u00A0"), cols({}, {}, {}), {}, QStringLiteral("0001"), L("MESSAGE_ERROR_SAME_MEDIA_NAME"), L("ERROR_0001")},
    };
    // The empty second title takes that column out of use. The titles are stored before the first
    // editor is made, since the editors below depend on them.
    f.cardTitles({"Reel 50%", "", "Shoot"});
    f.addCard(QStringLiteral("OTHER"), QStringLiteral("Taken"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new editor but the same serial NEW1, which works because no case may
        // leave a record behind.
        auto editor = f.mediaEditor();
        editor->setNewRegisterData(newCard(QStringLiteral("NEW1")));
        editor->setName(c.name);
        for (int i = 0; i < 3; ++i) editor->setFreeColumn(i, c.free[static_cast<std::size_t>(i)]);
        editor->setComment(c.comment);
        f.ui.shown.clear();
        f.expectAnswers(1);
        confirmAndSave(*editor);
        ASSERT_EQ(f.ui.shown.size(), 1U);
        EXPECT_EQ(f.ui.shown[0].kind, Kind::ErrorPanel);
        EXPECT_EQ(f.ui.shown[0].code, c.code);
        EXPECT_EQ(f.ui.shown[0].alert.messageText, c.message);
        EXPECT_EQ(f.ui.shown[0].alert.informativeText, c.informative);
        // Back to entry with the text as typed; nothing saved, nothing told.
        EXPECT_FALSE(editor->state().confirmationShown);
        // An empty result means the dialog is still open, unlike a cancel, which sets one.
        EXPECT_FALSE(editor->state().result);
        // Trimming serves the comparison and the stored value, not the field: "  Taken\t" is
        // refused as a duplicate of "Taken" yet stays on screen with its blanks.
        EXPECT_EQ(editor->state().name, c.name);
        EXPECT_EQ(editor->state().comment, c.comment);
        EXPECT_FALSE(f.card(QStringLiteral("NEW1")));
        EXPECT_FALSE(f.cards.hasChanges());
        EXPECT_EQ(f.edited, 0);
    }
}

// The limits apply to the trimmed text in UTF-16 code units. 31 letters and "é" make 32 and pass;
// 31 letters and "𝄞" make 33 and are refused, although both look like 32 characters.
TEST(RecordEditorsTest, LimitsCountCodeUnitsAfterTrimming) {
    struct Case {
        const char* what;
        QString name, free1, comment;
        QString refusedWith;  // empty: saved
    };
    // "é" is one code unit, "𝄞" two.
    const std::vector<Case> cases = {
        {"name 32", repeat('a', 31) + QStringLiteral("é"), {}, {}, {}},
        {"name 33", repeat('b', 33), {}, {}, QStringLiteral("0002")},
        {"name 32 between blanks and tabs", QStringLiteral(" \t") + repeat('c', 32) + QStringLiteral("  \t"), {}, {}, {}},
        {"name 32 between a no-break and an ideographic space", QStringLiteral("\u00A0") + repeat('p', 32) + QStringLiteral("\u3000"), {}, {}, {}},
        {"comment 256 after a narrow no-break space", QStringLiteral("j"), {}, QStringLiteral("\u202F") + repeat('k', 256), {}},
        {"name 33 by a two-unit character", repeat('d', 31) + QStringLiteral("𝄞"), {}, {}, QStringLiteral("0002")},
        {"free column 32", QStringLiteral("e"), QStringLiteral("  ") + repeat('f', 32) + QStringLiteral(" "), {}, {}},
        {"free column 33", QStringLiteral("g"), repeat('f', 33), {}, QStringLiteral("0003")},
        {"comment 256", QStringLiteral("h"), {}, QStringLiteral("\t") + repeat('k', 256) + QStringLiteral("\t"), {}},
        {"comment 257", QStringLiteral("i"), {}, repeat('k', 257), QStringLiteral("0003")},
    };
    EditorFixture f;
    // The first column needs a title here, because an untitled column is not checked and the
    // 33-character case would then be saved.
    f.cardTitles({"Reel", "", ""});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Accepted cases stay in the store for the rest of the loop, so each case needs its own
        // serial. The names differ for the same reason: a repeated one would be refused with 0001
        // instead of the expected result.
        const QString serial = QStringLiteral("L%1").arg(++n);
        auto editor = f.mediaEditor();
        editor->setNewRegisterData(newCard(serial));
        editor->setName(c.name);
        editor->setFreeColumn(0, c.free1);
        editor->setComment(c.comment);
        f.ui.shown.clear();
        f.expectAnswers(1);
        confirmAndSave(*editor);
        // Either way exactly one panel appears, the completion alert or the error, which is why
        // one answer is enough for both kinds of case.
        ASSERT_EQ(f.ui.shown.size(), 1U);
        const auto record = f.card(serial);
        if (c.refusedWith.isEmpty()) {
            EXPECT_EQ(f.ui.shown[0].alert.messageText, L("MESSAGE_COMPLETE_ENTRY"));
            ASSERT_TRUE(record);
            // Stored trimmed of blanks and tabs.
            EXPECT_EQ(record->text("MediaName"), c.name.trimmed().toStdString());
            EXPECT_EQ(record->text("FreeColumn1"), c.free1.trimmed().toStdString());
            EXPECT_EQ(record->text("Comment"), c.comment.trimmed().toStdString());
        } else {
            EXPECT_EQ(f.ui.shown[0].code, c.refusedWith);
            EXPECT_FALSE(record);
        }
    }
}

// ---- Registration, edit and the two steps ---------------------------------------------------

TEST(RecordEditorsTest, RegistrationStoresTheReadingByTheRules) {
    // healthText is the expected NewRewritingLife, and readings the expected history of the card:
    // empty when registration must not store a reading.
    struct Case {
        QString series;
        int life;
        std::string healthText;
        std::vector<std::int64_t> readings;
    };
    // A life of -1 stores "-" and no reading, and "Kiv PRO" does the same even with 80 given. Zero
    // is a real reading, stored as "Bad" with a history of {0}, so it must not be taken for a
    // missing one. "Kiv PRO+" does get its reading, so the series cannot be matched by its
    // beginning.
    const std::vector<Case> cases = {
        {QStringLiteral("Kiv PRO"), 80, "-", {}},
        {QStringLiteral("Kiv-1"), -1, "-", {}},
        {QStringLiteral("Kiv-1"), 0, "Bad", {0}},
        {QStringLiteral("Kiv PRO+"), 100, "Good", {100}},
    };
    EditorFixture f;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.series.toStdString() + " " + std::to_string(c.life));
        const QString serial = QStringLiteral("R%1").arg(++n);
        auto editor = f.mediaEditor();
        // The serial is not in the store, so the registration data decides that this is an entry
        // and not a change. The KivRegistration object lives until the end of this statement;
        // nothing later may rely on the pointer.
        ASSERT_TRUE(editor->prepare(serial, std::make_unique<KivRegistration>(newCard(serial, c.series, c.life)).get()));
        EXPECT_EQ(editor->state().windowTitle, L("TITLE_ENTRY_KIV"));
        EXPECT_EQ(editor->state().confirmationMessage, L("MESSAGE_EDIT_ENTRY"));
        EXPECT_EQ(editor->state().series, c.series);
        editor->setName(QStringLiteral("Card %1").arg(n));
        f.ui.shown.clear();
        f.expectAnswers(1);
        // The fixture is shared by all cases, so the counter keeps growing and each case checks an
        // increase of one, not a total.
        const int before = f.edited;
        confirmAndSave(*editor);
        EXPECT_EQ(editor->state().result, kDialogStored);
        EXPECT_EQ(f.edited, before + 1);
        ASSERT_EQ(f.ui.shown.size(), 1U);
        EXPECT_EQ(f.ui.shown[0].alert.messageText, L("MESSAGE_COMPLETE_ENTRY"));
        const auto record = f.card(serial);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->text("Series"), c.series.toStdString());
        EXPECT_EQ(record->text("ModelName"), ("KIV-" + c.series).toStdString());
        EXPECT_EQ(record->text("NewRewritingLife"), c.healthText);
        EXPECT_TRUE(record->date("RegisteredDate"));
        // The two dates must be identical, not merely close: a fresh registration is also the
        // latest information about the card.
        EXPECT_EQ(record->date("RegisteredDate"), record->date("LatestMediaInfo"));
        const auto readings = record->RewritingLife();
        ASSERT_TRUE(readings);
        std::vector<std::int64_t> lives;
        // A reading without a value becomes -999, which no case expects, so it fails the
        // comparison instead of passing as a zero.
        for (const auto& r : *readings) lives.push_back(r->RewritingLife().value_or(-999));
        EXPECT_EQ(lives, c.readings);
    }
    // A card of the watcher: a PCIe card without the expire bit has no reading.
    cardtabtest::FakeCard card(QStringLiteral("W1"), QStringLiteral("Kiv-1"));
    // A counter of 30 is wear, so the life is 100 - 30 = 70. With the second argument true the
    // same card gives -1, the value that registers without a reading.
    card.setLifeCounter(30);
    EXPECT_EQ(KivRegistration::fromCard(card, false).rewritingLife, 70);
    EXPECT_EQ(KivRegistration::fromCard(card, true).rewritingLife, -1);
    EXPECT_EQ(KivRegistration::fromCard(card, true).serialNumber, QStringLiteral("W1"));
}

// No answers are queued in this test, because neither the first OK nor a cancel may show a panel.
TEST(RecordEditorsTest, TheFirstOkNeverSavesAndCancelSavesNothing) {
    EditorFixture f;
    auto editor = f.mediaEditor();
    editor->setNewRegisterData(newCard(QStringLiteral("T1")));
    editor->setName(QStringLiteral("First"));
    editor->ok();
    EXPECT_TRUE(editor->state().confirmationShown);
    EXPECT_TRUE(f.ui.shown.empty());
    EXPECT_FALSE(f.card(QStringLiteral("T1")));
    // Frozen: typing does not reach the fields.
    editor->setName(QStringLiteral("Changed"));
    EXPECT_EQ(editor->state().name, QStringLiteral("First"));
    editor->cancel();
    EXPECT_EQ(editor->state().result, kDialogNotStored);
    editor->ok();  // ended: nothing more happens
    EXPECT_FALSE(f.card(QStringLiteral("T1")));
    EXPECT_TRUE(f.ui.shown.empty());
    EXPECT_EQ(f.edited, 0);

    // Without a serial OK does nothing at all.
    auto none = f.mediaEditor();
    none->setNewRegisterData(newCard(QString()));
    none->ok();
    EXPECT_FALSE(none->state().confirmationShown);
    // A serial that is neither in the store nor backed by registration data leaves nothing to
    // edit, and prepare reports that with false.
    EXPECT_FALSE(none->prepare(QStringLiteral("UNKNOWN"), nullptr));
}

// An edit is told from an entry by the stored record that prepare finds for the serial. It writes
// the texts the user can type and must leave the health text, set to "Warning" here, as it was.
TEST(RecordEditorsTest, AnEditChangesTheUsersTextsOnly) {
    EditorFixture f;
    f.cardTitles({"Reel", "", "Shoot"});
    auto record = f.addCard(QStringLiteral("E1"), QStringLiteral("Old"));
    record->setText("FreeColumn2", "kept in an untitled column");
    record->setText("FreeColumn3", "S3");
    record->setText("NewRewritingLife", "Warning");
    ASSERT_FALSE(f.cards.save());
    // This second card exists for its empty name: it makes an empty name a duplicate in the
    // refusal below.
    f.addCard(QStringLiteral("E2"), QString());

    auto editor = f.mediaEditor();
    ASSERT_TRUE(editor->prepare(QStringLiteral("E1"), nullptr));
    EXPECT_EQ(editor->state().windowTitle, L("TITLE_CHANGE_KIV"));
    EXPECT_EQ(editor->state().confirmationMessage, L("MESSAGE_EDIT_CHANGE"));
    EXPECT_EQ(editor->state().name, QStringLiteral("Old"));
    EXPECT_EQ(editor->state().freeColumns[2], QStringLiteral("S3"));
    EXPECT_EQ(editor->state().freeColumnInUse, (std::array<bool, 3>{true, false, true}));
    // One of the three columns has no title, so the window is shorter by exactly one row.
    EXPECT_EQ(editor->state().windowHeight, RecordEditor::kWindowHeight - RecordEditor::kFreeColumnRowHeight);

    // The empty name another card holds is refused.
    editor->setName(QString());
    f.expectAnswers(1);
    confirmAndSave(*editor);
    ASSERT_EQ(f.ui.shown.size(), 1U);
    EXPECT_EQ(f.ui.shown[0].code, QStringLiteral("0001"));

    // Its own name again, a new comment.
    f.ui.shown.clear();
    editor->setName(QStringLiteral("Old"));
    editor->setComment(QStringLiteral(" night shoot "));
    f.expectAnswers(1);
    confirmAndSave(*editor);
    EXPECT_EQ(editor->state().result, kDialogStored);
    ASSERT_EQ(f.ui.shown.size(), 1U);
    EXPECT_EQ(f.ui.shown[0].alert.messageText, L("MESSAGE_COMPLETE_CHANGE"));
    EXPECT_EQ(f.edited, 1);
    // quote() shows empty text as '' and NULL as NULL, so the two can be told apart; a bare NULL
    // would turn the whole concatenation into NULL. The untitled second column is expected to end
    // as empty text, and the comment is stored without its blanks.
    EXPECT_EQ(f.scalar("SELECT ZMEDIANAME || '/' || ZCOMMENT || '/' || quote(ZFREECOLUMN2) || '/' || ZFREECOLUMN3 || '/' || "
                       "ZNEWREWRITINGLIFE FROM ZKIVINFORMATION WHERE ZSERIALNUMBER = 'E1'"),
              "Old/night shoot/''/S3/Warning");
}

// The editor starts as an entry, and the same serial is stored by someone else before OK. The save
// must look for the record again and update it, as a second insert would leave two rows for one
// card.
TEST(RecordEditorsTest, ACardRegisteredMeanwhileIsUpdated) {
    EditorFixture f;
    auto editor = f.mediaEditor();
    editor->setNewRegisterData(newCard(QStringLiteral("M1")));
    editor->setName(QStringLiteral("Mine"));
    f.addCard(QStringLiteral("M1"), QStringLiteral("Theirs"));
    f.expectAnswers(1);
    confirmAndSave(*editor);
    EXPECT_EQ(editor->state().result, kDialogStored);
    EXPECT_EQ(f.ui.shown.back().alert.messageText, L("MESSAGE_COMPLETE_ENTRY"));
    // Count and name come in one string: "1Mine" means a single row that carries the editor's
    // name, not "Theirs".
    EXPECT_EQ(f.scalar("SELECT count(*) || ZMEDIANAME FROM ZKIVINFORMATION WHERE ZSERIALNUMBER = 'M1'"), "1Mine");
}

// ---- Failed saves ---------------------------------------------------------------------------

TEST(RecordEditorsTest, AFailedSaveReturnsToEntryAndLeavesNothingPending) {
    EditorFixture f;
    f.addCard(QStringLiteral("X0"), QStringLiteral("Existing"));
    // The trigger aborts every insert into the card table, so the save fails in the database after
    // the editor's own checks have passed. It is created after X0 is stored, which would otherwise
    // be refused too.
    f.sql("CREATE TRIGGER refuse_card BEFORE INSERT ON ZKIVINFORMATION BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto editor = f.mediaEditor();
    // A life of 50 means the registration also creates a reading, a second record that has to
    // disappear with the card when the save fails.
    editor->setNewRegisterData(newCard(QStringLiteral("X1"), QStringLiteral("Kiv-1"), 50));
    editor->setName(QStringLiteral("  Typed  "));
    editor->setComment(QStringLiteral("as typed"));
    f.expectAnswers(1);
    confirmAndSave(*editor);
    ASSERT_EQ(f.ui.shown.size(), 1U);
    EXPECT_EQ(f.ui.shown[0].alert.messageText, L("MESSAGE_ERROR_ENTRY"));
    EXPECT_EQ(f.ui.shown[0].alert.style, AlertStyle::Critical);
    EXPECT_FALSE(editor->state().result);
    EXPECT_FALSE(editor->state().confirmationShown);
    EXPECT_EQ(editor->state().name, QStringLiteral("  Typed  "));
    EXPECT_EQ(editor->state().comment, QStringLiteral("as typed"));
    EXPECT_FALSE(f.cards.hasChanges());
    EXPECT_EQ(f.edited, 0);

    // A later save of the same manager writes nothing of it.
    f.sql("DROP TRIGGER refuse_card");
    auto other = f.card(QStringLiteral("X0"));
    other->setText("Comment", "later");
    ASSERT_FALSE(f.cards.save());
    EXPECT_EQ(f.scalar("SELECT count(*) FROM ZKIVINFORMATION"), "1");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM ZREWRITINGLIFES"), "0");

    // The user tries again: saved once, with one reading.
    f.ui.shown.clear();
    f.expectAnswers(1);
    // The same editor is used again without preparing it: the failure put it back to entry, so it
    // needs both presses once more.
    confirmAndSave(*editor);
    EXPECT_EQ(editor->state().result, kDialogStored);
    EXPECT_EQ(f.edited, 1);
    EXPECT_EQ(f.scalar("SELECT ZMEDIANAME FROM ZKIVINFORMATION WHERE ZSERIALNUMBER = 'X1'"), "Typed");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM ZREWRITINGLIFES"), "1");

    // An edit that fails keeps the stored record and gives the in-memory one its values back.
    f.sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON ZKIVINFORMATION BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto edit = f.mediaEditor();
    ASSERT_TRUE(edit->prepare(QStringLiteral("X1"), nullptr));
    edit->setName(QStringLiteral("Renamed"));
    f.ui.shown.clear();
    f.expectAnswers(1);
    confirmAndSave(*edit);
    ASSERT_EQ(f.ui.shown.size(), 1U);
    EXPECT_EQ(f.ui.shown[0].alert.messageText, L("MESSAGE_ERROR_CHANGE"));
    EXPECT_EQ(edit->state().name, QStringLiteral("Renamed"));
    // This reads the record through the manager, and the next line reads the file. Both must hold
    // "Typed": a record left as "Renamed" in memory could be written by a later save.
    EXPECT_EQ(f.card(QStringLiteral("X1"))->text("MediaName"), "Typed");
    EXPECT_EQ(f.scalar("SELECT ZMEDIANAME FROM ZKIVINFORMATION WHERE ZSERIALNUMBER = 'X1'"), "Typed");
    EXPECT_EQ(f.edited, 1);
}

// ---- The drive editor -----------------------------------------------------------------------

using storagetest::LabDiskJson;
using storagetest::LabDriveJson;

// A lab of drives watched by the program's watcher.
class DriveLab {
public:
    // The watcher posts its work to the queue, so settling here lets the tests find the device
    // list filled. The check is an EXPECT because a fatal assertion cannot be used in a
    // constructor.
    explicit DriveLab(const std::vector<LabDriveJson>& drives)
        : lab(drives), watcher(lab.tree(), queue, DeviceClasses::standard(), center) {
        EXPECT_TRUE(watcher.startStorageWatcher());
        watchertest::settle(queue, &watcher);
    }
    // Gives null when the watcher lists fewer drives, so each test asserts the pointer before
    // using it.
    std::shared_ptr<StorageDevice> device(std::size_t i = 0) const {
        const auto& list = watcher.getDeviceList_Storage();
        return i < list.size() ? list[i] : nullptr;
    }

    // The watcher is built from the three members above it and therefore stands last: it is
    // created after them and destroyed before them.
    storagetest::StorageLab lab;
    NotificationCenter center;
    platform::QueueDispatcher queue;
    DeviceWatcher watcher;
};

// A drive with two disks has two serials but must give one record, whose serial field joins them
// with "|". Model and series come from the last disk.
TEST(RecordEditorsTest, ATwoDiskDriveIsRegisteredAsOneRecord) {
    DriveLab lab({LabDriveJson{.id = "jbod",
                               .product = "QTR-RA",
                               .serials = {"S1", "S2"},
                               .disks = {LabDiskJson{}, LabDiskJson{}},
                               .extra = R"("raid": { "mode": "JBOD" })"}});
    const auto device = lab.device();
    ASSERT_TRUE(device);
    // The checks below tell little unless the lab really produced two disks and two serials, so
    // that is settled first.
    ASSERT_EQ(device->disks().size(), 2U);
    const QStringList serials = device->serialNumberArray();
    ASSERT_EQ(serials.size(), 2);

    EditorFixture f;
    f.titles("CustomizeSettingsStorage", "freeColumn", {"Rack", "", ""});
    EditStorageInfo editor(f.ui, f.drives);
    // The drive is asked for by its last serial, and the record is later looked up by its first,
    // so the test passes only if either serial leads to the same drive.
    ASSERT_TRUE(editor.prepare(serials.back(), &lab.watcher));
    EXPECT_EQ(editor.state().windowTitle, L("TITLE_ENTRY_STORAGE"));
    EXPECT_EQ(editor.state().series, device->seriesName());
    EXPECT_EQ(editor.state().modelName, device->modelNameQTR());
    EXPECT_EQ(editor.device(), device);
    editor.setName(QStringLiteral("Edit bay"));
    editor.setFreeColumn(0, QStringLiteral("A3"));
    f.expectAnswers(1);
    confirmAndSave(editor);
    EXPECT_EQ(editor.state().result, kDialogStored);
    EXPECT_EQ(f.ui.shown.back().alert.messageText, L("MESSAGE_COMPLETE_ENTRY"));
    const auto rows = f.drives.selectStorageInformationBySerialNumbers({serials.front().toStdString()});
    ASSERT_TRUE(rows && rows->size() == 1U);
    const auto& record = *rows->front();
    EXPECT_EQ(record.text("serialNumber"), serials.join(QLatin1Char('|')).toStdString());
    const auto& last = *device->disks().back();
    EXPECT_EQ(record.text("modelName"), last.modelNameQTR().toStdString());
    EXPECT_EQ(record.text("series"), last.seriesName().toStdString());
    EXPECT_EQ(record.text("raidMode"), "JBOD");
    EXPECT_EQ(record.text("mediaName"), "Edit bay");
    EXPECT_EQ(record.text("freeColumn1"), "A3");
    EXPECT_EQ(record.text("freeColumn2"), "");
    EXPECT_EQ(record.date("registeredDate"), record.date("latestMediaInfo"));

    // The same drive again by the record's list: its edit, under the storage titles.
    EditStorageInfo again(f.ui, f.drives);
    // Without a watcher the joined serial list must be enough to find the stored record. The
    // editor then works from the store alone and has no device.
    ASSERT_TRUE(again.prepare(serials.join(QLatin1Char('|')), nullptr));
    EXPECT_EQ(again.state().windowTitle, L("TITLE_CHANGE_STORAGE"));
    EXPECT_EQ(again.state().name, QStringLiteral("Edit bay"));
    EXPECT_FALSE(again.device());
}

// One editor is taken through a refused entry, then pointed at another record, to show that
// nothing of the earlier drive survives the second preparation.
TEST(RecordEditorsTest, DriveEditorChecksItsNamesAndNeverRegistersAStaleDrive) {
    DriveLab lab({LabDriveJson{.id = "one", .product = "QTR-H1", .serials = {"D1"}}});
    const auto device = lab.device();
    ASSERT_TRUE(device);
    const QString serial = device->serialNumberArray().front();
    EditorFixture f;
    auto add = [&](const std::string& serials, const std::string& name) {
        auto r = f.drives.newRecord<StorageInformation>();
        r->setText("serialNumber", serials);
        r->setText("mediaName", name);
        EXPECT_FALSE(f.drives.save());
        return r;
    };
    add("OTHER1|OTHER2", "Taken");
    // A serial list is matched by whole members. A plain text search would find our serial inside
    // this longer one and open the wrong record for a change.
    add(serial.toStdString() + "X", "Substring");  // another drive's serial merely contains ours

    EditStorageInfo editor(f.ui, f.drives);
    ASSERT_TRUE(editor.prepare(serial, &lab.watcher));
    EXPECT_EQ(editor.state().windowTitle, L("TITLE_ENTRY_STORAGE"));  // a substring is not a member
    struct Case {
        QString name;
        QString code, message;
    };
    const std::vector<Case> cases = {{repeat('n', 33), QStringLiteral("0002"), L("MESSAGE_ERROR_TOO_LONG_DISK_NAME")},
                                     {QStringLiteral("Taken"), QStringLiteral("0001"), L("MESSAGE_ERROR_SAME_DISK_NAME")}};
    for (const auto& c : cases) {
        f.ui.shown.clear();
        editor.setName(c.name);
        f.expectAnswers(1);
        confirmAndSave(editor);
        ASSERT_EQ(f.ui.shown.size(), 1U);
        EXPECT_EQ(f.ui.shown[0].code, c.code);
        EXPECT_EQ(f.ui.shown[0].alert.messageText, c.message);
    }

    // An edit's preparation forgets the drive: once its record has gone, the save registers
    // nothing (not the drive prepared before).
    auto mine = add("GONE1", "Gone");
    // Until this call the editor still holds the lab drive from prepare, which is what a save
    // could register by mistake.
    editor.setEditRegisterInfo(*std::static_pointer_cast<StorageInformation>(mine));
    EXPECT_FALSE(editor.device());
    // With the record deleted there is nothing to update, and with the drive forgotten there is
    // nothing to register, so the save has to end in the entry error.
    f.drives.deleteRecord(mine);
    ASSERT_FALSE(f.drives.save());
    editor.setName(QStringLiteral("Fresh"));
    f.ui.shown.clear();
    f.expectAnswers(1);
    confirmAndSave(editor);
    ASSERT_EQ(f.ui.shown.size(), 1U);
    EXPECT_EQ(f.ui.shown[0].alert.messageText, L("MESSAGE_ERROR_ENTRY"));
    EXPECT_FALSE(editor.state().result);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM ZSTORAGEINFORMATION WHERE ZMEDIANAME = 'Fresh'"), "0");
    EXPECT_FALSE(f.drives.hasChanges());

    // The name test ignores the drive's own record: it keeps its name.
    add(serial.toStdString(), "Mine");
    EditStorageInfo edit(f.ui, f.drives);
    ASSERT_TRUE(edit.prepare(serial, &lab.watcher));
    EXPECT_EQ(edit.state().windowTitle, L("TITLE_CHANGE_STORAGE"));
    // The name is left as loaded. Saving must not take the drive's own "Mine" for a duplicate.
    edit.setComment(QStringLiteral("kept"));
    f.ui.shown.clear();
    f.expectAnswers(1);
    confirmAndSave(edit);
    EXPECT_EQ(edit.state().result, kDialogStored);
    EXPECT_EQ(f.ui.shown.back().alert.messageText, L("MESSAGE_COMPLETE_CHANGE"));
}

// ---- The edited signal on a session bus -----------------------------------------------------

TEST(RecordEditorsTest, TheEditedSignalIsSentOnTheBusAfterASaveOnly) {
    apptest::ensureApplication();
    apptest::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    // Sender and listener are separate connections, so a counted signal has really travelled over
    // the bus.
    QDBusConnection sender = QDBusConnection::connectToBus(bus.address, QStringLiteral("editor-sender"));
    QDBusConnection listener = QDBusConnection::connectToBus(bus.address, QStringLiteral("editor-listener"));
    ASSERT_TRUE(sender.isConnected() && listener.isConnected());
    // The signal reaches a slot of an object of the test's; an action's trigger counts it.
    struct {
        int count = 0;
    } counter;
    // A bus connection delivers to a slot named by SLOT(), which needs a class with meta-object
    // data. QAction already has a trigger() slot, so the test needs no class of its own.
    QAction slot;
    QObject::connect(&slot, &QAction::triggered, [&] { ++counter.count; });
    // The empty service name accepts the signal from any sender, as the listener does not know the
    // sender's bus name.
    ASSERT_TRUE(listener.connect(QString(), QString::fromLatin1(sessionbus::kEditedPath),
                                 QString::fromLatin1(sessionbus::kEditedInterface),
                                 QString::fromLatin1(sessionbus::kEditedSignal), &slot, SLOT(trigger())));
    // Waits until wanted signals came, at most ms; the count.
    const auto waitFor = [&](int wanted, int ms = 5000) {
        // Returns as soon as the wanted count is reached. To prove that nothing more comes, ask
        // for one more than expected with a short limit: waitFor(3, 300) must run out and still
        // give 2.
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && counter.count < wanted) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return counter.count;
    };

    EditorFixture f;
    f.addCard(QStringLiteral("B0"), QStringLiteral("Taken"));
    // This editor reports a save by sending the real signal in place of counting, and the send
    // itself must succeed.
    const auto editor = [&] {
        return std::make_unique<EditMediaInfo>(f.ui, f.cards, [&] { EXPECT_TRUE(sendEditedNotification(sender)); });
    };
    // Cancelled, refused and failed: nothing on the bus.
    auto cancelled = editor();
    // B1 serves all three attempts and the registration after them, since none of the three may
    // store it.
    cancelled->setNewRegisterData(newCard(QStringLiteral("B1")));
    cancelled->ok();
    cancelled->cancel();
    auto refused = editor();
    refused->setNewRegisterData(newCard(QStringLiteral("B1")));
    refused->setName(QStringLiteral("Taken"));
    f.expectAnswers(1);
    confirmAndSave(*refused);
    f.sql("CREATE TRIGGER refuse_card BEFORE INSERT ON ZKIVINFORMATION BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = editor();
    // No name is typed, and that is allowed here: the one stored card is called "Taken", so the
    // empty name is no duplicate and the save gets as far as the trigger.
    failed->setNewRegisterData(newCard(QStringLiteral("B1")));
    f.expectAnswers(1);
    confirmAndSave(*failed);
    EXPECT_EQ(waitFor(1, 300), 0);
    f.sql("DROP TRIGGER refuse_card");

    // A registration, then an edit: one signal each.
    auto saved = editor();
    saved->setNewRegisterData(newCard(QStringLiteral("B1")));
    f.expectAnswers(1);
    confirmAndSave(*saved);
    ASSERT_EQ(saved->state().result, kDialogStored);
    // The counter is never reset, so the expected numbers are totals: 1 after the registration, 2
    // after the edit.
    EXPECT_EQ(waitFor(1), 1);
    auto edit = editor();
    ASSERT_TRUE(edit->prepare(QStringLiteral("B1"), nullptr));
    edit->setName(QStringLiteral("Renamed"));
    f.expectAnswers(1);
    confirmAndSave(*edit);
    EXPECT_EQ(waitFor(2), 2);
    EXPECT_EQ(waitFor(3, 300), 2);  // and no more

    // Qt keeps a named connection open until it is disconnected by name; letting the
    // QDBusConnection objects go out of scope would not close it.
    QDBusConnection::disconnectFromBus(QStringLiteral("editor-sender"));
    QDBusConnection::disconnectFromBus(QStringLiteral("editor-listener"));
}

}  // namespace

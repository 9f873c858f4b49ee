// The editors' and settings dialogs' windows on Qt's offscreen platform: an edit typed and
// confirmed through the card editor's window reaches the store; the drive editor's window
// shrinks for its untitled free columns; the rate window judges the typed text alike for Return
// and OK; the feature window's confirmation step grows it and OK stays off with both features off.
#include "app/core/RecordEditors.h"
#include "app/core/SettingsDialogs.h"
#include "app/support/AppTestSupport.h"
#include "app/support/Screenshots.h"
#include "app/widgets/RecordEditorDialog.h"
#include "app/widgets/SettingsDialogWidgets.h"

#include "model/base/Strings.h"
#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/RewritingLifeWarning.h"
#include "store/StorageInformation.h"
#include "store/StoreContainer.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>

#include <string_view>

#include <gtest/gtest.h>

namespace {

// Drives the dialogs through child widgets found by object name, then checks the window, the
// alerts caught by the fake UI port and the saved store or settings. The store tests save their
// rows first, load them into an editor or setting object, and build the dialog on that object
// last. Dialogs are shown without exec, so a click returns to the test, which can look at the
// state between two presses. A missing child is recorded as a failure but still returned as null,
// so a test that wants to stop there asserts on the pointer itself.
template <typename T> T* child(QWidget& w, const char* name) {
    T* found = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}

// Types text as the user would (textEdited is what the dialogs listen to).
void type(QLineEdit* field, const QString& text) {
    // setText does not emit textEdited, which Qt keeps for the user's own edits. The signal is
    // sent by hand, once the field already holds the text.
    field->setText(text);
    Q_EMIT field->textEdited(text);
}

// Keys as the user presses them, sent to the field (an unhandled key goes on to the dialog,
// whose default button takes Return).
void pressKey(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    // sendEvent delivers before it returns, so the key's effects can be checked at once and the
    // event may live on the stack.
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}
// Unlike type, this goes through the field's own key handling one character at a time: "5.5"
// reaches the dialog as "5", "5." and "5.5".
void typeKeys(QWidget* target, const QString& text) {
    // Qt's key codes of printable ASCII are the upper-case characters' codes.
    for (const QChar ch : text) pressKey(target, ch.toUpper().unicode(), QString(ch));
}

// A store in a temporary folder of its own for each instance. The order of the members matters:
// container is built from dir's path, so dir must be declared before it, and on destruction the
// container goes before its folder is removed.
class WidgetStore {
public:
    WidgetStore() : container(std::filesystem::path(dir.path().toStdString())) { apptest::ensureApplication(); }
    CoreDataManager& manager(const char* entity) { return container.getInstance(entity); }
    // Saves one row with the three column titles. The prefix "FreeColumn" with {"Reel",
    // "Production", ""} fills FreeColumn1Title, FreeColumn2Title and FreeColumn3Title, the last
    // one empty. The prefix is spelled differently for cards and drives, so it has to match the
    // entity.
    void settingsRow(const char* entity, const std::string& prefix, std::array<const char*, 3> titles) {
        auto& m = manager(entity);
        auto row = m.newRecord(entity);
        for (int i = 0; i < 3; ++i) row->setText(prefix + std::to_string(i + 1) + "Title", std::string(titles[static_cast<std::size_t>(i)]));
        ASSERT_FALSE(m.save());
    }
    apptest::ShippedResources resources;
    QTemporaryDir dir;
    StoreContainer container;
};

TEST(RecordEditorWidgetsTest, AnEditTypedAndConfirmedInTheCardWindowIsStored) {
    WidgetStore s;
    // The empty third title is what hides the third free column in the window below.
    s.settingsRow("CustomizeSettings", "FreeColumn", {"Reel", "Production", ""});
    auto& cards = s.manager(KivInformation::kEntity);
    auto record = cards.newRecord<KivInformation>();
    record->setText("SerialNumber", "W1");
    record->setText("MediaName", "Old name");
    record->setText("Series", "Kiv PRO X");
    record->setText("ModelName", "KIV-PX256");
    record->setDate("RegisteredDate", StoreClock::now());
    record->setDate("LatestMediaInfo", StoreClock::now());
    ASSERT_FALSE(cards.save());

    apptest::FakeUiPort ui;
    int edited = 0;
    EditMediaInfo editor(ui, cards, [&] { ++edited; });
    // The editor looks its record up by serial number, so the row has to be saved before this
    // call.
    ASSERT_TRUE(editor.prepare(QStringLiteral("W1"), nullptr));
    RecordEditorDialog dialog(editor, QStringLiteral("EditMediaInfo"));
    dialog.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.windowTitle(), Strings::localized(QStringLiteral("TITLE_CHANGE_KIV")));
    auto* name = child<QLineEdit>(dialog, "text_MediaName");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), QStringLiteral("Old name"));
    // isVisible is true only when the parents are shown too, so these two checks need the show()
    // above.
    EXPECT_FALSE(child<QLineEdit>(dialog, "text_FreeColumn3")->isVisible());
    EXPECT_TRUE(child<QLineEdit>(dialog, "text_FreeColumn2")->isVisible());
    type(name, QStringLiteral("Camera A"));
    type(child<QLineEdit>(dialog, "text_FreeColumn2"), QStringLiteral("Northern Lights"));
    type(child<QLineEdit>(dialog, "text_Comment"), QStringLiteral("Spare for the B unit"));
    apptest::saveScreenshot(&dialog, QStringLiteral("record-editor-card-entry"));

    // The first OK only moves to the confirmation step: the fields turn read-only, the dialog has
    // no result yet and the store still holds the old name.
    child<QPushButton>(dialog, "button_ok")->click();
    EXPECT_TRUE(child<QLabel>(dialog, "text_ConfimationMessage1")->isVisible());
    EXPECT_TRUE(name->isReadOnly());
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_EQ(cards.select<KivInformation>().value().front()->text("MediaName"), "Old name");
    apptest::saveScreenshot(&dialog, QStringLiteral("record-editor-card-confirmation"));

    // The second OK raises an alert while click() is still running, so its answer must be queued
    // beforehand.
    ui.alertAnswers = {kAlertFirstButtonReturn};
    child<QPushButton>(dialog, "button_ok")->click();
    EXPECT_EQ(dialog.result(), kDialogStored);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(edited, 1);
    const auto stored = cards.select<KivInformation>().value();
    // Still one row: the edit changed the existing record and added none.
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored.front()->text("MediaName"), "Camera A");
    EXPECT_EQ(stored.front()->text("FreeColumn2"), "Northern Lights");
    EXPECT_EQ(stored.front()->text("Comment"), "Spare for the B unit");
}

TEST(RecordEditorWidgetsTest, TheDriveWindowShrinksForUntitledColumnsAndCancels) {
    WidgetStore s;
    s.settingsRow("CustomizeSettingsStorage", "freeColumn", {"", "Rack", ""});
    auto& drives = s.manager(StorageInformation::kEntity);
    auto record = drives.newRecord<StorageInformation>();
    // One drive record holds several serial numbers joined by "|". The editor is prepared with the
    // second, D2, to show that any part finds the record, not just the first.
    record->setText("serialNumber", "D1|D2");
    record->setText("mediaName", "Edit bay");
    record->setText("series", "QTR");
    ASSERT_FALSE(drives.save());
    apptest::FakeUiPort ui;
    EditStorageInfo editor(ui, drives);
    ASSERT_TRUE(editor.prepare(QStringLiteral("D2"), nullptr));
    // Two of the three titles are empty, so the window loses two rows' height.
    EXPECT_EQ(editor.state().windowHeight, RecordEditor::kWindowHeight - 2 * RecordEditor::kFreeColumnRowHeight);
    RecordEditorDialog dialog(editor, QStringLiteral("EditStorageInfo"));
    dialog.show();
    QCoreApplication::processEvents();
    // A titled column keeps its own number: "Rack" stays in column 2 although column 1 is hidden.
    EXPECT_EQ(child<QLabel>(dialog, "text_Title_FreeColumn2")->text(), QStringLiteral("Rack"));
    EXPECT_FALSE(child<QLineEdit>(dialog, "text_FreeColumn1")->isVisible());
    apptest::saveScreenshot(&dialog, QStringLiteral("record-editor-drive"));
    type(child<QLineEdit>(dialog, "text_MediaName"), QStringLiteral("Changed"));
    child<QPushButton>(dialog, "button_ok")->click();
    // Cancel at the confirmation step closes this window in one press, whereas the feature window
    // goes back to its choice first. Neither the typed name nor an alert may remain.
    child<QPushButton>(dialog, "button_cancel")->click();
    EXPECT_EQ(dialog.result(), kDialogNotStored);
    EXPECT_EQ(drives.select<StorageInformation>().value().front()->text("mediaName"), "Edit bay");
    EXPECT_TRUE(ui.shown.empty());
}

// The rate window by keys: Return follows the rule of a click on OK, judging the text as typed
// (no normalising of " 50" or "050" on the way, no snapping "101" or "5.5" back to the stored
// rate and closing); a refused text is told with the limits and the window stays with the text.
TEST(RecordEditorWidgetsTest, TheRateWindowJudgesTheTypedTextAlikeForReturnAndOk) {
    struct Case {
        const char* typed;
        bool byReturn;
        std::optional<int> stored;  // nullopt: refused with a message, 35 stays stored
    };
    // Accepted are 40 and both ends of the range, 0 and 100. Refused are values just outside it
    // (101 and -1), a fraction, a leading space or zero, and text with a number inside.
    const Case cases[] = {
        {"40", true, 40},          {"40", false, 40},        {"0", true, 0},           {"100", true, 100},
        {"5.5", true, std::nullopt}, {"101", true, std::nullopt}, {" 50", true, std::nullopt},
        {"050", true, std::nullopt}, {"abc-5", true, std::nullopt}, {"150", false, std::nullopt},
        {"-1", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.byReturn ? " + Return" : " + OK"));
        // Each case gets a new store, so a rate saved by one cannot pass for the result of the
        // next.
        WidgetStore s;
        auto& store = s.manager(RewritingLifeWarning::kEntity);
        // The starting rate of 35 differs from every accepted case, so a rate that was not saved
        // shows up in the last check.
        store.newRecord(RewritingLifeWarning::kEntity)->setInteger("WarningNumber", 35);
        ASSERT_FALSE(store.save());
        apptest::FakeUiPort ui;
        ReWritingLifeSetting setting(store, ui);
        setting.setData();
        ReWritingLifeSettingDialog dialog(setting);
        dialog.show();
        QCoreApplication::processEvents();
        auto* text = child<QLineEdit>(dialog, "text_Rewriting");
        auto* slider = child<QSlider>(dialog, "slider_Rewriting");
        EXPECT_EQ(text->text(), QStringLiteral("35"));
        // This also leaves 36 unsaved in the window: a refused case must end with 35 in the store,
        // not the slider's value.
        slider->setValue(36);  // the slider shows in the field at once
        EXPECT_EQ(text->text(), QStringLiteral("36"));
        text->setFocus();
        // With the old text selected, the first key replaces it; otherwise typing 40 after 36
        // would give "3640".
        text->selectAll();
        typeKeys(text, QString::fromLatin1(c.typed));
        EXPECT_EQ(text->text(), QString::fromLatin1(c.typed));
        // This asks whether a rate is expected, not whether it is non-zero, so the case "0" is
        // checked as accepted too.
        if (c.stored) {
            EXPECT_EQ(slider->value(), *c.stored);  // the slider follows a rate OK takes
        }
        // Only a refused text uses this answer; an accepted rate closes the window without an
        // alert.
        ui.alertAnswers = {kAlertFirstButtonReturn};
        if (c.byReturn)
            pressKey(text, Qt::Key_Return);
        else
            child<QPushButton>(dialog, "button_ok")->click();
        if (c.stored) {
            EXPECT_EQ(dialog.result(), kDialogStored);
            EXPECT_FALSE(dialog.isVisible());
            EXPECT_TRUE(ui.shown.empty());
        } else {
            if (std::string_view(c.typed) == "5.5") apptest::saveScreenshot(&dialog, QStringLiteral("rewriting-life-setting-refused"));
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_EQ(text->text(), QString::fromLatin1(c.typed));  // left as typed
            // An assertion, because the lines after it index the first alert.
            ASSERT_EQ(ui.shown.size(), 1U);
            EXPECT_TRUE(ui.shown[0].alert.messageText.contains(QString::fromLatin1(c.typed)));
            EXPECT_TRUE(ui.shown[0].alert.informativeText.contains(QStringLiteral("0 to 100")));
        }
        // A refused case falls back to 35, while "0" expects 0, since value_or replaces only a
        // missing value.
        EXPECT_EQ(store.select<RewritingLifeWarning>().value().front()->WarningNumber(), c.stored.value_or(35));
    }
}

TEST(RecordEditorWidgetsTest, TheFeatureWindowConfirmsInASecondStep) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    QTemporaryDir dir;
    // The settings live in a file in the temporary folder, so the user's own stay untouched and
    // the test starts with no keys.
    QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    FeatureSettings logic(settings);
    FeatureSettingsDialog dialog(logic);
    dialog.show();
    QCoreApplication::processEvents();
    auto* kiv = child<QCheckBox>(dialog, "kivRadioButton");
    auto* gld = child<QCheckBox>(dialog, "gldRadioButton");
    auto* ok = child<QPushButton>(dialog, "okButton");
    kiv->setChecked(false);
    gld->setChecked(false);
    EXPECT_FALSE(ok->isEnabled());
    gld->setChecked(true);
    EXPECT_TRUE(ok->isEnabled());
    // Taken before the first OK, as the reference for both the grown height and the return to the
    // small one.
    const int small = dialog.height();
    ok->click();
    EXPECT_TRUE(child<QLabel>(dialog, "confirmationMessage")->isVisible());
    EXPECT_FALSE(gld->isEnabled());
    EXPECT_EQ(dialog.height(), small + FeatureSettings::kConfirmHeightDelta);
    apptest::saveScreenshot(&dialog, QStringLiteral("feature-settings-confirmation"));
    // Cancel at the confirmation step returns to the choice: the window stays open at its first
    // height and nothing has been written.
    child<QPushButton>(dialog, "cancelButton")->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.height(), small);
    EXPECT_TRUE(settings.allKeys().isEmpty());
    // After going back, both steps are needed again: the first press asks for confirmation, the
    // second stores the choice and closes the window.
    ok->click();
    ok->click();
    EXPECT_EQ(dialog.result(), kDialogStored);
    EXPECT_FALSE(settings.value(QStringLiteral("MainWindow.FeatureSetting.Kiv")).toBool());
    EXPECT_TRUE(settings.value(QStringLiteral("MainWindow.FeatureSetting.GLD")).toBool());
}

}  // namespace

// The editors' and settings dialogs' windows on Qt's offscreen platform: an edit typed and
// confirmed through the card editor's window reaches the store; the drive editor's window
// shrinks for its untitled free columns; the rate window snaps back and stores; the feature
// window's confirmation step grows it and OK stays off with both features off.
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

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

template <typename T> T* child(QWidget& w, const char* name) {
    T* found = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}

// Types text as the user would (textEdited is what the dialogs listen to).
void type(QLineEdit* field, const QString& text) {
    field->setText(text);
    Q_EMIT field->textEdited(text);
}

class WidgetStore {
public:
    WidgetStore() : container(std::filesystem::path(dir.path().toStdString())) { apptest::ensureApplication(); }
    CoreDataManager& manager(const char* entity) { return container.getInstance(entity); }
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
    ASSERT_TRUE(editor.prepare(QStringLiteral("W1"), nullptr));
    RecordEditorDialog dialog(editor, QStringLiteral("EditMediaInfo"));
    dialog.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.windowTitle(), Strings::localized(QStringLiteral("TITLE_CHANGE_KIV")));
    auto* name = child<QLineEdit>(dialog, "text_MediaName");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), QStringLiteral("Old name"));
    EXPECT_FALSE(child<QLineEdit>(dialog, "text_FreeColumn3")->isVisible());
    EXPECT_TRUE(child<QLineEdit>(dialog, "text_FreeColumn2")->isVisible());
    type(name, QStringLiteral("Camera A"));
    type(child<QLineEdit>(dialog, "text_FreeColumn2"), QStringLiteral("Northern Lights"));
    type(child<QLineEdit>(dialog, "text_Comment"), QStringLiteral("Spare for the B unit"));
    apptest::saveScreenshot(&dialog, QStringLiteral("record-editor-card-entry"));

    child<QPushButton>(dialog, "button_ok")->click();
    EXPECT_TRUE(child<QLabel>(dialog, "text_ConfimationMessage1")->isVisible());
    EXPECT_TRUE(name->isReadOnly());
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_EQ(cards.select<KivInformation>().value().front()->text("MediaName"), "Old name");
    apptest::saveScreenshot(&dialog, QStringLiteral("record-editor-card-confirmation"));

    ui.alertAnswers = {kAlertFirstButtonReturn};
    child<QPushButton>(dialog, "button_ok")->click();
    EXPECT_EQ(dialog.result(), kDialogStored);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(edited, 1);
    const auto stored = cards.select<KivInformation>().value();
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
    record->setText("serialNumber", "D1|D2");
    record->setText("mediaName", "Edit bay");
    record->setText("series", "QTR");
    ASSERT_FALSE(drives.save());
    apptest::FakeUiPort ui;
    EditStorageInfo editor(ui, drives);
    ASSERT_TRUE(editor.prepare(QStringLiteral("D2"), nullptr));
    EXPECT_EQ(editor.state().windowHeight, RecordEditor::kWindowHeight - 2 * RecordEditor::kFreeColumnRowHeight);
    RecordEditorDialog dialog(editor, QStringLiteral("EditStorageInfo"));
    dialog.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(child<QLabel>(dialog, "text_Title_FreeColumn2")->text(), QStringLiteral("Rack"));
    EXPECT_FALSE(child<QLineEdit>(dialog, "text_FreeColumn1")->isVisible());
    apptest::saveScreenshot(&dialog, QStringLiteral("record-editor-drive"));
    type(child<QLineEdit>(dialog, "text_MediaName"), QStringLiteral("Changed"));
    child<QPushButton>(dialog, "button_ok")->click();
    child<QPushButton>(dialog, "button_cancel")->click();
    EXPECT_EQ(dialog.result(), kDialogNotStored);
    EXPECT_EQ(drives.select<StorageInformation>().value().front()->text("mediaName"), "Edit bay");
    EXPECT_TRUE(ui.shown.empty());
}

TEST(RecordEditorWidgetsTest, TheRateWindowSnapsBackAndStores) {
    WidgetStore s;
    auto& store = s.manager(RewritingLifeWarning::kEntity);
    apptest::FakeUiPort ui;
    ReWritingLifeSetting setting(store, ui);
    setting.setData();
    ReWritingLifeSettingDialog dialog(setting);
    dialog.show();
    QCoreApplication::processEvents();
    auto* text = child<QLineEdit>(dialog, "text_Rewriting");
    auto* slider = child<QSlider>(dialog, "slider_Rewriting");
    slider->setValue(35);
    EXPECT_EQ(text->text(), QStringLiteral("35"));
    text->setText(QStringLiteral("150"));
    Q_EMIT text->editingFinished();
    EXPECT_EQ(text->text(), QStringLiteral("35"));  // out of range: back to the last valid rate
    apptest::saveScreenshot(&dialog, QStringLiteral("rewriting-life-setting"));
    text->setText(QStringLiteral("5.5"));
    child<QPushButton>(dialog, "button_ok")->click();  // refused silently
    EXPECT_TRUE(dialog.isVisible());
    text->setText(QStringLiteral("40"));
    child<QPushButton>(dialog, "button_ok")->click();
    EXPECT_EQ(dialog.result(), kDialogStored);
    EXPECT_EQ(store.select<RewritingLifeWarning>().value().front()->WarningNumber(), 40);
    EXPECT_TRUE(ui.shown.empty());
}

TEST(RecordEditorWidgetsTest, TheFeatureWindowConfirmsInASecondStep) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    QTemporaryDir dir;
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
    const int small = dialog.height();
    ok->click();
    EXPECT_TRUE(child<QLabel>(dialog, "confirmationMessage")->isVisible());
    EXPECT_FALSE(gld->isEnabled());
    EXPECT_EQ(dialog.height(), small + FeatureSettings::kConfirmHeightDelta);
    apptest::saveScreenshot(&dialog, QStringLiteral("feature-settings-confirmation"));
    child<QPushButton>(dialog, "cancelButton")->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.height(), small);
    EXPECT_TRUE(settings.allKeys().isEmpty());
    ok->click();
    ok->click();
    EXPECT_EQ(dialog.result(), kDialogStored);
    EXPECT_FALSE(settings.value(QStringLiteral("MainWindow.FeatureSetting.Kiv")).toBool());
    EXPECT_TRUE(settings.value(QStringLiteral("MainWindow.FeatureSetting.GLD")).toBool());
}

}  // namespace

// The rewriting-life rate dialog over a store in a temporary folder (the exact rate text rule,
// the row made on load, snapping back) and the feature dialog's two steps over a settings file.
#include "app/core/MainFormController.h"
#include "app/core/SettingsDialogs.h"
#include "app/core/UiPort.h"
#include "app/support/AppTestSupport.h"

#include "store/CoreDataManager.h"
#include "model/base/Strings.h"
#include "store/RewritingLifeWarning.h"
#include "store/SqliteDatabase.h"
#include "store/StoreContainer.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class RateStore {
public:
    RateStore() : container(std::filesystem::path(dir.path().toStdString())), store(container.getInstance(RewritingLifeWarning::kEntity)) {}
    std::optional<std::int64_t> stored() {
        auto rows = store.select<RewritingLifeWarning>();
        return rows && !rows->empty() ? rows->front()->WarningNumber() : std::nullopt;
    }
    void sql(const std::string& statement) { SqliteDatabase(store.storePath()).exec(statement); }
    apptest::ShippedResources resources;
    QTemporaryDir dir;
    StoreContainer container;
    CoreDataManager& store;
    apptest::FakeUiPort ui;
};

TEST(SettingsDialogsTest, OnlyAPlainWholeNumberFrom0To100IsStored) {
    struct Case {
        const char* text;
        std::optional<int> result;  // nullopt: refused with a warning, the dialog stays open
    };
    const std::vector<Case> cases = {{"0", kDialogStored},   {"100", kDialogStored}, {"37", kDialogStored},
                                     {"101", std::nullopt},  {"-1", std::nullopt},   {"050", std::nullopt},
                                     {" 50", std::nullopt},  {"50 ", std::nullopt},  {"5.5", std::nullopt},
                                     {"+5", std::nullopt},   {"", std::nullopt},     {"4294967296", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RateStore s;
        ReWritingLifeSetting dialog(s.store, s.ui);
        dialog.setData();  // makes the row
        ASSERT_TRUE(s.store.select(RewritingLifeWarning::kEntity)->size() == 1U);
        if (!c.result) s.ui.alertAnswers = {kAlertFirstButtonReturn};
        EXPECT_EQ(dialog.okButtonClicked(QString::fromLatin1(c.text)), c.result);
        if (c.result) {
            EXPECT_EQ(s.stored(), QString::fromLatin1(c.text).toInt());
            EXPECT_TRUE(s.ui.shown.empty());
        } else {
            EXPECT_FALSE(s.stored());
            // Told, with the text and the limits.
            ASSERT_EQ(s.ui.shown.size(), 1U);
            EXPECT_EQ(s.ui.shown[0].alert.messageText,
                      Strings::localized(QStringLiteral("MESSAGE_ERROR_REWRITING_RATE"))
                          .replace(QStringLiteral("%@"), QString::fromLatin1(c.text)));
            EXPECT_EQ(s.ui.shown[0].alert.informativeText,
                      Strings::localized(QStringLiteral("MESSAGE_ERROR_REWRITING_RATE_LIMITS")));
        }
    }
}

TEST(SettingsDialogsTest, TheRateLoadsSnapsBackAndNeedsItsRow) {
    RateStore s;
    auto row = s.store.newRecord(RewritingLifeWarning::kEntity);
    row->setInteger("WarningNumber", 20);
    ASSERT_FALSE(s.store.save());
    ReWritingLifeSetting dialog(s.store, s.ui);
    int shown = 0;
    dialog.onChanged = [&] { ++shown; };
    dialog.setData();
    EXPECT_EQ(dialog.warningRate(), 20);
    dialog.takeValueFrom(101);  // out of range: the last valid rate is shown again
    EXPECT_EQ(dialog.warningRate(), 20);
    dialog.takeValueFrom(-3);
    EXPECT_EQ(dialog.warningRate(), 20);
    dialog.takeValueFrom(60);
    EXPECT_EQ(dialog.warningRate(), 60);
    EXPECT_EQ(shown, 4);
    EXPECT_EQ(dialog.cancelButtonClicked(), kDialogNotStored);
    EXPECT_EQ(s.stored(), 20);  // nothing stored on cancel

    // A stored value out of range keeps the dialog's rate.
    row->setInteger("WarningNumber", 250);
    ASSERT_FALSE(s.store.save());
    dialog.setData();
    EXPECT_EQ(dialog.warningRate(), 60);

    // A save the store refuses: the user is told, the stored rate stays, nothing is left pending.
    EXPECT_TRUE(s.ui.shown.empty());
    s.sql("CREATE TRIGGER refuse_rate BEFORE UPDATE ON ZREWRITINGLIFEWARNING BEGIN SELECT RAISE(ABORT, 'refused'); END");
    s.ui.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_EQ(dialog.okButtonClicked(QStringLiteral("45")), kDialogNotStored);
    ASSERT_EQ(s.ui.shown.size(), 1U);
    EXPECT_EQ(s.ui.shown[0].alert.messageText, Strings::localized(QStringLiteral("MESSAGE_ERROR_CHANGE")));
    EXPECT_EQ(s.ui.shown[0].alert.style, AlertStyle::Critical);
    EXPECT_FALSE(s.store.hasChanges());
    EXPECT_EQ(SqliteDatabase(s.store.storePath()).scalarText("SELECT ZWARNINGNUMBER FROM ZREWRITINGLIFEWARNING"), "250");
    s.sql("DROP TRIGGER refuse_rate");

    // No row at save: nothing stored, and told so.
    s.ui.shown.clear();
    s.store.deleteRecord(row);
    ASSERT_FALSE(s.store.save());
    s.ui.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_EQ(dialog.okButtonClicked(QStringLiteral("30")), kDialogNotStored);
    EXPECT_FALSE(s.stored());
    ASSERT_EQ(s.ui.shown.size(), 1U);
    EXPECT_EQ(s.ui.shown[0].alert.messageText, Strings::localized(QStringLiteral("MESSAGE_ERROR_CHANGE")));
}

// The feature dialog: steps as a script of button presses, then what the settings hold.
TEST(SettingsDialogsTest, FeatureChoicesAreWrittenOnlyOnTheSecondOk) {
    struct Case {
        const char* what;
        const char* script;  // k/g: toggle a feature; O: OK; C: Cancel
        std::optional<int> result;
        bool kiv, gld;       // the settings afterwards
    };
    const std::vector<Case> cases = {
        {"confirmed", "gOO", kDialogStored, true, false},
        {"cancel in the choice step", "gC", kDialogNotStored, true, true},
        {"cancel in the confirmation step goes back", "gOC", std::nullopt, true, true},
        {"back, change, confirm", "gOCgkOO", kDialogStored, false, true},
        {"both off: OK does nothing", "kgOO", std::nullopt, true, true},
        {"buttons locked while confirming", "gOkO", kDialogStored, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
        FeatureSettings dialog(settings);
        for (const char* p = c.script; *p; ++p) {
            switch (*p) {
            case 'k': dialog.kivRadioClicked(!dialog.kiv()); break;
            case 'g': dialog.gldRadioClicked(!dialog.gld()); break;
            case 'O': dialog.okClicked(); break;
            case 'C': dialog.cancelClicked(); break;
            }
            if (!dialog.result()) {
                EXPECT_TRUE(settings.allKeys().isEmpty());  // nothing written before the end
            }
        }
        EXPECT_EQ(dialog.result(), c.result);
        EXPECT_EQ(settings.value(QLatin1String(kFeatureSettingKiv), true).toBool(), c.kiv);
        EXPECT_EQ(settings.value(QLatin1String(kFeatureSettingGLD), true).toBool(), c.gld);
    }
    // OK is enabled exactly while one feature is on; the choice step after a cancel keeps the
    // pending choice.
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    settings.setValue(QLatin1String(kFeatureSettingGLD), false);
    FeatureSettings dialog(settings);
    EXPECT_TRUE(dialog.kiv());
    EXPECT_FALSE(dialog.gld());
    dialog.kivRadioClicked(false);
    EXPECT_FALSE(dialog.okEnabled());
    dialog.gldRadioClicked(true);
    EXPECT_TRUE(dialog.okEnabled());
    dialog.okClicked();
    EXPECT_TRUE(dialog.isInConfirm());
    EXPECT_FALSE(dialog.buttonsEnabled());
    dialog.cancelClicked();
    EXPECT_FALSE(dialog.isInConfirm());
    EXPECT_TRUE(dialog.buttonsEnabled());
    EXPECT_FALSE(dialog.kiv());
    EXPECT_TRUE(dialog.gld());
}

}  // namespace

// The uninstaller's window on Qt's offscreen platform: its texts, the refusal alert and the
// result sheets as message boxes over it, whose dismissal ends the program once. With
// ORLUNE_SCREENSHOTS set, the window and its sheets are saved there as PNGs.
#include "uninstaller/widgets/UninstallWindow.h"

#include "uninstaller/core/UninstallerStrings.h"
#include "uninstaller/support/UninstallerFakes.h"

#include "app/support/Screenshots.h"
#include "model/base/Resources.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

// LeakSanitizer looks this function up by its fixed name, hence the C linkage, and ignores leaks
// whose stack passes through libfontconfig.so, which would otherwise fail the run.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

using namespace uninstallertest;

namespace {

// Each test gets its own controller and window over the two fakes. The tests press the real
// buttons, let Qt deliver its events, then read the open sheet, the count of finished signals and
// the commands the elevator recorded.
class UninstallWindowTest : public ::testing::Test {
protected:
    // The application comes first, since no widget can be made without one. The controller gets
    // pointers to the fakes, so a test may still change their answers after this.
    void SetUp() override {
        ensureApplication();
        Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
        UninstallController::Setup setup;
        setup.running = &running;
        setup.elevator = &elevator;
        setup.script = QStringLiteral("/usr/local/libexec/orlune/uninstall.sh");
        // Answers from the path alone without looking at the disk, so the script need not be
        // installed.
        setup.trust = [](const QString& script) { return ScriptTrust{true, script, {}}; };
        controller = std::make_unique<UninstallController>(std::move(setup));
        // Counts instead of setting a flag, so that a second end of the program would show as 2.
        QObject::connect(controller.get(), &UninstallController::finished, [this] { ++finished; });
        window = std::make_unique<UninstallWindow>(*controller);
        window->show();
    }
    void TearDown() override {
        // The window was built on a reference to the controller, so it goes before the controller
        // does.
        window.reset();
        Resources::setDirectory({});
    }
    QPushButton* button(const char* name) { return window->findChild<QPushButton*>(QLatin1String(name)); }
    // Presses the sheet's only button.
    void dismissSheet() {
        QMessageBox* box = window->openSheet();
        // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
        ASSERT_TRUE(box);
        ASSERT_EQ(box->buttons().size(), 1);
        box->buttons().front()->click();
        // Delivers what the click left queued before the caller looks at the count.
        QCoreApplication::processEvents();
    }

    // Members are destroyed in reverse order, so the fakes outlive the controller that points to
    // them.
    FakeRunning running;
    FakeElevator elevator;
    std::unique_ptr<UninstallController> controller;
    std::unique_ptr<UninstallWindow> window;
    int finished = 0;
};

TEST_F(UninstallWindowTest, ShowsItsTitleMessageAndButtons) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Orlune Utility Uninstaller"));
    auto* label = window->findChild<QLabel*>(QStringLiteral("messageLabel"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), UninstallerStrings::localized(QStringLiteral("COMMENT1")));
    // The literal start pins the wording, which comparing two results of the same lookup cannot
    // do.
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("Orlune Utility, Kiv Reader/Writer Display")));
    ASSERT_TRUE(button("okButton"));
    ASSERT_TRUE(button("cancelButton"));
    EXPECT_EQ(button("okButton")->text(), QStringLiteral("OK"));
    EXPECT_EQ(button("cancelButton")->text(), QStringLiteral("Cancel"));
    apptest::saveScreenshot(window.get(), QStringLiteral("uninstaller-window"));
}

TEST_F(UninstallWindowTest, SuccessSheetStaysUntilOkThenTheProgramEnds) {
    button("okButton")->click();
    QCoreApplication::processEvents();
    QMessageBox* box = window->openSheet();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Orlune Utility has been uninstalled."));
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->buttons().front()->text(), QStringLiteral("OK"));
    EXPECT_FALSE(button("okButton")->isEnabled());
    apptest::saveScreenshot(box, QStringLiteral("uninstaller-done-sheet"));
    // The uninstall is done, but the end waits for the sheet to be dismissed.
    EXPECT_EQ(finished, 0);
    dismissSheet();
    EXPECT_EQ(finished, 1);
    // Closing after the end must not report it again, so the count stays 1.
    window->close();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(elevator.commands.size(), 1u);
}

TEST_F(UninstallWindowTest, FailureSheetIsCritical) {
    // The elevator did run and exit, but status 127 counts as a failure; 126, in a test below,
    // ends without a sheet.
    elevator.result = {ElevationResult::Ended::Exited, 127};
    button("okButton")->click();
    QCoreApplication::processEvents();
    ASSERT_TRUE(window->openSheet());
    EXPECT_EQ(window->openSheet()->text(), QStringLiteral("Orlune Utility could not be uninstalled."));
    EXPECT_EQ(window->openSheet()->icon(), QMessageBox::Critical);
    dismissSheet();
    EXPECT_EQ(finished, 1);
}

TEST_F(UninstallWindowTest, RefusalAlertNamesTheRunningProgramAndEndsTheProgram) {
    running.running = true;
    button("okButton")->click();
    QCoreApplication::processEvents();
    ASSERT_TRUE(window->openSheet());
    EXPECT_EQ(window->openSheet()->text(), UninstallerStrings::localized(QStringLiteral("COMMENT4")));
    EXPECT_TRUE(window->openSheet()->informativeText().isEmpty());
    apptest::saveScreenshot(window->openSheet(), QStringLiteral("uninstaller-running-alert"));
    dismissSheet();
    EXPECT_EQ(finished, 1);
    // The refusal comes before elevation, so no command reaches the elevator.
    EXPECT_TRUE(elevator.commands.empty());
}

TEST_F(UninstallWindowTest, DismissedPromptAndClosingTheWindowEndAtOnce) {
    elevator.result = {ElevationResult::Ended::Exited, 126};
    button("okButton")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->openSheet());
    EXPECT_EQ(finished, 1);

    // Set back to zero so that the close is judged alone.
    finished = 0;
    window->close();  // already ended: nothing more
    EXPECT_EQ(finished, 0);
}

TEST_F(UninstallWindowTest, ClosingTheWindowIsCancel) {
    // Without OK pressed, closing ends the program once and runs nothing.
    window->close();
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(elevator.commands.empty());
}

} // namespace

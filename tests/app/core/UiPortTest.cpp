/*
 * Checks how alerts are built and answered: which button Return presses, what an error panel
 * shows, and how the model's own alerts reach the modal port. FakeUiPort stands in for the
 * windows: it records each request in shown and takes its answers from queues, so the test must
 * fill these beforehand in the order the requests come. The last test adds a dispatcher and checks
 * that work delivered during a modal request is held until the event loop runs again.
 */
#include "app/core/UiPort.h"

#include "app/support/AppTestSupport.h"

#include "model/alerts/AppAlert.h"
#include "model/alerts/Panel_Error.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

class UiPortTest : public ::testing::Test {
protected:
    // Made anew for each test, so the shipped strings are in reach of the error texts and the
    // resource folder is reset afterwards.
    apptest::ShippedResources resources;
};

const QString kOk = QStringLiteral("OK");
const QString kCancel = QStringLiteral("Cancel");

TEST_F(UiPortTest, ReturnPressesTheFirstButtonOrTheCancellingOne) {
    const QString other = QStringLiteral("Other");
    const struct {
        QStringList buttons;
        bool returnCancels;
        int index;
    } cases[] = {
        {{kOk, kCancel}, false, 0},
        {{kOk, kCancel}, true, 1},          // the destructive confirmation: OK first, Return cancels
        {{kOk, kCancel, other}, true, 1},   // the cancelling button, wherever it is
        {{kOk, other}, true, 1},            // none titled Cancel: the last
        {{kOk}, true, 0},                   // one button: nothing else to press
        {{}, true, 0},
    };
    for (const auto& c : cases) {
        UiAlert alert;
        alert.buttons = c.buttons;
        alert.returnCancels = c.returnCancels;
        EXPECT_EQ(returnButtonIndex(alert), c.index) << c.buttons.join(QLatin1Char(',')).toStdString();
    }
}

TEST_F(UiPortTest, ErrorPanelShowsTheCodesTextOrTheKeyGivenAndTheCodeLine) {
    const UiAlert byCode = errorPanelAlert(QStringLiteral("3001"), QString(), QStringLiteral("details"));
    EXPECT_EQ(byCode.style, AlertStyle::Critical);
    EXPECT_EQ(byCode.messageText, QStringLiteral("The export file could not be written."));
    EXPECT_EQ(byCode.informativeText, QStringLiteral("details"));
    EXPECT_EQ(byCode.accessoryText, QStringLiteral("Error code: 3001"));
    // A key given by the caller picks the text, while the code still fills the accessory line.
    // With no key, the lookup falls back to ERROR_ plus the code, as the last case shows.
    const UiAlert byKey = errorPanelAlert(QStringLiteral("9999"), QStringLiteral("json_error_ButtonWithTitle"), QString());
    EXPECT_EQ(byKey.messageText, QStringLiteral("The drive-health threshold table could not be loaded."));
    EXPECT_EQ(byKey.accessoryText, QStringLiteral("Error code: 9999"));
    // A code with no text shows its key; "%" in a code is shown as it is.
    const UiAlert unknown = errorPanelAlert(QStringLiteral("%1%@"), QString(), QString());
    EXPECT_EQ(unknown.messageText, QStringLiteral("ERROR_%1%@"));
    EXPECT_EQ(unknown.accessoryText, QStringLiteral("Error code: %1%@"));
}

TEST_F(UiPortTest, TheModelsAlertsGoThroughThePort) {
    apptest::FakeUiPort port;
    // The declaration order matters: locals are destroyed in reverse, so installed ends first,
    // while presenter and port still exist.
    PortAlertPresenter presenter(port);
    ScopedAlertPresenter installed(presenter);
    // Taken from the front: the alert gets the second-button answer, the panel the first-button
    // one.
    port.alertAnswers = {kAlertSecondButtonReturn, kAlertFirstButtonReturn};
    const std::optional<QString> nil;
    const auto alert = AppAlert::alertWithMessageText(QStringLiteral("Format?"), kOk, kCancel, nil, nil);
    EXPECT_EQ(alert->runModal(), kAlertSecondButtonReturn);
    const auto panel = Panel_Error::panelWithErrorCode(QStringLiteral("5002"), QStringLiteral("M"), QStringLiteral("I"));
    EXPECT_EQ(panel->runModal(), kAlertFirstButtonReturn);
    ASSERT_EQ(port.shown.size(), 2u);
    EXPECT_EQ(port.shown[0].alert.buttons, (QStringList{kOk, kCancel}));
    EXPECT_EQ(port.shown[0].alert.messageText, QStringLiteral("Format?"));
    EXPECT_EQ(port.shown[1].alert.style, AlertStyle::Critical);
    EXPECT_EQ(port.shown[1].alert.accessoryText, QStringLiteral("Error code: 5002"));
}

// The fake as later tests use it: Return on a destructive confirmation answers Cancel, and a
// device notification that comes while something modal shows waits for it.
TEST_F(UiPortTest, FakePortPressesReturnAndHoldsNotificationsWhileShown) {
    apptest::ensureApplication();
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort port(&dispatcher);
    QStringList handled;
    port.whileShown = [&] { dispatcher.deliver([&] { handled.append(QStringLiteral("insert")); }); };
    port.alertAnswers = {apptest::kPressReturn};
    UiAlert confirm;
    confirm.style = AlertStyle::Critical;
    confirm.buttons = {kOk, kCancel};
    confirm.returnCancels = true;
    // kPressReturn makes the fake add returnButtonIndex to the first button's code. With OK and
    // Cancel and returnCancels set, the index is 1, so the answer is the second button.
    EXPECT_EQ(port.alert(confirm), kAlertSecondButtonReturn);
    // The alert has already returned, yet the delivery has not run: it needs a turn of the event
    // loop, which drainEvents gives.
    EXPECT_TRUE(handled.isEmpty());
    apptest::drainEvents();
    EXPECT_EQ(handled, QStringList{QStringLiteral("insert")});

    struct Dialog final : UiDialog {
        QString dialogName() const override { return QStringLiteral("FeatureSettings"); }
        int execDialog() override { return kDialogAborted; }
    } dialog;
    port.dialogs[QStringLiteral("FeatureSettings")] = [](UiDialog& d) { return d.execDialog(); };
    EXPECT_EQ(port.runDialog(dialog), kDialogAborted);
    // A null path in the queue stands for a cancelled chooser; an empty queue would fail the test
    // instead.
    port.paths = {QString()};
    EXPECT_TRUE(port.chooseDirectory(QStringLiteral("t"), QStringLiteral("p")).isNull());
    EXPECT_EQ(port.shown.back().kind, apptest::FakeUiPort::Kind::Directory);
}

} // namespace

// The thin widgets on Qt's offscreen platform: the port's message box binds Return as asked and
// holds notifications while it runs, the progress window's layout and cancel, the validators.
#include "app/widgets/DrivePopUp.h"
#include "app/widgets/MSProgressWindow.h"
#include "app/widgets/TextFieldValidators.h"
#include "app/widgets/WidgetsUiPort.h"

#include "app/support/AppTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>

#include <gtest/gtest.h>

// The message boxes load fontconfig, which keeps a few blocks for the life of the process
// (it is never torn down); LeakSanitizer is told so, and only so, for this binary.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer finds this hook by its exact name, hence the C linkage. The text holds one rule
// per line, and this rule drops only leaks whose stack passes through the named library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

class WidgetsSmokeTest : public ::testing::Test {
protected:
    // GoogleTest constructs the fixture before calling SetUp, so in the first test to run the two
    // members below exist before the application does. A new fixture per test also gives a fresh
    // dispatcher, so depths count from 0.
    void SetUp() override { apptest::ensureApplication(); }
    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
};

// Presses Return in the modal box once it shows; records the depth seen and posts a delivery.
void pressReturnWhenShown(ModalScopeDispatcher& dispatcher, int& depthSeen, QStringList& handled) {
    // The timer cannot fire until an event loop runs, so the caller arms it first and then opens
    // the box. The lambda holds references, so the caller's variables must live until it has run.
    QTimer::singleShot(0, [&] {
        depthSeen = dispatcher.depth();
        // Delivered from inside the box's modal scope, so it is queued and the caller can check
        // that it was held.
        dispatcher.deliver([&] { handled.append(QStringLiteral("posted")); });
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // The key goes to the box and not to a button, so the box's own handling of Return picks
        // the answer.
        QApplication::sendEvent(box, &press);
    });
}

TEST_F(WidgetsSmokeTest, AlertReturnPressesCancelWhenAskedAndHoldsNotifications) {
    WidgetsUiPort port(dispatcher);
    // Both cases use the same two buttons and differ only in the flag: true must answer with the
    // second button, Cancel, and false with the first, OK.
    const struct {
        bool returnCancels;
        int answer;
    } cases[] = {{true, kAlertSecondButtonReturn}, {false, kAlertFirstButtonReturn}};
    for (const auto& c : cases) {
        UiAlert alert;
        alert.style = AlertStyle::Critical;
        alert.messageText = QStringLiteral("Format the card?");
        alert.buttons = {QStringLiteral("OK"), QStringLiteral("Cancel")};
        alert.returnCancels = c.returnCancels;
        int depthSeen = 0;
        QStringList handled;
        // Must come before alert(), which does not return until the box is answered.
        pressReturnWhenShown(dispatcher, depthSeen, handled);
        EXPECT_EQ(port.alert(alert), c.answer);
        EXPECT_EQ(depthSeen, 1);
        EXPECT_TRUE(handled.isEmpty());  // still held when the answer comes back
        apptest::drainEvents();
        EXPECT_EQ(handled, QStringList{QStringLiteral("posted")});
    }
}

TEST_F(WidgetsSmokeTest, ErrorPanelShowsItsCodeLine) {
    QMessageBox box;
    // build() fills the box without running it, so its label can be read with no modal loop.
    WidgetsUiPort::build(box, errorPanelAlert(QStringLiteral("9999"), QString(), QString()));
    const auto* line = box.findChild<QLabel*>(QStringLiteral("accessoryLine"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), QStringLiteral("Error code: 9999"));
}

struct RecordingDelegate final : MSProgressWindowDelegate {
    int calls = 0;
    MSProgressWindow* window = nullptr;
    void progressWindowDidUserCancel(MSProgressWindow* w, QObject*) override {
        ++calls;
        window = w;
    }
};

TEST_F(WidgetsSmokeTest, ProgressWindowLayoutValuesCancelAndModalScope) {
    MSProgressWindow with(QStringLiteral("Backup"), true, &dispatcher);
    MSProgressWindow without(QStringLiteral("Backup"), false, &dispatcher);
    // The two windows differ only in the cancel flag, so the 40 pixels are what the Cancel button
    // adds.
    EXPECT_EQ(with.window()->height() - without.window()->height(), 40);
    EXPECT_EQ(with.title(), QStringLiteral("Backup"));
    EXPECT_EQ(with.information(), QString());
    // Neither window is shown yet, so isVisible() would be false for any child; isVisibleTo()
    // tells whether the button itself is hidden.
    EXPECT_FALSE(without.window()->findChild<QPushButton*>(QStringLiteral("cancelButton"))->isVisibleTo(without.window()));

    with.setMinValue(0);
    with.setMaxValue(200);
    with.setDoubleValue(50);
    // 50 + 25.5 = 75.5, inside the 0 to 200 range.
    with.incrementBy(25.5);
    EXPECT_DOUBLE_EQ(with.doubleValue(), 75.5);

    RecordingDelegate delegate;
    with.setDelegate(&delegate);
    // Opens the modal scope and returns without blocking, so the test can go on driving the window
    // itself.
    with.makeKeyAndOrderFront();
    EXPECT_EQ(dispatcher.depth(), 1);
    bool delivered = false;
    dispatcher.deliver([&] { delivered = true; });
    // The window manager's close leaves it up; Escape presses Cancel.
    EXPECT_FALSE(with.window()->close());
    EXPECT_TRUE(with.window()->isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Cancelling only sets the flag and tells the delegate, once; the window stays up and its
    // scope open until orderOut().
    QApplication::sendEvent(with.window(), &escape);
    EXPECT_TRUE(with.window()->isVisible());
    EXPECT_TRUE(with.isUserCanceled());
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(delegate.window, &with);
    EXPECT_FALSE(delivered);
    with.orderOut();
    EXPECT_EQ(dispatcher.depth(), 0);
    apptest::drainEvents();
    EXPECT_TRUE(delivered);
    // Without a Cancel button, Escape does nothing.
    without.orderFront();
    QApplication::sendEvent(without.window(), &escape);
    EXPECT_TRUE(without.window()->isVisible());
    EXPECT_FALSE(without.isUserCanceled());
    // The progress window's own close() does hide it, unlike the QWidget close refused above.
    without.close();
    EXPECT_FALSE(without.window()->isVisible());
    EXPECT_EQ(dispatcher.depth(), 0);
}

TEST_F(WidgetsSmokeTest, ValidatorsRefuseAndUpperCase) {
    QLineEdit label;
    // setValidator() takes no ownership; the parent passed here deletes the validator.
    label.setValidator(new MSVolumeLabelFormatter(&label));
    label.insert(QStringLiteral("abc"));
    EXPECT_EQ(label.text(), QStringLiteral("ABC"));
    label.insert(QStringLiteral("-"));  // refused: the text stays
    EXPECT_EQ(label.text(), QStringLiteral("ABC"));
    // 3 + 8 = 11 characters, exactly the longest label accepted.
    label.insert(QStringLiteral("defghijk"));
    EXPECT_EQ(label.text(), QStringLiteral("ABCDEFGHIJK"));
    label.insert(QStringLiteral("L"));  // a 12th character
    EXPECT_EQ(label.text(), QStringLiteral("ABCDEFGHIJK"));

    QLineEdit comment;
    auto* limit = new KivCharacterLimitFormatter(&comment);
    limit->setMaxLength(3);
    comment.setValidator(limit);
    // Four characters against a limit of 3: the whole insert is refused, not cut to "abc".
    comment.insert(QStringLiteral("abcd"));
    EXPECT_EQ(comment.text(), QString());
    comment.insert(QStringLiteral("abc"));
    EXPECT_EQ(comment.text(), QStringLiteral("abc"));
}

TEST_F(WidgetsSmokeTest, DrivePopUpEnablesItemsWithAMediumAndSelects) {
    MSDriveArrayController controller;
    auto a = std::make_shared<QObject>(), b = std::make_shared<QObject>();
    // The pop-up reads the medium from this dynamic property, so the name must match exactly.
    a->setProperty("hasMedia", false);
    b->setProperty("hasMedia", true);
    controller.setArrangedObjects({a, b});
    DrivePopUp popUp(controller);
    // Titles pair with the arranged objects by position: "Drive A" is a, without a medium, and
    // "Drive B" is b.
    popUp.refill({QStringLiteral("Drive A"), QStringLiteral("Drive B")});
    auto* items = qobject_cast<QStandardItemModel*>(popUp.model());
    ASSERT_NE(items, nullptr);
    EXPECT_FALSE(items->item(0)->isEnabled());
    EXPECT_TRUE(items->item(1)->isEnabled());
    // Changing the index in code does not emit activated(), so the user's choice is imitated by
    // hand; index 1 selects b.
    Q_EMIT popUp.activated(1);
    EXPECT_EQ(controller.selectedObject(), b);
}

} // namespace

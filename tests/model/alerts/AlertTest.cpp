/*
 * Checks what an alert carries and which code it answers, from optional button titles through to
 * the result of running it. An alert goes to whichever presenter is installed at that moment, so
 * the tests swap presenters: a recording one that replies from a scripted list, or real Qt message
 * boxes clicked from a timer. Absent titles leave no gap among the buttons, and a button's code
 * follows its place in what remains. Deferral scopes step in at the same point, answering at once
 * and passing the held alerts on when the outermost scope ends.
 */
#include "model/alerts/AppAlert.h"
#include "model/alerts/Panel_Error.h"
#include "model/base/Strings.h"
#include "model/widgets/MessageBoxPresenter.h"

#include "model/support/ModelTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

// The message boxes load fontconfig, which keeps a few blocks for the life of the process
// (it is never torn down); LeakSanitizer is told so, and only so, for this binary.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using modeltest::RecordingPresenter;
const std::optional<QString> kNil;

// The shipped strings table, for the error panel's title.
class AlertTest : public ::testing::Test {
protected:
    // The resource directory is static state shared by the whole process, so TearDown clears it
    // again. ORLUNE_SOURCE_DIR must expand to a string literal, since it is joined to the path by
    // the preprocessor.
    void SetUp() override { Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources")); }
    void TearDown() override { Resources::setDirectory(QString()); }

    // Declared before scoped, which is given a reference to it: members are destroyed in reverse
    // order, so the installation ends while the presenter still exists.
    RecordingPresenter presenter;
    ScopedAlertPresenter scoped{presenter};
};

TEST_F(AlertTest, AppAlertButtonsOnlyForGivenTitlesInOrder) {
    const QString a = QStringLiteral("A"), b = QStringLiteral("B"), c = QStringLiteral("C");
    const struct {
        std::optional<QString> first, second, third;
        QStringList buttons;
    } cases[] = {
        {a, b, c, {a, b, c}},
        {a, kNil, c, {a, c}},
        {kNil, kNil, c, {c}},  // the only title answers the first-button code
        {kNil, kNil, kNil, {}},
    };
    // Buttons close up over nil titles instead of leaving a blank: A, nil, C gives the list A, C,
    // with C now at index 1.
    for (const auto& k : cases) {
        const auto alert = AppAlert::alertWithMessageText(kNil, k.first, k.second, k.third, kNil);
        EXPECT_EQ(alert->content().buttons, k.buttons);
        EXPECT_EQ(alert->content().messageText, QString());
        EXPECT_EQ(alert->content().informativeText, QString());  // a nil format: empty
    }
    const auto formatted = AppAlert::alertWithMessageText(QStringLiteral("Message"), kNil, kNil, kNil,
                                                          QStringLiteral("%@\n\n%@ (100%%)"),
                                                          {QStringLiteral("one"), QStringLiteral("two")});
    formatted->setAlertStyle(AlertStyle::Informational);
    presenter.answers = {kAlertSecondButtonReturn};
    EXPECT_EQ(formatted->runModal(), kAlertSecondButtonReturn);
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.shown[0].messageText, QStringLiteral("Message"));
    EXPECT_EQ(presenter.shown[0].informativeText, QStringLiteral("one\n\ntwo (100%)"));
    EXPECT_EQ(presenter.shown[0].style, AlertStyle::Informational);
    // A placeholder with no argument left becomes empty text, so the result ends after "and ".
    EXPECT_EQ(AppAlert::format(QStringLiteral("%@ and %@"), {QStringLiteral("x")}), QStringLiteral("x and "));
}

TEST_F(AlertTest, ErrorPanelLineRebuiltAtEveryShowing) {
    Panel_Error panel;
    panel.setMessageText(QStringLiteral("MESSAGE"));
    panel.runModal();
    panel.setErrorCode(QStringLiteral("2002"));
    panel.runModal();
    const auto sheet = Panel_Error::panelWithErrorCode(QStringLiteral("3001"), QStringLiteral("M"),
                                                       QStringLiteral("%@\n\n%@"), {QStringLiteral("E"), QStringLiteral("D")});
    int answered = 0;
    // The answer is checked on the very next line, which works because the recording presenter
    // calls back before this call returns. With nothing scripted it answers the first button.
    sheet->beginSheetModalForWindow(nullptr, [&](int answer) { answered = answer; });
    EXPECT_EQ(answered, kAlertFirstButtonReturn);

    const QString title = Strings::localized(QStringLiteral("TITLE_ERROR_CODE"));
    // If the lookup had merely handed back its key, the three title comparisons below could agree
    // on an untranslated title; this rules that out.
    EXPECT_NE(title, QStringLiteral("TITLE_ERROR_CODE"));
    ASSERT_EQ(presenter.shown.size(), 3u);
    EXPECT_EQ(presenter.shown[0].accessoryText, title + QStringLiteral(": 0000"));
    EXPECT_EQ(presenter.shown[1].accessoryText, title + QStringLiteral(": 2002"));
    EXPECT_EQ(presenter.shown[2].accessoryText, title + QStringLiteral(": 3001"));
    EXPECT_EQ(presenter.shown[2].informativeText, QStringLiteral("E\n\nD"));
    for (const AlertContent& a : presenter.shown) EXPECT_EQ(a.style, AlertStyle::Critical);
}

// The real message boxes, on Qt's offscreen platform.
class MessageBoxTest : public AlertTest {
protected:
    static void SetUpTestSuite() {
        if (!QApplication::instance()) {
            // Qt reads the platform name while the application is constructed, so it has to be set
            // first.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            // QApplication keeps referring to argc and argv for its whole life, so they are static
            // rather than locals of this function.
            static int argc = 1;
            static char name[] = "test_model";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);  // lives for the rest of the run
        }
    }

    // Runs alert through the message-box presenter, clicking the button titled click; records
    // the box's button texts and its accessory line.
    int show(Alert& alert, const QString& click) {
        MessageBoxPresenter boxes;
        ScopedAlertPresenter use(boxes);
        // Must be queued before runModal, which blocks: the timer then fires inside the box's own
        // event loop, while the locals captured by reference are still alive. The click text has
        // to equal a button's text exactly, because that click is what closes the box and lets
        // runModal return.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seenButtons.clear();
            for (QAbstractButton* b : box->buttons()) seenButtons.append(b->text());
            const auto* line = box->findChild<QLabel*>(QStringLiteral("accessoryLine"));
            seenLine = line ? line->text() : QString();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == click) b->click();
        });
        return alert.runModal();
    }

    // Both hold the result of the latest show call only.
    QStringList seenButtons;
    QString seenLine;
};

TEST_F(MessageBoxTest, AnswersTheCodeOfTheButtonClicked) {
    const QString a = QStringLiteral("Format"), b = QStringLiteral("Cancel"), c = QStringLiteral("Later");
    auto three = AppAlert::alertWithMessageText(QStringLiteral("Message"), a, b, c, QStringLiteral("info"));
    EXPECT_EQ(show(*three, a), kAlertFirstButtonReturn);
    EXPECT_EQ(show(*three, b), kAlertSecondButtonReturn);
    EXPECT_EQ(show(*three, c), kAlertThirdButtonReturn);
    // The box may list its buttons in a platform layout order rather than the order given, so the
    // texts are sorted first: Cancel, Format, Later.
    seenButtons.sort();
    EXPECT_EQ(seenButtons, (QStringList{b, a, c}));

    auto onlyOther = AppAlert::alertWithMessageText(kNil, kNil, kNil, c, kNil);
    EXPECT_EQ(show(*onlyOther, c), kAlertFirstButtonReturn);
    EXPECT_EQ(seenButtons, QStringList{c});
    EXPECT_TRUE(seenLine.isEmpty());

    // Without any title the box still offers OK, and that button answers the first-button code.
    auto none = AppAlert::alertWithMessageText(QStringLiteral("Message"), kNil, kNil, kNil, kNil);
    EXPECT_EQ(show(*none, QStringLiteral("OK")), kAlertFirstButtonReturn);
    EXPECT_EQ(seenButtons, QStringList{QStringLiteral("OK")});
}

TEST_F(MessageBoxTest, ErrorPanelShowsItsCodeLine) {
    Panel_Error panel;
    panel.setMessageText(QStringLiteral("Export failed"));
    EXPECT_EQ(show(panel, QStringLiteral("OK")), kAlertFirstButtonReturn);
    // The words before the number come from the shipped strings table, so rewording
    // TITLE_ERROR_CODE there means changing these two expectations too.
    EXPECT_EQ(seenLine, QStringLiteral("Error code: 0000"));
    panel.setErrorCode(QStringLiteral("3001"));
    show(panel, QStringLiteral("OK"));
    EXPECT_EQ(seenLine, QStringLiteral("Error code: 3001"));
}

// Alerts run under a deferral scope are answered at once with the first button and held; when
// the scope ends they go, in order, to the presenter installed before it. An inner scope's
// alerts join the outer one's.
TEST_F(AlertTest, DeferredAlertsAreHeldAndShownInOrderWhenTheScopeEnds) {
    // The local pointer is gone once the lambda returns, yet the text and buttons are checked
    // later, so the deferral scope must keep hold of them itself.
    const auto alert = [](const char* text) {
        auto a = AppAlert::alertWithMessageText(QString::fromLatin1(text), QStringLiteral("OK"),
                                                QStringLiteral("Cancel"), kNil, QString());
        return a->runModal();
    };
    // Scripted to differ from the first-button code the callers get under the scope. That shows
    // the early answer does not come from this presenter, and that its later replies do not reach
    // the callers.
    presenter.answers = {kAlertSecondButtonReturn, kAlertSecondButtonReturn, kAlertSecondButtonReturn};
    {
        DeferredAlerts outer;
        EXPECT_EQ(alert("first"), kAlertFirstButtonReturn);
        {
            DeferredAlerts inner;
            EXPECT_EQ(alert("second"), kAlertFirstButtonReturn);
        }
        // The inner scope has ended by now, but its alert waits for the outer one.
        EXPECT_TRUE(presenter.shown.empty());
        EXPECT_EQ(alert("third"), kAlertFirstButtonReturn);
        EXPECT_TRUE(presenter.shown.empty());
    }
    ASSERT_EQ(presenter.shown.size(), 3U);
    EXPECT_EQ(presenter.shown[0].messageText, QStringLiteral("first"));
    EXPECT_EQ(presenter.shown[1].messageText, QStringLiteral("second"));
    EXPECT_EQ(presenter.shown[2].messageText, QStringLiteral("third"));
    EXPECT_EQ(presenter.shown[2].buttons, (QStringList{QStringLiteral("OK"), QStringLiteral("Cancel")}));
    // After the scope the presenter answers again.
    presenter.answers = {kAlertSecondButtonReturn};
    EXPECT_EQ(alert("after"), kAlertSecondButtonReturn);
    EXPECT_EQ(&AlertPresenter::current(), &presenter);
}

} // namespace

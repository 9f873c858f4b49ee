// The HXB media pane's page and windows, offscreen over simulated HXB media: a locked medium
// unlocked through the password window, the four tabs, a format whose progress window shows
// the medium's percentages and whose Cancel button stops the medium. Pictures under
// ORLUNE_SCREENSHOTS.
#include "app/core/HXBController.h"
#include "app/widgets/HxbPaneView.h"

#include "drive/wrappers/MSHxbMediaWrapper.h"

#include "model/base/Strings.h"

#include "app/support/AppTestSupport.h"
#include "app/support/HxbPaneSupport.h"
#include "app/support/ProgramLabSupport.h"
#include "app/support/Screenshots.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>

#include <gtest/gtest.h>

namespace {

using apptest::FakeUiPort;
using platform::sim::HxbLogEntry;

using apptest::waitFor;

// Each test drives the pane through its widgets and then reads the simulated medium back through
// the lab, so a pass covers both what the window shows and what reached the medium. The view sits
// on the controller, and the controller on the port, the dispatcher and the dialogs.
class HxbPaneWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::ensureApplication();
        // The two media become rows 0 and 1 of the drive list, and the tests pick them by row.
        // Only hxb-1 starts locked, with the password right1; hxb-2 has no lock.
        lab = std::make_unique<hxbtest::HxbLab>(
            R"({ "id": "hxb-1", "sizeBytes": 16777216, "password": "right1", "formatPolls": 3,
                 "state": { "accessLockMode": 1, "accessLockState": 1, "reliabilityMode": 1 } },
               { "id": "hxb-2", "sizeBytes": 16777216, "density": 64, "drive": { "product": "HXB-U2" } })");
        port = std::make_unique<FakeUiPort>(&dispatcher);
        dialogs = std::make_unique<HxbPaneDialogs>(dispatcher);
        controller = std::make_unique<HXBController>(*port, dispatcher, *dialogs);
        view = std::make_unique<HxbPaneView>(*controller);
        view->resize(860, 560);
        view->show();
        // The watcher starts once the view exists, and the drained events let the list fill: the
        // first test counts two rows without waiting.
        controller->scheduleWatcher();
        apptest::drainEvents();
    }
    void TearDown() override {
        // The reverse of the order in SetUp, so that nothing outlives an object it was built on.
        view.reset();
        controller.reset();
        dialogs.reset();
        port.reset();
        lab.reset();
    }

    QListWidget* driveList() const { return view->findChild<QListWidget*>(QStringLiteral("drivesController")); }
    template <typename T>
    T* find(const char* name) const {
        // Null when no child has that type and name. Callers use the result unchecked, so a
        // renamed widget crashes the test instead of failing an expectation.
        return view->findChild<T*>(QString::fromLatin1(name));
    }

    apptest::ShippedResources resources;
    // A plain member declared ahead of the port, the dialogs and the controller, which are given
    // it, so it is destroyed after them.
    ModalScopeDispatcher dispatcher;
    std::unique_ptr<hxbtest::HxbLab> lab;
    std::unique_ptr<FakeUiPort> port;
    std::unique_ptr<HxbPaneDialogs> dialogs;
    std::unique_ptr<HXBController> controller;
    std::unique_ptr<HxbPaneView> view;
};

TEST_F(HxbPaneWidgetTest, ALockedMediumIsUnlockedThroughItsWindowAndEachTabShows) {
    ASSERT_EQ(driveList()->count(), 2);
    EXPECT_EQ(driveList()->item(0)->text(), "Tavo HXB-U1");
    EXPECT_FALSE(find<QPushButton>("formatButton")->isEnabled());
    apptest::saveScreenshot(view.get(), QStringLiteral("hxb-pane-drives"));

    // The password window: OK only once something is typed; the password reaches the medium.
    QStringList windows;
    // Set before the row is selected, because the selection is what brings the window up. An
    // ASSERT in here leaves only the lambda, not the test.
    dialogs->onWindowShown = [&](QWidget& w) {
        windows << w.objectName();
        auto* ok = w.findChild<QPushButton*>(QStringLiteral("okButton"));
        ASSERT_NE(ok, nullptr);
        EXPECT_FALSE(ok->isEnabled());
        w.findChild<QLineEdit*>(QStringLiteral("password1"))->setText(QStringLiteral("right1"));
        EXPECT_TRUE(ok->isEnabled());
        apptest::saveScreenshot(&w, QStringLiteral("hxb-pane-password"));
        ok->click();
    };
    port->alertAnswers = {1000};  // "Computer authorized to read/write media."
    driveList()->setCurrentRow(0);
    ASSERT_TRUE(waitFor([&] { return controller->media() != nullptr; }));
    apptest::drainEvents();
    // The whole list is compared, so a second password window would fail here too.
    EXPECT_EQ(windows, QStringList{"verifyPasswordWindow"});
    // The lab set this state to 1; the right password brings it to 0.
    EXPECT_EQ(lab->medium("hxb-1")->state().accessLockState, 0u);
    EXPECT_EQ(find<QLabel>("modelName")->text(), "Quondel 32GB");
    EXPECT_EQ(find<QLabel>("volumeLabel")->text(), "HXB");
    EXPECT_TRUE(find<QPushButton>("formatButton")->isEnabled());

    auto* segments = find<QTabBar>("segmentedControl");
    ASSERT_EQ(segments->count(), 4);
    const char* const names[] = {"backup", "operating-mode", "secure-access", "formatting"};
    for (int i = 0; i < 4; ++i) {
        // The tab is changed through the controller, and the tab bar has to follow.
        controller->segmentedButtonClicked(i);
        apptest::drainEvents();
        EXPECT_EQ(segments->currentIndex(), i);
        apptest::saveScreenshot(view.get(), QStringLiteral("hxb-pane-") + QLatin1String(names[i]));
    }
    // Unlocked, the lock itself is still on: the secure-access tab offers to turn it off.
    EXPECT_EQ(find<QPushButton>("secureAccessButton")->text(), Strings::localized(QStringLiteral("Turn off")));
}

TEST_F(HxbPaneWidgetTest, TheProgressWindowShowsTheMediumsProgressAndItsCancelStopsTheMedium) {
    driveList()->setCurrentRow(1);  // the unlocked 64 GB medium
    ASSERT_TRUE(waitFor([&] { return controller->media() != nullptr; }));
    // The format cannot complete by itself, so the ended command found below must come from the
    // cancel.
    lab->medium("hxb-2")->setFaults({.formatNeverFinishes = true});

    bool sawProgress = false;
    dialogs->onWindowShown = [&](QWidget& w) {
        EXPECT_EQ(w.objectName(), "progressWindow");
        auto* bar = w.findChild<QProgressBar*>();
        ASSERT_NE(bar, nullptr);
        // The window keeps taking input while the medium works: its bar moves.
        sawProgress = waitFor([&] { return bar->value() > 0; }, 5000);
        apptest::saveScreenshot(&w, QStringLiteral("hxb-pane-format-progress"));
        QPushButton* cancel = nullptr;
        // Hidden buttons are passed over; if several were visible, the last would be taken.
        for (QPushButton* b : w.findChildren<QPushButton*>())
            if (b->isVisible()) cancel = b;
        ASSERT_NE(cancel, nullptr);
        cancel->click();
    };
    port->alertAnswers = {1000, 1000};  // "Format", then the "2003" panel
    // The progress window runs its course within this click and the drained events, so the results
    // are read straight afterwards.
    find<QPushButton>("formatButton")->click();
    apptest::drainEvents();
    EXPECT_TRUE(sawProgress);
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(port->shown.empty());
    EXPECT_EQ(port->shown.back().code, "2003");
    std::vector<HxbLogEntry> formats;
    for (const HxbLogEntry& e : lab->medium("hxb-2")->log())
        if (e.kind == HxbLogEntry::Kind::Command && e.code == platform::sim::hxb::kFormat) formats.push_back(e);
    // Exactly one format command: the cancel must not lead to a second one.
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_TRUE(formats[0].ended);
    EXPECT_TRUE(lab->medium("hxb-2")->violations().empty());
}

}  // namespace

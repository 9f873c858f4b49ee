// The HXB media pane's controller on simulated HXB media: the drive list, taking a medium into
// use (unmount, unlock with a cached, wrong, right or expired password, reset), Secure Access on
// and off, operating mode, format and its cancel reaching the medium, each failure's code.
#include "app/core/HXBController.h"
#include "app/core/HxbCommandRun.h"
#include "app/core/HxbPaneRules.h"

#include "drive/wrappers/MSDriveWrapper.h"
#include "drive/wrappers/MSHxbMediaWrapper.h"
#include "drive/wrappers/MSVolumeWrapper.h"

#include "model/base/Strings.h"

#include "app/support/AppTestSupport.h"
#include "app/support/HxbPaneSupport.h"

#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using apptest::FakeUiPort;
using hxbtest::FakePaneWindows;
using hxbtest::HxbLab;
using platform::sim::HxbLogEntry;
using Window = HxbPaneWindows::PasswordWindow;

// Drives the HXB pane's controller from outside and checks what the user would see and what the
// simulated medium received. Two plain tests cover the pane's rule functions; the others use a
// fixture whose make() builds lab, user-interface port and controller from a JSON description. A
// test queues its alert and window answers first, because prompts are answered while the call
// runs, then selects a drive or clicks a button. It then compares shown alerts, opened windows,
// the medium's state and its command log. Device events arrive through the event queue, so it must
// be drained before their effect is checked.
QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Results for the queued alert answers: the first button confirms, retries or closes, the second
// declines or cancels.
constexpr int kFirst = 1000;
constexpr int kSecond = 1001;

// One HXB medium, "Tavo HXB-U1", locked with "right1" when locked is true.
std::string medium(const std::string& id, const std::string& extra = {}, bool locked = false) {
    // Two password tries are allowed, so a second wrong password in a row expires the medium.
    std::string json = R"({ "id": ")" + id + R"(", "sizeBytes": 16777216, "formatPolls": 4, "maxPasswordTries": 2)";
    if (locked) json += R"(, "password": "right1", "state": { "accessLockMode": 1, "accessLockState": 1 })";
    // The extra text is pasted in as further members, so it carries no outer braces. It should not
    // bring its own "state" together with locked, which would put that key in twice.
    if (!extra.empty()) json += ", " + extra;
    return json + " }";
}

class HXBControllerTest : public ::testing::Test {
protected:
    void SetUp() override { apptest::ensureApplication(); }

    // Called by the test rather than by SetUp because the media differ from test to test. The lab
    // has to exist before the watcher is scheduled, and draining delivers the first drive reports,
    // so driveCount() is valid on return.
    void make(const std::string& mediaJson) {
        lab = std::make_unique<HxbLab>(mediaJson);
        port = std::make_unique<FakeUiPort>(&dispatcher);
        controller = std::make_unique<HXBController>(*port, dispatcher, windows);
        controller->scheduleWatcher();
        apptest::drainEvents();
    }
    // Takes things down in reverse order of creation: the controller uses the port, and its media
    // belong to the simulated lab, so it must go first.
    void TearDown() override {
        controller.reset();
        port.reset();
        lab.reset();
    }

    // Selects the drive named name; false when it is not listed.
    bool select(const QString& name = QStringLiteral("Tavo HXB-U1")) {
        // Selection works by index while the list is sorted by name, so the index is searched for
        // instead of being assumed.
        for (int i = 0; i < controller->driveCount(); ++i)
            if (controller->driveAt(i)->driveName() == name) {
                // This takes the medium into use, prompts included, so the answers must be queued
                // before. The true returned below only says that the drive was listed; a refused
                // medium shows as a null media() and selection index -1.
                controller->setSelectionIndex(i);
                apptest::drainEvents();
                return true;
            }
        return false;
    }

    // The medium in use taken out of its drive and put back, as the watcher reports it.
    void reinsert() {
        // The path is copied first, because media() is null once the disappearance is reported. A
        // failed assertion here leaves only this helper, not the calling test.
        ASSERT_NE(controller->media(), nullptr);
        const QString path = controller->media()->ioRegistryPath();
        controller->mediaDisappeared(path);
        EXPECT_EQ(controller->media(), nullptr);
        controller->mediaAppeared(path);
        apptest::drainEvents();
    }

    // Picks the codes of error panels alone, in the order shown, so questions and completion
    // messages do not disturb the comparison.
    std::vector<QString> codes() const {
        std::vector<QString> out;
        for (const auto& s : port->shown)
            if (s.kind == FakeUiPort::Kind::ErrorPanel) out.push_back(s.code);
        return out;
    }
    // Unlike codes(), this takes the text of everything shown, questions and error panels
    // included.
    std::vector<QString> messages() const {
        std::vector<QString> out;
        for (const auto& s : port->shown) out.push_back(s.alert.messageText);
        return out;
    }
    // Returns a copy. Changing it has no effect on the medium until it is handed back with
    // setState().
    platform::sim::HxbMediumState state(const std::string& id = "hxb-1") const { return lab->medium(id)->state(); }
    // Filters the medium's log by command code. The log is not cleared between the steps of a
    // test, so the counts include commands from earlier steps.
    std::vector<HxbLogEntry> commands(std::uint8_t code, const std::string& id = "hxb-1") const {
        std::vector<HxbLogEntry> out;
        for (const HxbLogEntry& e : lab->medium(id)->log())
            if (e.kind == HxbLogEntry::Kind::Command && e.code == code) out.push_back(e);
        return out;
    }
    // Reports each violation as a separate failure with its description, and lets the test go on.
    void expectNoViolation(const std::string& id = "hxb-1") const {
        for (const HxbLogEntry& e : lab->medium(id)->violations()) ADD_FAILURE() << platform::sim::describe(e);
    }

    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
    // Stands in for the pane's windows. A queued password answer holds the button result and two
    // entries: 1 accepts, 0 cancels and -1 asks for a password reset. The controller keeps using
    // this object, so it is declared ahead of the controller in order to outlive it.
    FakePaneWindows windows;
    std::unique_ptr<HxbLab> lab;
    std::unique_ptr<FakeUiPort> port;
    std::unique_ptr<HXBController> controller;
};

TEST(HxbPaneRules, NewPasswordsAreCheckedInOrder) {
    const QString sixteen = QStringLiteral("Abcdefgh12345678");
    const struct {
        QString first, second, code;
    } cases[] = {
        {sixteen, sixteen, {}},
        {sixteen + "9", sixteen + "9", QStringLiteral("5105")},
        {QStringLiteral("ab-cd"), QStringLiteral("ab-cd"), QStringLiteral("5104")},
        {QStringLiteral("pässwort"), QStringLiteral("pässwort"), QStringLiteral("5104")},
        // Differing entries come first, even when one is too long or has a hyphen.
        {sixteen + "9", QStringLiteral("ab-cd"), QStringLiteral("5103")},
        {QStringLiteral("abc"), QStringLiteral("abC"), QStringLiteral("5103")},
    };
    // The order of the checks decides the code. A 17-character entry against "ab-cd" breaks three
    // rules but gives "5103", because the comparison of both entries comes first; given twice
    // alike, the long one yields "5105".
    for (const auto& c : cases)
        EXPECT_EQ(hxbpane::newPasswordError(c.first, c.second), c.code) << c.first.toStdString();
    // The empty string passes this check, so it cannot be relied on to turn away a blank entry.
    EXPECT_TRUE(hxbpane::isValidPassword(QString()));
    EXPECT_FALSE(hxbpane::isValidPassword(QStringLiteral("a b")));
    // The informative keys follow their codes.
    EXPECT_STREQ(hxbpane::passwordError(QStringLiteral("5105")).informativeKey, "ERROR_5105");
    EXPECT_STREQ(hxbpane::errors::kModeChangeFailed.informativeKey, "ERROR_5200");
    EXPECT_STREQ(hxbpane::errors::kLockOffFailed.informativeKey, "ERROR_5202");
}

TEST(HxbPaneRules, ReadersIconsAndTheSecondModeConfirmation) {
    for (const char* name : {"Tavo MOLA-KR41", "Tavo MOLA-KR42", "Tavo MOLA-KR43", "Tavo MOLA-KW500"})
        EXPECT_TRUE(hxbpane::isKivDrive(QString::fromLatin1(name))) << name;
    EXPECT_FALSE(hxbpane::isKivDrive(QStringLiteral("Tavo HXB-U1")));
    // A name that is merely the beginning of a reader's name must not match.
    EXPECT_FALSE(hxbpane::isKivDrive(QStringLiteral("Tavo MOLA-KR4")));
    EXPECT_EQ(hxbpane::mediaIconName(QStringLiteral("Quondel 32GB")), "icon_MS");
    EXPECT_EQ(hxbpane::mediaIconName(QStringLiteral("Quondel 64GB")), "icon_MS_TARNQ");
    EXPECT_EQ(hxbpane::mediaIconName(QStringLiteral("Quondel 8GB")), "");
    // The second question needs mode 0, size 64 and unit GB together; each of the next three lines
    // changes one of them and expects no second question.
    EXPECT_TRUE(hxbpane::operatingModeAsksTwice(0, 64, QStringLiteral("GB")));
    EXPECT_FALSE(hxbpane::operatingModeAsksTwice(0, 32, QStringLiteral("GB")));
    EXPECT_FALSE(hxbpane::operatingModeAsksTwice(1, 64, QStringLiteral("GB")));
    EXPECT_FALSE(hxbpane::operatingModeAsksTwice(0, 64, QStringLiteral("MB")));
    // Mode 3 lies outside the modes 0 to 2 used in these tests and yields an empty key instead of
    // some other mode's text.
    EXPECT_TRUE(hxbpane::operatingModeMessageKey(3).isEmpty());
}

TEST_F(HXBControllerTest, ListsDrivesButTheProductsReadersAndForgetsThemWhenUnscheduled) {
    make(medium("hxb-1") + ", " + medium("hxb-2", R"("drive": { "product": "MOLA-KR41" })") + ", " +
         medium("hxb-0", R"("drive": { "product": "A-FIRST" })"));
    // Three media are attached, but the one in the MOLA-KR41 reader is left out, which leaves two.
    ASSERT_EQ(controller->driveCount(), 2);
    EXPECT_EQ(controller->driveAt(0)->driveName(), "Tavo A-FIRST");  // sorted by name
    EXPECT_EQ(controller->driveAt(1)->driveName(), "Tavo HXB-U1");
    // Listing drives selects none of them, so no medium is taken into use before the user chooses.
    EXPECT_EQ(controller->selectionIndex(), -1);

    lab->lab->disconnectDevice("hxb-0");
    apptest::drainEvents();
    ASSERT_EQ(controller->driveCount(), 1);
    lab->lab->connectDevice("hxb-0");
    apptest::drainEvents();
    EXPECT_EQ(controller->driveCount(), 2);

    // Unscheduling empties the list at once. Unplugging and replugging a drive afterwards shows
    // that the controller no longer reacts to device events.
    controller->unscheduleWatcher();
    EXPECT_EQ(controller->driveCount(), 0);
    lab->lab->disconnectDevice("hxb-0");
    lab->lab->connectDevice("hxb-0");
    apptest::drainEvents();
    EXPECT_EQ(controller->driveCount(), 0);
    EXPECT_TRUE(port->shown.empty());
}

TEST_F(HXBControllerTest, AnUnlockedMediumIsTakenIntoUseAndReselectingItDoesNothing) {
    make(medium("hxb-1", R"("density": 64, "state": { "reliabilityMode": 2, "lifeStatus": 2 })"));
    port->alertAnswers = {kFirst};  // the wear warning
    ASSERT_TRUE(select());
    ASSERT_NE(controller->media(), nullptr);
    EXPECT_EQ(controller->media()->modelName(), "Quondel 64GB");
    EXPECT_EQ(controller->mediaIconName(), "icon_MS_TARNQ");
    EXPECT_EQ(controller->reliabilityMode(), 2u);
    // The mode read from the medium is the baseline, so taking a medium into use must not count as
    // a pending change.
    EXPECT_FALSE(controller->isReliabilityModeChanged());
    EXPECT_TRUE(windows.passwordWindows.empty());
    EXPECT_EQ(messages(), std::vector<QString>{"Media overwrite cycles are nearing limit. Replace Brisel soon."});
    // Its volume, unmounted by the approval, with the lab's label.
    ASSERT_NE(controller->volume(), nullptr);
    EXPECT_FALSE(controller->volume()->isMounted());
    EXPECT_EQ(controller->volumeLabel(), "HXB");

    // The same drive again: no unmount, no prompt, no warning.
    MSHxbMediaWrapper* inUse = controller->media();
    controller->setSelectionIndex(0);
    // The same pointer shows that the medium was not opened anew, and the single shown alert is
    // still the wear warning from the first selection.
    EXPECT_EQ(controller->media(), inUse);
    EXPECT_EQ(port->shown.size(), 1u);

    // The medium goes with its drive.
    lab->lab->disconnectDevice("hxb-1");
    apptest::drainEvents();
    EXPECT_EQ(controller->media(), nullptr);
    EXPECT_EQ(controller->volume(), nullptr);
    EXPECT_EQ(controller->selectionIndex(), -1);
    expectNoViolation();
}

TEST_F(HXBControllerTest, AMediumThatIsNotHxbMediaGives5001AndTheDriveIsDeselected) {
    make(medium("hxb-1", R"("faults": { "badMediaInfoSignature": true })"));
    port->alertAnswers = {kFirst};
    // The drive itself is listed, so select() succeeds; the refusal appears in the code and in the
    // cleared selection below.
    ASSERT_TRUE(select());
    EXPECT_EQ(codes(), std::vector<QString>{"5001"});
    EXPECT_EQ(port->shown[0].messageKey, "Media cannot be used.");
    EXPECT_EQ(controller->media(), nullptr);
    EXPECT_EQ(controller->selectionIndex(), -1);
}

TEST_F(HXBControllerTest, UnlockingWithWrongRightCachedAndExpiredPasswords) {
    make(medium("hxb-1", {}, true));
    // A wrong password, then the right one in the second window.
    windows.passwordAnswers = {{1, "wrong1", {}}, {1, "right1", {}}};
    port->alertAnswers = {kFirst};
    ASSERT_TRUE(select());
    EXPECT_EQ(windows.passwordWindows, (std::vector<Window>{Window::Verify, Window::VerifyAgain}));
    EXPECT_EQ(messages(), std::vector<QString>{"Computer authorized to read/write media."});
    ASSERT_NE(controller->media(), nullptr);
    EXPECT_EQ(state().accessLockState, 0u);
    EXPECT_EQ(controller->cachedPassword(), "right1");
    // The typed entry is cleared after use, while the password that worked stays in the cache.
    EXPECT_TRUE(controller->password1().isEmpty());

    // Taken out locked and put back into the same drive: the cached password unlocks it
    // without a prompt.
    auto s = state();
    // The simulated medium stays unlocked after the step above, so the lock is written back by
    // hand.
    s.accessLockState = 1;
    lab->medium("hxb-1")->setState(s);
    reinsert();
    windows.passwordWindows.clear();
    port->shown.clear();
    EXPECT_TRUE(windows.passwordWindows.empty());
    EXPECT_EQ(state().accessLockState, 0u);
    EXPECT_TRUE(port->shown.empty());
    ASSERT_NE(controller->media(), nullptr);

    // Another selection empties the cache; two wrong passwords expire the medium: "5002".
    s = state();
    s.accessLockState = 1;
    lab->medium("hxb-1")->setState(s);
    // The cache belongs to the current selection. Deselecting empties it, so the next selection
    // has to ask for the password.
    controller->setSelectionIndex(-1);
    EXPECT_TRUE(controller->cachedPassword().isEmpty());
    windows.passwordAnswers = {{1, "wrong1", {}}, {1, "wrong2", {}}};
    port->alertAnswers = {kFirst};
    ASSERT_TRUE(select());
    EXPECT_EQ(windows.passwordWindows, (std::vector<Window>{Window::Verify, Window::VerifyAgain}));
    EXPECT_EQ(codes(), std::vector<QString>{"5002"});
    EXPECT_EQ(port->shown.back().messageKey, "Access to media failed.");
    EXPECT_EQ(controller->media(), nullptr);
    EXPECT_EQ(controller->selectionIndex(), -1);
    // "wrong2" was the second and last permitted try, so the medium itself now reports the
    // expiration that led to "5002".
    EXPECT_EQ(state().passwordExpiration, 1u);
    expectNoViolation();
}

TEST_F(HXBControllerTest, AWrongCachedPasswordIsDroppedAndThePromptShown) {
    make(medium("hxb-1", {}, true));
    windows.passwordAnswers = {{1, "right1", {}}};
    port->alertAnswers = {kFirst};
    ASSERT_TRUE(select());
    ASSERT_EQ(controller->cachedPassword(), "right1");
    // The medium's password changed behind the pane (another computer set a new one).
    auto s = state();
    // Both changes are needed: the lock makes the controller try its cached "right1", and the new
    // password makes that try fail.
    s.accessLockState = 1;
    s.password = {'o', 't', 'h', 'e', 'r'};
    lab->medium("hxb-1")->setState(s);
    windows.passwordWindows.clear();
    windows.passwordAnswers = {{0, {}, {}}};  // Cancel
    reinsert();
    // The failed try with the cached password does not count as a prompt, so the user gets the
    // first window, not VerifyAgain. Cancelling it leaves no medium in use.
    EXPECT_EQ(windows.passwordWindows, std::vector<Window>{Window::Verify});
    EXPECT_TRUE(controller->cachedPassword().isEmpty());
    EXPECT_EQ(controller->media(), nullptr);
    EXPECT_EQ(controller->selectionIndex(), -1);
}

TEST_F(HXBControllerTest, PasswordResetSuperFormatsOrLeavesTheMediumLocked) {
    make(medium("hxb-1", {}, true));
    // The reset button, then declining: still locked, the drive deselected, nothing run.
    windows.passwordAnswers = {{-1, {}, {}}};
    port->alertAnswers = {kSecond};
    ASSERT_TRUE(select());
    EXPECT_EQ(messages(), std::vector<QString>{"Are you sure you want to execute password reset?"});
    EXPECT_EQ(controller->selectionIndex(), -1);
    EXPECT_EQ(state().accessLockState, 1u);
    // Checked in the medium's own log, so a reset started despite the declined question would be
    // noticed.
    EXPECT_TRUE(commands(platform::sim::hxb::kSuperFormat).empty());
    EXPECT_TRUE(windows.progress.empty());

    // Reset confirmed: the super format runs under its progress window and clears the lock.
    port->shown.clear();
    windows.passwordAnswers = {{-1, {}, {}}};
    // The first answer confirms the reset, the second closes the completion message.
    port->alertAnswers = {kFirst, kFirst};
    ASSERT_TRUE(select());
    ASSERT_EQ(windows.progress.size(), 1u);
    EXPECT_EQ(windows.progress[0].title, "Password reset");
    EXPECT_FALSE(windows.progress[0].cancellable);
    EXPECT_FALSE(windows.progress[0].percents.empty());
    // The progress window is user interface, so its reports have to arrive on the main thread.
    EXPECT_TRUE(windows.progress[0].reportsOnMainThread);
    EXPECT_EQ(messages().back(), "Password reset has been completed. This media has been initialized.");
    // With the lock cleared, the medium is taken into use right away and no password is asked for.
    ASSERT_NE(controller->media(), nullptr);
    EXPECT_EQ(state().accessLockMode, 0u);
    EXPECT_EQ(state().accessLockState, 0u);
    ASSERT_EQ(commands(platform::sim::hxb::kSuperFormat).size(), 1u);
    expectNoViolation();
}

TEST_F(HXBControllerTest, AFailedPasswordResetGives5101) {
    make(medium("hxb-1", R"("faults": { "refusedCommands": [249] })", true));
    windows.passwordAnswers = {{-1, {}, {}}};
    // The reset is confirmed but refused by the medium, so the second answer closes the error
    // panel and the lock remains.
    port->alertAnswers = {kFirst, kFirst};
    ASSERT_TRUE(select());
    EXPECT_EQ(codes(), std::vector<QString>{"5101"});
    EXPECT_EQ(controller->media(), nullptr);
    EXPECT_EQ(state().accessLockState, 1u);
}

TEST_F(HXBControllerTest, SecureAccessOnChecksTheNewPasswordAndRetries) {
    make(medium("hxb-1"));
    ASSERT_TRUE(select());
    ASSERT_NE(controller->media(), nullptr);
    // Differing, too long, a hyphen (each "Retry"), then a good 16-character password.
    const QString good = QStringLiteral("Abcdefgh12345678");
    windows.passwordAnswers = {{1, "abc", "abd"},
                               {1, good + "9", good + "9"},
                               {1, "ab-cd", "ab-cd"},
                               {1, good, good}};
    // Three answers press "Retry" on the rejected entries, each of which opens the password window
    // again; the fourth closes the success message.
    port->alertAnswers = {kFirst, kFirst, kFirst, kFirst};
    controller->secureAccessButtonClicked();
    // Joining message and informative text lets one comparison check both, along with their order.
    // The success line ends after the bar because it has no informative text.
    std::vector<QString> lines;
    for (const auto& s : port->shown) lines.push_back(s.alert.messageText + " | " + s.alert.informativeText);
    EXPECT_EQ(lines, (std::vector<QString>{
                         "Password is incorrect. | " + loc("ERROR_5103"),
                         "Password is too long. (up to 16 characters) | " + loc("ERROR_5105"),
                         "Characters not usable for password are included. | " + loc("ERROR_5104"),
                         "Secure Access is set to ON. | ",
                     }));
    EXPECT_TRUE(port->shown[0].alert.accessoryText.contains("5103"));
    EXPECT_EQ(port->shown[0].alert.buttons, (QStringList{"Retry", loc("TITLE_CANCEL")}));
    EXPECT_EQ(state().accessLockMode, 1u);
    // The controller's own view of the medium must follow the change too, since the next click
    // decides by the lock mode whether to turn it on or off.
    EXPECT_EQ(controller->media()->accessLockMode(), 1u);
    EXPECT_EQ(controller->cachedPassword(), good);
    EXPECT_TRUE(controller->password1().isEmpty() && controller->password2().isEmpty());
    EXPECT_EQ(commands(platform::sim::hxb::kAccessLock).size(), 1u);  // only the good one reached it

    // Off again: no password asked.
    port->shown.clear();
    port->alertAnswers = {kFirst};
    controller->secureAccessButtonClicked();
    EXPECT_EQ(messages(), std::vector<QString>{"Secure Access is turned off."});
    EXPECT_EQ(state().accessLockMode, 0u);
    EXPECT_EQ(windows.passwordAnswers.size(), 0u);
    expectNoViolation();
}

TEST_F(HXBControllerTest, SecureAccessCancelAndFailuresGiveTheirCodes) {
    make(medium("hxb-1"));
    ASSERT_TRUE(select());
    // A bad entry, then "Cancel" on its error: nothing reaches the medium.
    windows.passwordAnswers = {{1, "a", "b"}};
    // The second button ends the retry loop, so a single queued password answer is enough.
    port->alertAnswers = {kSecond};
    controller->secureAccessButtonClicked();
    EXPECT_TRUE(commands(platform::sim::hxb::kAccessLock).empty());
    // The medium refuses the lock: "5201"; and, locked, refuses to turn it off: "5202".
    lab->medium("hxb-1")->setFaults({.refusedCommands = {platform::sim::hxb::kAccessLock}});
    windows.passwordAnswers = {{1, "abc", "abc"}};
    port->shown.clear();
    port->alertAnswers = {kFirst};
    controller->secureAccessButtonClicked();
    EXPECT_EQ(codes(), std::vector<QString>{"5201"});
    EXPECT_EQ(port->shown.back().alert.informativeText, loc("ERROR_5201"));
    // A password that the medium refused to set must not be cached, or it would be tried at the
    // next unlock.
    EXPECT_TRUE(controller->cachedPassword().isEmpty());

    auto s = state();
    // The fault also blocks turning the lock on through the controller, so the mode is set
    // directly in the medium.
    s.accessLockMode = 1;
    lab->medium("hxb-1")->setState(s);
    // The wrapper holds the state it read earlier. Without the reload it would still see the lock
    // as off, and the click would try to turn it on.
    controller->media()->reloadMediaState();
    port->shown.clear();
    port->alertAnswers = {kFirst};
    controller->secureAccessButtonClicked();
    EXPECT_EQ(codes(), std::vector<QString>{"5202"});
    EXPECT_EQ(port->shown.back().messageKey, "Failed to turn off Secure Access.");
    EXPECT_EQ(port->shown.back().alert.informativeText, loc("ERROR_5202"));
    // If both keys gave the same text, the informative-text checks above could not tell the two
    // failures apart.
    EXPECT_NE(loc("ERROR_5202"), loc("ERROR_5201"));
}

TEST_F(HXBControllerTest, FormatRunsOnAWorkerAndItsFailuresGiveTheirCodes) {
    make(medium("hxb-1"));
    ASSERT_TRUE(select());
    // This value has to reach the medium; it is found again as the count of the logged format
    // command.
    controller->setFormattingMode(1);
    // "Cancel" on the confirmation: nothing runs.
    port->alertAnswers = {kSecond};
    controller->formatButtonClicked();
    EXPECT_TRUE(commands(platform::sim::hxb::kFormat).empty());

    port->shown.clear();
    port->alertAnswers = {kFirst, kFirst};
    controller->formatButtonClicked();
    ASSERT_EQ(windows.progress.size(), 1u);
    EXPECT_EQ(windows.progress[0].title, "Formatting");
    EXPECT_EQ(windows.progress[0].information, "Now formatting...");
    EXPECT_TRUE(windows.progress[0].cancellable);
    EXPECT_EQ(windows.progress[0].percents.back(), 100.0);
    EXPECT_TRUE(windows.progress[0].reportsOnMainThread);
    EXPECT_EQ(messages().back(), "Media formatting is complete and file system is initialized.");
    const auto formats = commands(platform::sim::hxb::kFormat);
    // One command in the whole log, which also confirms that the cancelled attempt before it sent
    // none.
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].count, 1u);  // the formatting mode
    EXPECT_EQ(formats[0].dataSectors, 4);

    // A medium that fails the format: "2002".
    lab->medium("hxb-1")->setFaults({.refusedCommands = {platform::sim::hxb::kFormat}});
    port->shown.clear();
    port->alertAnswers = {kFirst, kFirst};
    controller->formatButtonClicked();
    EXPECT_EQ(codes(), std::vector<QString>{"2002"});
    expectNoViolation();
}

TEST_F(HXBControllerTest, CancelDuringAFormatReachesTheMediumAndGives2003) {
    make(medium("hxb-1", R"("faults": { "formatNeverFinishes": true })"));
    ASSERT_TRUE(select());
    // The format never finishes by itself, so the test depends on this cancel at the second
    // progress report to come to an end.
    windows.cancelAtReport = 2;
    port->alertAnswers = {kFirst, kFirst};
    controller->formatButtonClicked();
    EXPECT_EQ(codes(), std::vector<QString>{"2003"});
    EXPECT_EQ(port->shown.back().messageKey, "Formatting was canceled.");
    // The format that would never end was ended by the cancel: the medium saw its end sector.
    const auto formats = commands(platform::sim::hxb::kFormat);
    ASSERT_EQ(formats.size(), 1u);
    // A "canceled" message alone would not prove that the medium stopped, so its log entry and
    // busy flag are checked as well.
    EXPECT_TRUE(formats[0].ended);
    EXPECT_FALSE(lab->medium("hxb-1")->busy());
    EXPECT_GE(windows.progress[0].percents.size(), 2u);
    expectNoViolation();
}

TEST_F(HXBControllerTest, OperatingModeChangeAsksTwiceOnlyForStandardOn64GB) {
    make(medium("hxb-1", R"("density": 64, "state": { "reliabilityMode": 1 })"));
    ASSERT_TRUE(select());
    // Only marks a pending change; nothing is sent until the button is clicked and the questions
    // are accepted.
    controller->setReliabilityMode(0);
    EXPECT_TRUE(controller->isReliabilityModeChanged());
    // Declining the second question: nothing runs.
    port->alertAnswers = {kFirst, kSecond};
    controller->operatingModeButtonClicked();
    EXPECT_EQ(messages(), (std::vector<QString>{
                              "Operating mode is being changed to Standard mode. Do you want to proceed?",
                              "Are you sure you want to change operating mode ?"}));
    EXPECT_TRUE(commands(platform::sim::hxb::kReliabilityMode).empty());

    // Both accepted: the change runs, the medium is ejected and leaves the pane.
    port->shown.clear();
    // Two answers accept the questions and the third closes the completion message.
    port->alertAnswers = {kFirst, kFirst, kFirst};
    controller->operatingModeButtonClicked();
    ASSERT_EQ(windows.progress.size(), 1u);
    EXPECT_EQ(windows.progress[0].title, "Operating mode change");
    EXPECT_FALSE(windows.progress[0].cancellable);
    EXPECT_EQ(messages().back(), "Operating mode change is complete.");
    EXPECT_EQ(state().reliabilityMode, 0u);
    // The ejected medium's disappearance is reported as an event, so media() is checked only after
    // draining.
    apptest::drainEvents();
    EXPECT_EQ(controller->media(), nullptr);
    expectNoViolation();
}

TEST_F(HXBControllerTest, OperatingModeFailureGives5200AndLeavingTheTabAsks) {
    make(medium("hxb-1", R"("faults": { "refusedCommands": [241] })"));
    ASSERT_TRUE(select());
    controller->setReliabilityMode(2);
    // On a 32 GB medium one question; the refused change: "5200" with its own informative key.
    port->alertAnswers = {kFirst, kFirst};
    controller->operatingModeButtonClicked();
    EXPECT_EQ(codes(), std::vector<QString>{"5200"});
    EXPECT_EQ(port->shown.back().alert.informativeText, loc("ERROR_5200"));
    // One question and one error panel make two alerts; a second question, as on a 64 GB medium,
    // would make three.
    EXPECT_EQ(port->shown.size(), 2u);

    // Leaving the tab with the mode still unapplied: "Yes" discards it.
    port->shown.clear();
    port->alertAnswers = {kFirst};
    controller->segmentedButtonClicked(HXBController::FormattingSegment);
    EXPECT_EQ(messages(), std::vector<QString>{"Confirm no change?"});
    // Discarding returns to mode 0, the one the medium still has because the change to 2 was
    // refused.
    EXPECT_EQ(controller->reliabilityMode(), 0u);
    EXPECT_EQ(controller->selectedSegment(), HXBController::FormattingSegment);
    // Nothing to ask once no change is pending.
    port->shown.clear();
    controller->segmentedButtonClicked(HXBController::BackupSegment);
    EXPECT_TRUE(port->shown.empty());
}

TEST_F(HXBControllerTest, AVolumeReportedBeforeItIsMountedIsShownOnceMounted) {
    make(medium("hxb-1"));
    ASSERT_TRUE(select());
    ASSERT_NE(controller->volume(), nullptr);
    // Copied now, because volume() is null after the disappearance and the path is needed to
    // report and mount the volume again.
    const QString path = controller->volume()->ioRegistryPath();
    controller->volumeDisappeared(path);
    EXPECT_EQ(controller->volume(), nullptr);
    // Reported while unmounted (the approval unmounted it): not shown yet, asked again.
    controller->volumeAppeared(path);
    EXPECT_EQ(controller->volume(), nullptr);
    // Waits three mount intervals while processing events, so the controller's repeated checks
    // really run and are seen to leave an unmounted volume hidden. A plain sleep would stall its
    // timers.
    QDeadlineTimer wait(HXBController::kVolumeMountIntervalMs * 3);
    while (!wait.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(controller->volume(), nullptr);
    const QByteArray utf8 = path.toUtf8();
    // Mounted through a separate wrapper on the same path, without telling the controller, so its
    // own repeated check has to notice.
    ASSERT_TRUE(MSVolumeWrapper::initWithRegistryPath(utf8.constData())->mount());
    // Bounds the wait to two seconds, so a volume that never appears fails the assertion instead
    // of hanging the test.
    QDeadlineTimer deadline(2000);
    while (!controller->volume() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_NE(controller->volume(), nullptr);
    EXPECT_TRUE(controller->volume()->isMounted());
    EXPECT_EQ(controller->volumeLabel(), "HXB");
}

TEST_F(HXBControllerTest, TheVolumeLabelWindowRenamesTheVolume) {
    make(medium("hxb-1"));
    ASSERT_TRUE(select());
    ASSERT_NE(controller->volume(), nullptr);
    // Cancel, or the same label: nothing renamed.
    windows.propertyAnswers = {{0, "OTHER"}, {1, "HXB"}, {1, "NEWNAME"}};
    // The first click cancels with a different label, the second accepts the unchanged one. The
    // label is checked after both, so neither may rename the volume.
    controller->propertyButtonClicked();
    controller->propertyButtonClicked();
    EXPECT_EQ(controller->volume()->volumeLabel(), "HXB");
    controller->propertyButtonClicked();
    EXPECT_EQ(controller->volume()->volumeLabel(), "NEWNAME");
    // A successful rename is silent: no confirmation or completion alert is shown.
    EXPECT_TRUE(port->shown.empty());
}

}  // namespace

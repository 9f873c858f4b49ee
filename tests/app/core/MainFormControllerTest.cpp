// The shell's decisions, headless: the tabs of the feature sets, the menu enabling, the start-up
// (threshold table, watcher, feature sets, the "9999" exit), the routing of the watcher's
// notifications (held while a modal scope is open), the feature dialog and the display program.
#include "app/core/MainFormController.h"
#include "app/core/ModalScope.h"
#include "app/core/ProgramWindows.h"

#include "app/support/AppTestSupport.h"
#include "app/support/ShellFakes.h"

#include "model/base/NotificationCenter.h"
#include "model/base/Resources.h"
#include "model/base/Strings.h"
#include "model/cards/WqMedia.h"
#include "model/readers/WqAdaptor.h"
#include "model/watcher/DeviceWatcher.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using apptest::FakeUiPort;
using apptest::ListTabView;

// A card and a reader object that only carry a serial (the routing reads nothing else).
class SerialCard final : public WqMedia {
public:
    // The base gets empty arguments and the serial goes straight into its member, so no hardware
    // is needed.
    explicit SerialCard(const QString& serial) : WqMedia({}, {}) { m_serialNumber = serial; }
};
class SerialReader final : public WqAdaptor {
public:
    // One such object is posted below under two notification names, which shows that the name, not
    // the reader, decides the index passed on.
    explicit SerialReader(const QString& serial) : WqAdaptor({}, {}) { m_serialNumber = serial; }
};

// The fakes and the recording hooks write into one list, calls, so the order of steps across
// watches, card tab and storage tab can be compared as a whole. calls is declared before the
// recorders that are built from it, and controller after the objects it is given, so that it is
// destroyed before them.
class Shell : public ::testing::Test {
protected:
    void SetUp() override { apptest::ensureApplication(); }

    // The controller over the fakes; hooks as given, with a table that passes unless told.
    MainFormController& make(ShellHooks hooks = {}) {
        // Only hooks the test left empty are filled, so its own stay. exit records the status and
        // returns, which lets the test go on; exitStatus stays empty as long as exit was not
        // called.
        if (!hooks.thresholdTableFails) hooks.thresholdTableFails = [] { return false; };
        if (!hooks.exit) hooks.exit = [this](int status) { exitStatus = status; };
        if (!hooks.storeFixups) hooks.storeFixups = [] { return std::optional<StoreError>(); };
        if (!hooks.storeMends) hooks.storeMends = [] {};
        // A further make() destroys the controller before it, and a reference from the earlier
        // call is no longer valid. tabs, flags and calls belong to the fixture and keep their
        // state, so a test clears what it wants to compare.
        controller = std::make_unique<MainFormController>(context, tabs, watches, std::move(hooks));
        controller->setCardTab(&cardTab);
        controller->setStorageTab(&storageTab);
        return *controller;
    }

    // Hooks that record the start-up's steps in calls (the table passes).
    ShellHooks recordingStartUp() {
        // exit and storeFixups are not set here; make() fills them in, but only in its own copy of
        // the hooks.
        ShellHooks hooks;
        hooks.closeSplash = [this] { calls << "closeSplash"; };
        hooks.bringMainWindowToFront = [this] { calls << "bringMainWindowToFront"; };
        hooks.thresholdTableFails = [this] {
            calls << "thresholdTable";
            return false;
        };
        hooks.createWatcher = [this] { calls << "createWatcher"; };
        hooks.storeMends = [this] { calls << "storeMends"; };
        return hooks;
    }

    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
    FakeUiPort port{&dispatcher};
    NotificationCenter center;
    apptest::FlagSettings flags;
    ProgramWindows windows;
    // The getter answers null because no DeviceWatcher is made in these tests; the createWatcher
    // hooks only leave their name in calls.
    AppContext context{port, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, flags.settings,
                       windows};
    ListTabView tabs;
    QStringList calls;
    apptest::RecordingWatches watches{calls};
    apptest::RecordingCardTab cardTab{calls};
    apptest::RecordingStorageTab storageTab{calls};
    std::unique_ptr<MainFormController> controller;
    std::optional<int> exitStatus;
};

TEST_F(Shell, TabsFollowTheFeatureSetsAndTheHxbPaneNeverShows) {
    // HXB is absent from all four results because showHxbPane is not set.
    const struct {
        bool kiv, gld;
        QStringList tabs;
    } cases[] = {
        {true, true, {"Kiv", "Kiv Library", "Storage", "Storage Library"}},
        {true, false, {"Kiv", "Kiv Library"}},
        {false, true, {"Storage", "Storage Library"}},
        {false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kiv " << c.kiv << " gld " << c.gld);
        tabs = ListTabView();  // as the interface loads them: all five
        flags.set(c.kiv, c.gld);
        make().resetTabView();
        EXPECT_EQ(tabs.identifiers(), c.tabs);
    }
}

TEST_F(Shell, TheDeveloperSwitchShowsTheHxbPaneLastAndRestartsItsWatcher) {
    ShellHooks hooks;
    hooks.unscheduleHxbWatcher = [this] { calls << "unscheduleHxbWatcher"; };
    hooks.scheduleHxbWatcher = [this] { calls << "scheduleHxbWatcher"; };
    // Without the switch: hidden, its watcher only ever stopped.
    make(hooks).resetFeature();
    EXPECT_FALSE(tabs.identifiers().contains("HXB"));
    EXPECT_TRUE(calls.contains("unscheduleHxbWatcher"));
    EXPECT_FALSE(calls.contains("scheduleHxbWatcher"));

    // From here on the pane is expected with both feature sets off as well, where it is the only
    // tab left.
    hooks.showHxbPane = true;
    for (const auto& [kiv, gld] : {std::pair{true, true}, std::pair{false, true}, std::pair{false, false}}) {
        SCOPED_TRACE(testing::Message() << "kiv " << kiv << " gld " << gld);
        tabs = ListTabView();
        flags.set(kiv, gld);
        calls.clear();
        make(hooks).resetFeature();
        // back() on an empty list is undefined, so the test has to end here if no tab is left.
        ASSERT_FALSE(tabs.identifiers().isEmpty());
        EXPECT_EQ(tabs.identifiers().back(), "HXB");
        EXPECT_EQ(tabs.identifiers().count("HXB"), 1);
        // The start has to follow the stop directly, with no other recorded call between them. If
        // neither was recorded, -1 is compared with 0 and the check fails.
        EXPECT_EQ(calls.indexOf("scheduleHxbWatcher"), calls.indexOf("unscheduleHxbWatcher") + 1);
    }
}

TEST_F(Shell, AbsentFlagsMeanBothFeatureSetsOn) {
    // flags.set was not called, so the settings hold neither flag. Absent has to read as on, or a
    // first start would come up without these tabs.
    make().resetTabView();
    EXPECT_EQ(tabs.identifiers(), (QStringList{"Kiv", "Kiv Library", "Storage", "Storage Library"}));
}

TEST_F(Shell, CardFeatureOffAndOnPutsTheCardTabsBackBeforeTheStorageTabs) {
    MainFormController& shell = make();
    flags.set(true, true);
    shell.resetFeature();
    flags.set(false, true);
    calls.clear();
    shell.resetFeature();
    EXPECT_EQ(tabs.identifiers(), (QStringList{"Storage", "Storage Library"}));
    // The card side is handled before the storage side. A set that is off has its watch stopped
    // first and is then told that its medium is gone; a set that is on is started and its device
    // selection renewed, even if it was on before.
    EXPECT_EQ(calls, (QStringList{"stopWatcher", "kivRemovedNotification", "startStorageWatcher",
                                  "resetDeviceSelection_Storage 1 0 0"}));
    flags.set(true, true);
    calls.clear();
    shell.resetFeature();
    // Appending the returning tabs would give Storage, Storage Library, Kiv, Kiv Library; they
    // have to go back in front.
    EXPECT_EQ(tabs.identifiers(), (QStringList{"Kiv", "Kiv Library", "Storage", "Storage Library"}));
    EXPECT_EQ(calls, (QStringList{"startWatcher", "deviceSelectionChanged", "startStorageWatcher",
                                  "resetDeviceSelection_Storage 1 0 0"}));
    // Both off: no tab, no watch.
    flags.set(false, false);
    calls.clear();
    shell.resetFeature();
    EXPECT_TRUE(tabs.shown.empty());
    EXPECT_EQ(calls, (QStringList{"stopWatcher", "kivRemovedNotification", "stopStorageWatcher",
                                  "removeStorageDiskNotification"}));
}

TEST_F(Shell, MenuItemsAreEnabledByTheSelectedTab) {
    // The commands tied to the card tabs. An action that is neither in this list nor
    // ExportStorageMenuClick is expected to be enabled on each tab, so a new action is held to
    // that until it is added here.
    const QStringList cardOnly{"ExportMenuClick",         "rewritingLifeSetting",    "LaunchKivReaderWriterMenuClick",
                               "MultiFormatMenuClick",    "MOLAKR41UpdateMenuClick", "MOLAKR42UpdateMenuClick",
                               "MOLAKR43UpdateMenuClick", "MOLAKW500UpdateMenuClick"};
    // HXB and the empty name are neither card nor storage, so only the general commands stay
    // enabled there. The empty name is the case of no selected tab.
    for (const QString tab : {"Kiv", "Kiv Library", "Storage", "Storage Library", "HXB", ""}) {
        const bool card = tab == "Kiv" || tab == "Kiv Library";
        const bool storage = tab == "Storage" || tab == "Storage Library";
        for (MenuAction a : kAllMenuActions) {
            const QString name = menuActionName(a);
            // For example, ExportMenuClick on "Storage" takes the value of card, false, while
            // featureSetting on "" falls through to true.
            const bool expected = cardOnly.contains(name) ? card : name == "ExportStorageMenuClick" ? storage : true;
            EXPECT_EQ(validateMenuItem(a, tab), expected) << name.toStdString() << " on \"" << tab.toStdString() << '"';
        }
    }
    // Through the controller: the tab view's selection (none when every feature set is off).
    MainFormController& shell = make();
    // Index 2 is a storage tab, so the storage export is enabled and a card command is not.
    tabs.selected = 2;
    EXPECT_TRUE(shell.validateMenuItem(MenuAction::ExportStorageMenuClick));
    EXPECT_FALSE(shell.validateMenuItem(MenuAction::MultiFormatMenuClick));
    flags.set(false, false);
    // This takes the last tab away, so the controller has to cope with a selection that names
    // none. featureSetting must stay enabled, since it is the way to switch a set on again.
    shell.resetTabView();
    EXPECT_FALSE(shell.validateMenuItem(MenuAction::ExportMenuClick));
    EXPECT_FALSE(shell.validateMenuItem(MenuAction::ExportStorageMenuClick));
    EXPECT_TRUE(shell.validateMenuItem(MenuAction::featureSetting));
    // A disabled command reached anyway (a shortcut) does nothing.
    shell.menuAction(MenuAction::MultiFormatMenuClick);
    // menuAction makes the enabling check itself, so a caller need not. The empty list also shows
    // that resetTabView only arranges tabs; resetFeature would have left its watch calls here.
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(Shell, MenuCommandsReachTheirOwners) {
    MainFormController& shell = make();
    // A card tab has to be selected, or the commands below would be disabled and do nothing.
    tabs.selected = 0;
    shell.menuAction(MenuAction::rewritingLifeSetting);
    shell.menuAction(MenuAction::MultiFormatMenuClick);
    // The update commands reach one method with an index for the model: 0 for MOLAKR41 and 3 for
    // MOLAKW500.
    shell.menuAction(MenuAction::MOLAKR41UpdateMenuClick);
    shell.menuAction(MenuAction::MOLAKW500UpdateMenuClick);
    EXPECT_EQ(calls, (QStringList{"rewritingLifeSetting", "multiFormatMenuClick", "firmwareUpdateMenuClick 0",
                                  "firmwareUpdateMenuClick 3"}));
}

TEST_F(Shell, StartUpChecksTheTableThenMakesTheWatcherAndSwitchesTheFeatureSets) {
    ShellHooks hooks = recordingStartUp();
    MainFormController& shell = make(hooks);
    // awakeFromNib comes before showMainWindow and can refuse to go on, so the test stops if it
    // does.
    ASSERT_TRUE(shell.awakeFromNib());
    EXPECT_TRUE(calls.isEmpty()) << "no watch before the window shows";
    EXPECT_TRUE(shell.showMainWindow());
    // The mends and the table's check come before the watcher is made, and the watcher before
    // anything is watched. The last four entries are those of resetFeature with both sets on.
    EXPECT_EQ(calls, (QStringList{"closeSplash", "bringMainWindowToFront", "storeMends", "thresholdTable", "createWatcher",
                                  "startWatcher", "deviceSelectionChanged", "startStorageWatcher",
                                  "resetDeviceSelection_Storage 1 0 0"}));
    EXPECT_TRUE(port.shown.empty());
    EXPECT_FALSE(exitStatus);
}

TEST_F(Shell, TheRestOfTheStartUpWaitsForTheWindowsFirstPaintWhenAskedTo) {
    // The window is shown and nothing acts on devices until the shell runs the rest; then the
    // same order as at once, the table's check first.
    // The records' mends scan the whole store: they wait for the paint too, and come first.
    ShellHooks hooks = recordingStartUp();
    std::function<void()> rest;
    // The hook keeps the remaining steps without running them, so the test decides when the first
    // paint happens.
    hooks.afterWindowShown = [&rest](std::function<void()> r) { rest = std::move(r); };
    MainFormController& shell = make(hooks);
    ASSERT_TRUE(shell.awakeFromNib());
    // With the rest put off, true says only that the window is up. mainWindowShown() stays false
    // until the rest has run through.
    EXPECT_TRUE(shell.showMainWindow());
    EXPECT_EQ(calls, (QStringList{"closeSplash", "bringMainWindowToFront"}));
    EXPECT_FALSE(shell.mainWindowShown());
    // Calling an empty std::function throws, so the test ends here if the controller did not use
    // the hook.
    ASSERT_TRUE(rest);
    rest();
    EXPECT_TRUE(shell.mainWindowShown());
    EXPECT_EQ(calls, (QStringList{"closeSplash", "bringMainWindowToFront", "storeMends", "thresholdTable", "createWatcher",
                                  "startWatcher", "deviceSelectionChanged", "startStorageWatcher",
                                  "resetDeviceSelection_Storage 1 0 0"}));
    // A failing table, put off the same way: its panel and exit, and no watcher.
    calls.clear();
    hooks.thresholdTableFails = [] { return true; };
    // make() completed only its own copy of the hooks, so this one still lacks an exit that
    // records the status.
    hooks.exit = [this](int status) { exitStatus = status; };
    // Its afterWindowShown hook writes into the same rest, so the next call of rest() runs this
    // controller's steps.
    MainFormController failing(context, tabs, watches, hooks);
    port.alertAnswers = {kAlertFirstButtonReturn};
    // Still true, although the table is going to fail: the check has not run yet. Without the hook
    // the same failure makes showMainWindow return false.
    EXPECT_TRUE(failing.showMainWindow());
    EXPECT_TRUE(port.shown.empty());
    rest();
    ASSERT_EQ(port.shown.size(), 1u);
    EXPECT_EQ(port.shown[0].code, "9999");
    EXPECT_EQ(exitStatus, 1);
    // The mends run before the check, so they are listed. thresholdTable is missing only because
    // the replaced hook does not record itself; no watcher or watch follows.
    EXPECT_EQ(calls, (QStringList{"closeSplash", "bringMainWindowToFront", "storeMends"}));
}

TEST_F(Shell, AFailedThresholdTableShowsError9999AndEndsWithStatus1) {
    ShellHooks hooks;
    hooks.thresholdTableFails = [] { return true; };
    hooks.createWatcher = [this] { calls << "createWatcher"; };
    MainFormController& shell = make(hooks);
    port.alertAnswers = {kAlertFirstButtonReturn};
    // The exit hook returns here, so showMainWindow itself has to leave out the remaining steps
    // and answer false.
    EXPECT_FALSE(shell.showMainWindow());
    ASSERT_EQ(port.shown.size(), 1u);
    EXPECT_EQ(port.shown[0].kind, FakeUiPort::Kind::ErrorPanel);
    EXPECT_EQ(port.shown[0].code, "9999");
    EXPECT_EQ(port.shown[0].messageKey, "json_error_ButtonWithTitle");
    EXPECT_EQ(port.shown[0].alert.informativeText, Strings::localized("json_error_InformativeText"));
    EXPECT_EQ(exitStatus, 1);
    EXPECT_TRUE(calls.isEmpty()) << "nothing else of the start-up ran: " << calls.join(", ").toStdString();
}

TEST_F(Shell, TheShippedTableIsCheckedAgainstTheSettingsDigest) {
    // The default check: the shipped table against a digest the settings lack (a fresh machine
    // without the installation's system file) fails.
    QTemporaryDir settingsDir;
    // setPath holds for the whole process and acts on QSettings objects made afterwards, so the
    // check looks into this empty folder for both scopes and not at the machine's settings.
    for (auto scope : {QSettings::UserScope, QSettings::SystemScope})
        QSettings::setPath(QSettings::NativeFormat, scope, settingsDir.path());
    ShellHooks hooks;
    hooks.exit = [this](int status) { exitStatus = status; };
    hooks.storeFixups = [] { return std::optional<StoreError>(); };
    hooks.storeMends = [] {};
    // Built directly because make() would put in a table check that passes; with
    // thresholdTableFails left empty the controller uses its default one.
    MainFormController shell(context, tabs, watches, hooks);
    port.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_FALSE(shell.showMainWindow());
    EXPECT_EQ(exitStatus, 1);
    // With the system file the build writes, it passes.
    QDir(settingsDir.path()).mkpath(QStringLiteral("Tavo"));
    // QFile::copy makes no folders, so the target's folder is created first. The path is the one
    // under which QSettings looks for the system-wide file.
    QFile::copy(QStringLiteral(ORLUNE_SYSTEM_SETTINGS_FILE), settingsDir.filePath(QStringLiteral("Tavo/Orlune Utility.conf")));
    // Otherwise the 1 of the first attempt would be taken for a result of the second.
    exitStatus.reset();
    // The same controller passes now, so the digest is read at each check and not kept from the
    // first.
    EXPECT_TRUE(shell.showMainWindow());
    EXPECT_FALSE(exitStatus);
    // QSettings cannot be asked for its former paths, so they are not put back. Both scopes are
    // left on a folder that does not exist, and later tests in this process find no settings
    // there.
    const QString gone = settingsDir.filePath(QStringLiteral("gone"));
    for (auto scope : {QSettings::UserScope, QSettings::SystemScope}) QSettings::setPath(QSettings::NativeFormat, scope, gone);
}

TEST_F(Shell, AStoreThatCannotBeOpenedIsToldAndEndsTheProgram) {
    ShellHooks hooks;
    // storeFixups reports a failure as a StoreError; an empty optional means that the store is
    // usable.
    hooks.storeFixups = [] { return std::optional<StoreError>(StoreError{14, "unable to open database file"}); };
    MainFormController& shell = make(hooks);
    port.alertAnswers = {kAlertFirstButtonReturn};
    // The failure already shows in awakeFromNib, before there is a window, and false tells the
    // caller not to go on to showMainWindow.
    EXPECT_FALSE(shell.awakeFromNib());
    ASSERT_EQ(port.shown.size(), 1u);
    EXPECT_EQ(port.shown[0].messageKey, "MESSAGE_ERROR_STORE");
    EXPECT_EQ(exitStatus, 1);
}

TEST_F(Shell, NotificationsReachTheTabsOnlyAfterTheModalScopeClosesInOrder) {
    MainFormController& shell = make();
    // Without this nothing listens on center, and calls would stay empty inside and outside the
    // scope.
    shell.registerObservers();
    // Both are posted by address and delivered after the inner block has ended, so they are
    // declared outside it.
    const SerialCard card(QStringLiteral("0123456789ABCDEF"));
    const SerialReader reader(QStringLiteral("KR43000789"));
    {
        ModalScope scope(dispatcher);
        center.post(QLatin1String(kKivInsertNotification), &card);
        center.post(QLatin1String(kMolakr43ConnectNotification), &reader);
        center.post(QLatin1String(kKivVolumeNotification), &card);
        center.post(QLatin1String(kAddStorageDiskNotification), nullptr);
        center.post(QLatin1String(kStorageVolumeNotification), nullptr);
        center.post(QLatin1String(kKivRemoveNotification));
        center.post(QLatin1String(kRemoveStorageDiskNotification));
        center.post(QLatin1String(kMolaDisConnectNotification));  // no observer
        // Running the events while the scope is open shows that the scope holds the notifications
        // back and that they are not just waiting for the event loop.
        apptest::drainEvents();
        EXPECT_TRUE(calls.isEmpty()) << calls.join(", ").toStdString();
        // Eight were posted; the one without an observer leaves nothing to hold.
        EXPECT_EQ(dispatcher.held(), 7u);
    }
    apptest::drainEvents();
    // The calls come in the order of the posts, not grouped by tab. The null objects of the two
    // storage posts show as an empty text after the name.
    EXPECT_EQ(calls, (QStringList{"kivInsertNotification 0123456789ABCDEF", "readerConnected 2 KR43000789",
                                  "kivVolumeNotification 0123456789ABCDEF",
                                  "addStorageDiskNotification ", "storageVolumeNotification ", "kivRemovedNotification",
                                  "removeStorageDiskNotification"}));
    // Outside any scope: at once.
    calls.clear();
    center.post(QLatin1String(kMolakr41ConnectNotification), &reader);
    // No events are run between the post and this check, so the call was made before post
    // returned. The 41 notification gives index 0, where the 43 one gave 2 for the same reader.
    EXPECT_EQ(calls, QStringList{"readerConnected 0 KR43000789"});
}

TEST_F(Shell, TheFeatureDialogSwitchesTheFeatureSetsOnlyWhenStored) {
    MainFormController& shell = make();
    shell.resetFeature();
    calls.clear();
    // The flags are changed although the dialog answers "not stored", to show that the shell goes
    // by the answer and leaves the tabs alone.
    windows.featureSetting = [this] {
        flags.set(false, true);
        return kDialogNotStored;
    };
    shell.menuAction(MenuAction::featureSetting);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(tabs.identifiers().size(), 4);
    // This dialog changes no flag. The settings still hold off and on from the first one, so the
    // new tabs come from reading them after the answer.
    windows.featureSetting = [] { return kDialogStored; };
    shell.menuAction(MenuAction::featureSetting);
    EXPECT_EQ(tabs.identifiers(), (QStringList{"Storage", "Storage Library"}));
    EXPECT_TRUE(calls.contains("stopWatcher"));
}

// Tools > Show Reader/Writer Display launches the program by its path; a launch that fails is
// logged and told, with the path and why (not installed, not a program, did not start).
TEST_F(Shell, TheDisplayProgramIsLaunchedByPathAndAFailureIsToldWithThePath) {
    QTemporaryDir dir;
    const QString notProgram = dir.filePath(QStringLiteral("display.txt"));
    {
        QFile f(notProgram);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString program = dir.filePath(QStringLiteral("display"));
    {
        QFile f(program);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The execute permission is what sets this file apart from display.txt. Both are empty and
        // neither is run, because launch is a hook.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // starts is what the launch hook answers. The first and last rows share one path, so there
    // only that answer makes the difference between silence and a message.
    struct Row {
        QString path;
        bool starts;
        const char* reasonKey;  // null: nothing shown
    };
    const Row rows[] = {
        {program, true, nullptr},
        {QStringLiteral("/opt/orlune/bin/KivReaderWriterDisplay"), false, "MESSAGE_ERROR_LAUNCH_DISPLAY_MISSING"},
        {notProgram, false, "MESSAGE_ERROR_LAUNCH_DISPLAY_NOT_PROGRAM"},
        {program, false, "MESSAGE_ERROR_LAUNCH_DISPLAY_FAILED"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path.toStdString());
        QStringList launched;
        ShellHooks hooks;
        hooks.displayProgramPath = r.path;
        // The hook refers to launched and r of this turn; the next make() replaces the controller
        // that holds it.
        hooks.launch = [&](const QString& path) {
            launched << path;
            return r.starts;
        };
        MainFormController& shell = make(hooks);
        // The command is enabled on the card tabs only, and index 1 is one of them.
        tabs.selected = 1;
        // The port belongs to the fixture, so the panel of the row before has to go for the count
        // below to be right.
        port.shown.clear();
        QStringList log;
        // qInstallMessageHandler takes a plain function, so the lambda cannot capture log. The
        // static pointer leads to it and is set again in each turn.
        static QStringList* sink = nullptr;
        sink = &log;
        const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { *sink << m; });
        if (r.reasonKey) port.alertAnswers = {kAlertFirstButtonReturn};
        shell.menuAction(MenuAction::LaunchKivReaderWriterMenuClick);
        // Put back before the checks, so the handler does not outlive the log it writes to.
        qInstallMessageHandler(previous);
        // The launch is tried in each row, even for a path where nothing is installed; the path is
        // not refused beforehand.
        EXPECT_EQ(launched, QStringList{r.path});
        if (!r.reasonKey) {
            EXPECT_TRUE(port.shown.empty());
            EXPECT_TRUE(log.isEmpty());
            continue;
        }
        EXPECT_EQ(log, QStringList{QStringLiteral("launchApplication error ") + r.path});
        ASSERT_EQ(port.shown.size(), 1U);
        EXPECT_EQ(port.shown[0].alert.messageText, Strings::localized(QStringLiteral("MESSAGE_ERROR_LAUNCH_DISPLAY")));
        EXPECT_EQ(port.shown[0].alert.informativeText,
                  Strings::localized(QString::fromLatin1(r.reasonKey)).replace(QStringLiteral("%@"), r.path));
    }
}

// Help opens the help document; without it, or without a program to show it, the user is told
// why, with the path.
TEST_F(Shell, HelpWithoutTheDocumentOrAViewerSaysWhyWithThePath) {
    QTemporaryDir dir;
    // A resource folder with the shipped texts, and the document only once it is put there.
    ASSERT_TRUE(QFile::link(QStringLiteral(ORLUNE_SOURCE_DIR "/resources/strings"), dir.filePath(QStringLiteral("strings"))));
    Resources::setDirectory(dir.path());  // the fixture's resources come back at its end
    QStringList opened;
    bool opens = true;
    ShellHooks hooks;
    // opens is captured by reference and read at each call, so the answer can change between
    // commands without a new controller.
    hooks.openFile = [&](const QString& file) {
        opened << file;
        return opens;
    };
    // No tab is selected here, since the help command does not depend on one.
    MainFormController& shell = make(hooks);
    const QString document = dir.filePath(QStringLiteral("ZAR_Help.pdf"));
    port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    shell.menuAction(MenuAction::showPDFHelp);  // not installed
    {
        QFile f(document);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4\n");
    }
    opens = false;
    shell.menuAction(MenuAction::showPDFHelp);  // no viewer
    opens = true;
    shell.menuAction(MenuAction::showPDFHelp);  // taken by the opener
    // Three commands but two entries: without the document the opener is not called at all.
    EXPECT_EQ(opened, (QStringList{document, document}));
    ASSERT_EQ(port.shown.size(), 2U);
    // An opener that took the document answers later that nothing showed it: told alike.
    port.alertAnswers = {kAlertFirstButtonReturn};
    shell.helpDocumentNotShown(document);
    ASSERT_EQ(port.shown.size(), 3U);
    EXPECT_EQ(port.shown[2].alert.informativeText, port.shown[1].alert.informativeText);
    // The path fills the %@ of both texts. Only these reasons differ; the headline, checked last,
    // is the same for all three panels.
    const QString missing = Strings::localized(QStringLiteral("MESSAGE_ERROR_HELP_MISSING")).replace(QStringLiteral("%@"), document);
    const QString noViewer = Strings::localized(QStringLiteral("MESSAGE_ERROR_HELP_NO_VIEWER")).replace(QStringLiteral("%@"), document);
    EXPECT_EQ(port.shown[0].alert.informativeText, missing);
    EXPECT_EQ(port.shown[1].alert.informativeText, noViewer);
    for (const auto& shown : port.shown) EXPECT_EQ(shown.alert.messageText, Strings::localized(QStringLiteral("MESSAGE_ERROR_HELP")));
}

} // namespace

// The uninstaller's logic against a stand-in elevator: the refusals never run anything, the
// command is the exact one, the outcome shows its sheet, and the program ends exactly once on
// every path, whatever is clicked after. Then the same against real processes: a stand-in
// elevation program that records its arguments and exits 0, 1, 126, 127 or another status.
#include "uninstaller/core/UninstallController.h"

#include "uninstaller/support/UninstallerFakes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace uninstallertest;

namespace {

constexpr char kScript[] = "/usr/local/libexec/orlune/uninstall.sh";

// Accepts the script and hands its path back unchanged with no reason, so the command that follows
// can be compared with kScript itself.
ScriptTrust trusted(const QString& script) { return {true, script, {}}; }

// What the controller asked the window to do.
struct Seen {
    // Empty until the signal arrives, which tells "never asked" apart from "asked with some key".
    std::optional<QString> refusal;
    std::optional<UninstallSheet> sheet;
    // A count, not a flag, so that ending twice shows up as 2.
    int finished = 0;
};

// The controller gets pointers to the fakes and lambdas that hold this, so a Harness must stay
// where it was built. The controller is declared last: it is built after what it uses and
// destroyed before it.
struct Harness {
    explicit Harness(bool asRoot = false) {
        UninstallController::Setup setup;
        setup.running = &running;
        setup.elevator = &elevator;
        setup.script = QString::fromLatin1(kScript);
        setup.runningAsRoot = asRoot;
        // Looks up the trust member at each call instead of copying it, so a test can assign
        // h.trust after construction and still have it used. Each call is counted, whatever the
        // answer.
        setup.trust = [this](const QString& script) {
            ++trustChecks;
            return trust(script);
        };
        // Built only here, once the setup is complete; the optional lets the member exist before
        // that.
        controller.emplace(std::move(setup));
        QObject::connect(&*controller, &UninstallController::refusalRequested,
                         [this](const QString& key) { seen.refusal = key; });
        QObject::connect(&*controller, &UninstallController::sheetRequested,
                         [this](const UninstallSheet& sheet) { seen.sheet = sheet; });
        QObject::connect(&*controller, &UninstallController::finished, [this] { ++seen.finished; });
    }
    // Everything a user could click after the first decision.
    void clickEverything() {
        // OK comes both before and after the cancel and the dismissal, so a late click that
        // started a second run or a second end would be counted.
        controller->okButtonClicked();
        controller->cancelButtonClicked();
        controller->sheetDismissed();
        controller->okButtonClicked();
    }

    FakeRunning running;
    FakeElevator elevator;
    std::function<ScriptTrust(const QString&)> trust = trusted;
    int trustChecks = 0;
    Seen seen;
    std::optional<UninstallController> controller;
};

TEST(UninstallController, RunningMainProgramIsRefusedWithoutRunningAnythingAndEndsAfterTheAlert) {
    Harness h;
    h.running.running = true;
    h.controller->okButtonClicked();
    EXPECT_EQ(h.seen.refusal, QStringLiteral("COMMENT4"));
    EXPECT_FALSE(h.seen.sheet);
    EXPECT_TRUE(h.elevator.commands.empty());
    // No trust check took place: the running check comes first and stops the click there.
    EXPECT_EQ(h.trustChecks, 0);
    EXPECT_EQ(h.seen.finished, 0) << "the alert is shown first";
    h.controller->okButtonClicked();  // the window is covered by the alert: nothing runs
    EXPECT_TRUE(h.elevator.commands.empty());
    h.controller->sheetDismissed();
    EXPECT_EQ(h.seen.finished, 1);
    h.clickEverything();
    EXPECT_EQ(h.seen.finished, 1);
    EXPECT_TRUE(h.elevator.commands.empty());
}

TEST(UninstallController, ScriptOthersCouldReplaceIsNeverElevated) {
    Harness h;
    // The path is left empty, as nothing may be run from a refused check.
    h.trust = [](const QString&) { return ScriptTrust{false, {}, QStringLiteral("writable by others")}; };
    h.controller->okButtonClicked();
    EXPECT_TRUE(h.elevator.commands.empty());
    ASSERT_TRUE(h.seen.sheet);
    EXPECT_EQ(h.seen.sheet->messageKey, QStringLiteral("COMMENT3"));
    EXPECT_EQ(h.seen.sheet->style, UninstallSheet::Style::Critical);
    EXPECT_EQ(h.seen.finished, 0);
    h.controller->sheetDismissed();
    h.clickEverything();
    EXPECT_EQ(h.seen.finished, 1);
    EXPECT_TRUE(h.elevator.commands.empty());
}

TEST(UninstallController, RunsTheCheckedScriptOnceWithTheExactCommand) {
    for (const bool asRoot : {false, true}) {
        SCOPED_TRACE(asRoot ? "as root" : "as a user");
        Harness h(asRoot);
        // The real path the check resolved is the one run.
        h.trust = [](const QString&) { return ScriptTrust{true, QStringLiteral("/usr/libexec/orlune/uninstall.sh"), {}}; };
        // Two clicks in a row. The single command and the single running check below show that the
        // second is dropped before it asks anything again.
        h.controller->okButtonClicked();
        h.controller->okButtonClicked();
        ASSERT_EQ(h.elevator.commands.size(), 1u);
        // The path comes from the trust check, not from kScript, so a controller that ran its
        // configured path would fail here. As root the script is the program itself, with no
        // arguments; otherwise it is the only argument of pkexec.
        const ElevationCommand expected =
            asRoot ? ElevationCommand{QStringLiteral("/usr/libexec/orlune/uninstall.sh"), {}, false}
                   : ElevationCommand{QStringLiteral("/usr/bin/pkexec"), {QStringLiteral("/usr/libexec/orlune/uninstall.sh")}, true};
        EXPECT_EQ(h.elevator.commands.front(), expected);
        EXPECT_EQ(h.running.calls, 1);
    }
}

TEST(UninstallController, EachOutcomeShowsItsSheetAndEndsOnce) {
    using Ended = ElevationResult::Ended;
    const struct {
        ElevationResult result;
        std::optional<QString> sheet;  // none: the program ends at once
    } cases[] = {
        {{Ended::Exited, 0}, QStringLiteral("COMMENT2")},
        {{Ended::Exited, 1}, QStringLiteral("COMMENT0")},
        {{Ended::Exited, 126}, std::nullopt},
        {{Ended::Exited, 127}, QStringLiteral("COMMENT3")},
        {{Ended::Exited, 5}, QStringLiteral("COMMENT3")},
        {{Ended::Crashed, 0}, QStringLiteral("COMMENT3")},
    };
    // Each row gets a fresh Harness, so the counts start at zero. For status 126 no sheet is asked
    // for and finished is already 1 after the click; for status 1 finished stays 0 until the
    // COMMENT0 sheet is dismissed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.exitCode);
        Harness h;
        h.elevator.result = c.result;
        h.controller->okButtonClicked();
        EXPECT_FALSE(h.seen.refusal);
        if (c.sheet) {
            // Stops the test when no sheet came, since the next line dereferences it.
            ASSERT_TRUE(h.seen.sheet);
            EXPECT_EQ(h.seen.sheet->messageKey, *c.sheet);
            EXPECT_EQ(h.seen.finished, 0) << "the sheet stays until it is dismissed";
            h.controller->cancelButtonClicked();  // covered by the sheet
            EXPECT_EQ(h.seen.finished, 0);
            h.controller->sheetDismissed();
        } else {
            EXPECT_FALSE(h.seen.sheet);
        }
        EXPECT_EQ(h.seen.finished, 1);
        h.clickEverything();
        EXPECT_EQ(h.seen.finished, 1);
        EXPECT_EQ(h.elevator.commands.size(), 1u);
    }
}

TEST(UninstallController, CancelEndsWithoutCheckingOrRunning) {
    Harness h;
    h.controller->cancelButtonClicked();
    EXPECT_EQ(h.seen.finished, 1);
    h.clickEverything();
    EXPECT_EQ(h.seen.finished, 1);
    // The clicks on OK after the cancel do not even reach the running check.
    EXPECT_EQ(h.running.calls, 0);
    EXPECT_TRUE(h.elevator.commands.empty());
    EXPECT_FALSE(h.seen.sheet);
}

// A stand-in for pkexec: writes its arguments one a line next to itself, then exits with the
// status it was made with (or kills itself).
QString writeStandIn(const QDir& folder, const QString& ending) {
    const QString path = folder.filePath(QStringLiteral("elevate"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    // The shell's printf repeats its format for each argument, giving one line apiece, and the
    // last line is the variable's value, or "real root" when it is unset or empty. The ending
    // replaces %1 and comes last, so the record is written before the script exits or kills
    // itself.
    file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" \"${ORLUNE_UNINSTALL_ROOT:-real root}\" > \"$0.arguments\"\n%1\n")
                   .arg(ending)
                   .toUtf8());
    // Flushes the text and gives up the write handle; Linux refuses to execute a file that is
    // still open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(UninstallController, RealElevationProgramsStatusesReachTheWindow) {
    // A staged root in our environment never reaches the real run.
    qputenv("ORLUNE_UNINSTALL_ROOT", "/tmp/staged");
    // Clears the variable on every way out, including the early return of a failed ASSERT, so
    // later tests in this process do not inherit it.
    struct Unset {
        ~Unset() { qunsetenv("ORLUNE_UNINSTALL_ROOT"); }
    } unset;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDir dir(folder.path());
    const struct {
        QString ending;
        std::optional<QString> sheet;
    } cases[] = {
        {QStringLiteral("exit 0"), QStringLiteral("COMMENT2")},
        {QStringLiteral("exit 1"), QStringLiteral("COMMENT0")},
        {QStringLiteral("exit 126"), std::nullopt},
        {QStringLiteral("exit 127"), QStringLiteral("COMMENT3")},
        {QStringLiteral("exit 42"), QStringLiteral("COMMENT3")},
        {QStringLiteral("kill -KILL $$"), QStringLiteral("COMMENT3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending.toStdString());
        const QString standIn = writeStandIn(dir, c.ending);
        ASSERT_FALSE(standIn.isEmpty());
        QFile::remove(standIn + QStringLiteral(".arguments"));
        ProcessElevator elevator;
        FakeRunning running;
        UninstallController::Setup setup;
        setup.running = &running;
        setup.elevator = &elevator;
        setup.script = QString::fromLatin1(kScript);
        setup.pkexec = standIn;
        setup.trust = trusted;
        UninstallController controller(std::move(setup));
        Seen seen;
        QObject::connect(&controller, &UninstallController::sheetRequested,
                         [&](const UninstallSheet& sheet) { seen.sheet = sheet; });
        QObject::connect(&controller, &UninstallController::finished, [&] { ++seen.finished; });
        // The results are read straight after this call with no event loop in between, so the run
        // has to be over when it returns.
        controller.okButtonClicked();
        if (c.sheet) {
            ASSERT_TRUE(seen.sheet);
            EXPECT_EQ(seen.sheet->messageKey, *c.sheet);
            controller.sheetDismissed();
        } else {
            EXPECT_FALSE(seen.sheet);
        }
        EXPECT_EQ(seen.finished, 1);
        QFile arguments(standIn + QStringLiteral(".arguments"));
        ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
        // A second argument would add a line, and a variable that got through would put
        // /tmp/staged in place of "real root".
        EXPECT_EQ(arguments.readAll(), QByteArray(kScript) + "\nreal root\n") << "one argument: the script";
    }
}

TEST(UninstallController, MissingElevationProgramIsAFailure) {
    ProcessElevator elevator;
    // Calls the elevator directly, without a controller: a program that cannot be started has to
    // be reported as NotStarted, not as an exit status.
    const ElevationResult result = elevator.run({QStringLiteral("/nonexistent/pkexec"), {QString::fromLatin1(kScript)}, true});
    EXPECT_EQ(result.ended, ElevationResult::Ended::NotStarted);
    EXPECT_EQ(outcomeOf(result, true), failureSheet());
}

} // namespace

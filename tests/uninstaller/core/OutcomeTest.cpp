// What the window shows for each way the elevated script can end, and the command it starts.
#include "uninstaller/core/Elevation.h"

#include <gtest/gtest.h>

namespace {

using Ended = ElevationResult::Ended;
using Style = UninstallSheet::Style;

TEST(UninstallOutcome, EachEndMapsToItsSheetOrNone) {
    const UninstallSheet success{QStringLiteral("COMMENT2"), Style::Informational, false};
    const UninstallSheet partial{QStringLiteral("COMMENT0"), Style::Critical, true};
    const UninstallSheet failed{QStringLiteral("COMMENT3"), Style::Critical, true};
    const struct {
        ElevationResult result;
        bool throughPkexec;
        std::optional<UninstallSheet> expected;
    } cases[] = {
        {{Ended::Exited, 0}, true, success},
        {{Ended::Exited, 1}, true, partial},
        {{Ended::Exited, 126}, true, std::nullopt},  // the user dismissed the dialog
        {{Ended::Exited, 127}, true, failed},        // not authorised, no agent, pkexec's error
        {{Ended::Exited, 2}, true, failed},          // the script refused to start
        {{Ended::Exited, 255}, true, failed},
        {{Ended::Crashed, 0}, true, failed},
        {{Ended::NotStarted, 0}, true, failed},      // no pkexec on the machine
        // Run directly as root: no dialog to dismiss, so 126 is a failure like 127.
        {{Ended::Exited, 0}, false, success},
        {{Ended::Exited, 1}, false, partial},
        {{Ended::Exited, 126}, false, failed},
        {{Ended::Exited, 127}, false, failed},
        {{Ended::NotStarted, 0}, false, failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ended " << int(c.result.ended) << " status " << c.result.exitCode
                                        << (c.throughPkexec ? " through pkexec" : " as root"));
        EXPECT_EQ(outcomeOf(c.result, c.throughPkexec), c.expected);
    }
}

TEST(UninstallOutcome, PkexecGetsTheScriptAsItsOnlyArgumentAndRootRunsTheScriptItself) {
    const QString script = QStringLiteral("/usr/local/libexec/orlune/uninstall.sh");
    EXPECT_EQ(elevationCommand(script, false),
              (ElevationCommand{QStringLiteral("/usr/bin/pkexec"), {script}, true}));
    EXPECT_EQ(elevationCommand(script, true), (ElevationCommand{script, {}, false}));
}

} // namespace

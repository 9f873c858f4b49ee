#pragma once
// Stand-ins for the uninstaller's tests: an elevator that records what it was asked to run and
// answers a set result, a running check with a set answer that counts its calls, and the Qt
// application on the offscreen platform.
#include "uninstaller/core/Elevation.h"
#include "uninstaller/core/RunningCheck.h"

#include <QApplication>

#include <vector>

namespace uninstallertest {

class FakeElevator final : public Elevator {
public:
    ElevationResult run(const ElevationCommand& command) override {
        commands.push_back(command);
        return result;
    }
    ElevationResult result{ElevationResult::Ended::Exited, 0};
    std::vector<ElevationCommand> commands;
};

class FakeRunning final : public RunningProbe {
public:
    bool mainProgramRunning() override {
        ++calls;
        return running;
    }
    bool running = false;
    int calls = 0;
};

inline void ensureApplication() {
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_uninstaller";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the whole run
}

} // namespace uninstallertest

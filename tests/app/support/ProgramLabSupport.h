#pragma once
// For a test that starts the whole program on the simulated default lab: settings of the test's
// own (with the system file the installation puts in place) and the default lab in a folder of
// the test's own, its media made there, as the process's machine while it is open.
#include "platform/Machine.h"
#include "platform/sim/Lab.h"
#include "smartdriver/GLDSMARTDriver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>

namespace apptest {

// Spins the main loop until done() or ms milliseconds; whether done() came.
template <typename F>
bool waitFor(F done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ProgramOnDefaultLab {
protected:
    // Points the settings at the test's folder and opens the lab (a fixture's SetUp).
    void openDefaultLab() {
        for (auto scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(QSettings::NativeFormat, scope, settings.filePath(scope == QSettings::UserScope ? "user" : "system"));
        std::filesystem::create_directories(settings.filePath("system/Tavo").toStdString());
        std::filesystem::copy_file(ORLUNE_SYSTEM_SETTINGS_FILE, settings.filePath("system/Tavo/Orlune Utility.conf").toStdString());
        std::filesystem::copy_file(labFile, labDir.filePath("lab.json").toStdString());
        registerGLDSMARTDriver();
        lab = platform::sim::Lab::load(labDir.path().toStdString());
        machine = std::make_unique<platform::ScopedMachine>(lab->machine());
    }
    // The machine and the lab gone; call once the program is.
    void closeDefaultLab() {
        machine.reset();
        lab.reset();
    }
    // The settings pointed at a folder that does not exist, so no later test reads the test's own.
    void forgetSettings() {
        const QString gone = settings.filePath("gone");
        for (auto scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(QSettings::NativeFormat, scope, gone);
    }

    // The lab the program runs on: the old default lab, whose PCIe slot runs the old card
    // controller driver and whose media are blank, unless a test takes the default lab.
    std::string labFile = ORLUNE_SOURCE_DIR "/resources/lab-old-pcie-driver/lab.json";
    static constexpr const char* kDefaultLab = ORLUNE_SOURCE_DIR "/resources/lab/lab.json";
    QTemporaryDir settings;
    QTemporaryDir labDir;
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::ScopedMachine> machine;
};

}  // namespace apptest

// The main program's start-up, from the exec of the process to the main window's first paint
// and to the watcher's first lists, on the simulated default lab with a store of N cards
// (bench/startup.sh sets it beside startup_bare, a bare Qt window in a program of its own).
//
//   startup_bench populate STORE_DIR N      a store of N card records (every tenth with a "%"
//                                           life text, which the start-up mends) and the settings
//                                           rows an earlier start of the program made
//   startup_bench program WORK_DIR START_NS the program (splash delay 0; the designed 1.0 s is
//                                           reported apart), its store in WORK_DIR/store, on
//                                           the simulated default lab
//   startup_bench program-linux WORK_DIR START_NS   the same on this machine's devices
// START_NS: CLOCK_MONOTONIC in nanoseconds just before the exec (the script's). Prints the
// times from the exec, in ms: "app_ms" (QApplication made), "machine_ms" (the machine made: the
// simulated lab loaded, or the Linux machine), "window_ms" (the program's window and tabs
// made), "start_ms" (its start: splash, store), "shown_ms" (the window's first paint event),
// "lists_ms" (the watcher's first lists); then ends without teardown.
#include "platform/sim/Lab.h"

#include "backend/Backend.h"

#include "app/core/MainFormController.h"
#include "app/widgets/MainProgram.h"

#include "model/alerts/AlertPresenter.h"
#include "model/base/Resources.h"
#include "model/watcher/DeviceWatcher.h"
#include "platform/Machine.h"
#include "smartdriver/GLDSMARTDriver.h"
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"

#include <QApplication>
#include <QEvent>
#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace {

double sinceMs(long long startNs) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec * 1000000000LL + now.tv_nsec - startNs) / 1e6;
}

// Calls done at a widget's first paint.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(std::function<void()> done) : m_done(std::move(done)) {}
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint && m_done) {
            auto done = std::move(m_done);
            m_done = nullptr;
            done();
        }
        return QObject::eventFilter(object, event);
    }

private:
    std::function<void()> m_done;
};

class AnswerFirst final : public AlertPresenter {
public:
    int runModal(const AlertContent&) override { return kAlertFirstButtonReturn; }
};

int populate(const std::string& folder, long n) {
    StoreContainer::configureShared(folder, StoreSchema::library(), kLibraryStoreFile);
    CoreDataManager& cards = CoreDataManager::getInstance("KivInformation");
    for (long i = 0; i < n; ++i) {
        auto r = cards.newRecord("KivInformation");
        char serial[48];
        std::snprintf(serial, sizeof serial, "%016lX-20240101:000000", i);
        r->setText("SerialNumber", std::string(serial));
        r->setText("MediaName", "Card " + std::to_string(i));
        r->setText("Series", std::string("Kiv PRO"));
        r->setText("NewRewritingLife", std::string(i % 10 == 0 ? "95%" : "Good"));
    }
    if (const auto error = cards.save()) {
        std::fprintf(stderr, "startup_bench: %s\n", error->message.c_str());
        return 1;
    }
    const auto manager = [](const std::string& entity) -> CoreDataManager& { return CoreDataManager::getInstance(entity); };
    if (const auto error = applyStoreFixups(manager)) {
        std::fprintf(stderr, "startup_bench: %s\n", error->message.c_str());
        return 1;
    }
    return 0;
}

int program(int argc, char** argv, bool onLinux, const std::string& work, long long startNs) {
    QApplication app(argc, argv);
    // As the program's main: the Fusion style with its own palette.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
        QApplication::setPalette(fusion->standardPalette());
    }
    const double appMs = sinceMs(startNs);
    // Settings and store of the run's own; the installation's system settings (the digest).
    for (auto scope : {QSettings::UserScope, QSettings::SystemScope})
        QSettings::setPath(QSettings::NativeFormat, scope,
                           QString::fromStdString(work + (scope == QSettings::UserScope ? "/user" : "/system")));
    std::filesystem::create_directories(work + "/system/Tavo");
    std::filesystem::copy_file(ORLUNE_SYSTEM_SETTINGS_FILE, work + "/system/Tavo/Orlune Utility.conf",
                               std::filesystem::copy_options::overwrite_existing);
    Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    StoreContainer::configureShared(work + "/store", StoreSchema::library(), kLibraryStoreFile);
    registerGLDSMARTDriver();
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::Machine> linux;
    if (onLinux) {
        linux = backend::makeMachine("linux");
    } else {
        std::filesystem::create_directories(work + "/lab");
        std::filesystem::copy_file(ORLUNE_SOURCE_DIR "/resources/lab/lab.json", work + "/lab/lab.json",
                                   std::filesystem::copy_options::overwrite_existing);
        lab = platform::sim::Lab::load(work + "/lab");
    }
    platform::ScopedMachine machine(lab ? static_cast<platform::Machine&>(lab->machine()) : *linux);
    const double machineMs = sinceMs(startNs);

    MainProgramOptions options;
    options.singleInstance = false;
    options.splashDelayMs = 0;
    auto* p = new MainProgram(options);  // never destroyed: the run ends without teardown
    const double windowMs = sinceMs(startNs);
    // The default lab's PCIe slot has an old card driver: the watcher's alert is answered at once
    // (nobody is there to press OK).
    static AnswerFirst answer;
    static ScopedAlertPresenter answering(answer);
    double shown = -1;
    FirstPaint paint([&] { shown = sinceMs(startNs); });
    p->window().installEventFilter(&paint);
    if (p->start()) return 1;
    const double startMs = sinceMs(startNs);
    // The tabs ask about the lab's cards and drive, unknown to a fresh store, and a yes opens
    // the record editor: every modal window is answered as soon as it shows, a question with
    // its first button, any other window (the record editor) as by its Cancel.
    QTimer questions;
    questions.setInterval(1);
    QObject::connect(&questions, &QTimer::timeout, [] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (!box->buttons().isEmpty()) box->buttons().constFirst()->click();
            else box->reject();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    });
    questions.start();
    // The lists: once the window shows, the watcher's first passes.
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (shown < 0 || !p->watcher()) return;
        timer.stop();
        p->watcher()->whenBuilt([&] {
            std::printf("app_ms=%.1f machine_ms=%.1f window_ms=%.1f start_ms=%.1f shown_ms=%.1f lists_ms=%.1f\n",
                        appMs, machineMs, windowMs, startMs, shown, sinceMs(startNs));
            std::fflush(stdout);
            std::_Exit(0);
        });
    });
    timer.start();
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "populate" && argc == 4) return populate(argv[2], std::atol(argv[3]));
    if ((mode == "program" || mode == "program-linux") && argc == 4)
        return program(argc, argv, mode == "program-linux", argv[2], std::atoll(argv[3]));
    std::fprintf(stderr, "usage: startup_bench populate STORE_DIR N | program[-linux] WORK_DIR START_NS\n");
    return 2;
}

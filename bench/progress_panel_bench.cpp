// progress_panel_bench [SECONDS] [RUNS] [LAB_FOLDER]: the card progress panel under a device that
// reports as fast as it can, and the panel's cancel latency. Headless (QtCore's event loop, the
// panel's real worker thread, a card object whose format is a loop; with LAB_FOLDER, also the
// lab's card in the MOLA-KR42 reader formatted for real on the simulated machine).
//
//   flood <mode> <reports/s> <queued calls/s> <timer lateness p50 ms> <p99 ms> <max ms> <backlog s>
//     A card reports progress in a tight loop for SECONDS (default 2); meanwhile a 5 ms timer on
//     the main thread measures how late it fires (the main thread's responsiveness). "panel": the
//     panel's relay (coalesced); "naive": one queued call per report, as a plain relay makes.
//     backlog: how long the main thread still had queued reports to work off after the device
//     stopped.
//   cancel <check-ms> <click p50 ms> <click max ms> <message p50 ms> <message max ms>
//     A card format that checks for a cancel every check-ms; the click's own time on the main
//     thread, and the time from the click to the cancel message, over RUNS runs (default 20).
//   idle <timer lateness p50 ms> <p99 ms> <max ms>
//     The same timer with nothing else running, for comparison.
//   labcancel <fs> <after-ms> <click ms> <click to message ms> <outcome> <format alone ms>
//     The lab card's full format (exFAT, UDF), cancelled after-ms after the panel showed; and
//     how long the same format takes when not cancelled.
// bench/progress_panel.sh runs it.
#include "platform/sim/Lab.h"  // before Qt's headers (a field of the lab is named like a Qt macro)

#include "app/core/ModalScope.h"
#include "app/core/Panel_Progress.h"
#include "app/core/UiPort.h"

#include "model/cards/WqMedia.h"
#include "model/dispatch/MainThreadDelegate.h"
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"

#include "model/base/NotificationCenter.h"
#include "platform/Machine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Answers every modal request at once; notes when the last error panel came.
class BenchPort final : public UiPort {
public:
    int alert(const UiAlert&) override { return kAlertFirstButtonReturn; }
    int errorPanel(const QString&, const QString&, const QString&) override {
        panelAt = Clock::now();
        return kAlertFirstButtonReturn;
    }
    QString chooseDirectory(const QString&, const QString&) override { return {}; }
    QString chooseSaveFile(const QString&, const QString&, const QString&) override { return {}; }
    int runDialog(UiDialog&) override { return kDialogNotStored; }
    Clock::time_point panelAt;
};

class NullView final : public ProgressPanelView {
public:
    void showPanel(const QString&, const QString&) override {}
    void setProgress(int, double) override { ++updates; }
    void setStopping() override {}
    void hidePanel() override {}
    long updates = 0;
};

// Reports progress in a tight loop for a while, or works in steps checking for a cancel.
class BenchCard final : public WqMedia {
public:
    BenchCard() : WqMedia(platform::DeviceEntry(), platform::DeviceEntry()) { m_serialNumber = QStringLiteral("BENCH"); }
    bool ExecuteFormat(int, int, int index) override {
        const OperationLock lock = beginOperation();
        if (floodFor.count() > 0) {
            const auto end = Clock::now() + floodFor;
            long n = 0;
            while (Clock::now() < end) {
                NotifyProgress(n % 100000 == 0 ? 1 : 0);
                ++n;
            }
            reports = n;
            sendFinish(true, index);
            return true;
        }
        started = true;
        for (;;) {
            std::this_thread::sleep_for(checkEvery);
            if (IsCanceled()) return false;
        }
    }
    std::chrono::milliseconds floodFor{0};
    std::chrono::milliseconds checkEvery{10};
    std::atomic<long> reports{0};
    std::atomic<bool> started{false};
};

// Lateness of a 5 ms timer while something runs, in ms.
struct Lateness {
    QElapsedTimer clock;
    qint64 last = -1;
    std::vector<double> late;
    QTimer timer;
    Lateness() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            if (last >= 0) late.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 5.0));
            last = now;
        });
        clock.start();
        timer.start();
    }
    double at(double q) {
        if (late.empty()) return 0;
        std::sort(late.begin(), late.end());
        return late[std::min(late.size() - 1, static_cast<std::size_t>(q * static_cast<double>(late.size())))];
    }
};

void floodPanel(double seconds) {
    BenchPort port;
    ModalScopeDispatcher dispatcher;
    NullView view;
    Panel_Progress panel(port, dispatcher, view);
    auto card = std::make_shared<BenchCard>();
    card->floodFor = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    Lateness lateness;
    const auto start = Clock::now();
    Clock::time_point deviceDone;
    (void)panel.startFormat(Panel_Progress::Job::FormatOne, 1, 1, {card});
    const auto end = Clock::now();
    deviceDone = start + card->floodFor;
    const double wall = std::chrono::duration<double>(end - start).count();
    std::printf("flood panel %.0f %.0f %.3f %.3f %.3f %.3f\n", static_cast<double>(card->reports) / seconds,
                panel.queuedCalls() / wall, lateness.at(0.5), lateness.at(0.99), lateness.at(1.0),
                std::max(0.0, ms(end - deviceDone) / 1000.0));
}

// One queued call per report (a plain relay), with the same timer.
void floodNaive(double seconds) {
    QObject context;
    std::atomic<long> reports{0};
    long handled = 0;
    Lateness lateness;
    QEventLoop loop;
    const auto start = Clock::now();
    std::thread device([&] {
        const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        long n = 0;
        while (Clock::now() < end) {
            postToContext(&context, [&handled] { ++handled; });
            ++n;
        }
        reports = n;
        postToContext(&context, [&loop] { loop.quit(); });
    });
    loop.exec();
    device.join();
    const auto end = Clock::now();
    const double wall = std::chrono::duration<double>(end - start).count();
    std::printf("flood naive %.0f %.0f %.3f %.3f %.3f %.3f\n", static_cast<double>(reports) / seconds,
                static_cast<double>(handled) / wall, lateness.at(0.5), lateness.at(0.99), lateness.at(1.0),
                std::max(0.0, wall - seconds));
}

void cancelLatency(int checkMs, int runs) {
    std::vector<double> clicks, messages;
    for (int r = 0; r < runs; ++r) {
        BenchPort port;
        ModalScopeDispatcher dispatcher;
        NullView view;
        Panel_Progress panel(port, dispatcher, view);
        auto card = std::make_shared<BenchCard>();
        card->checkEvery = std::chrono::milliseconds(checkMs);
        Clock::time_point clickAt;
        QTimer poll;
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!card->started) return;
            poll.stop();
            // A random point within the device's step.
            std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % (checkMs * 1000)));
            clickAt = Clock::now();
            panel.cancel_Click();
            clicks.push_back(ms(Clock::now() - clickAt));
        });
        poll.start();
        (void)panel.startFormat(Panel_Progress::Job::FormatOne, 1, 0, {card});
        messages.push_back(ms(port.panelAt - clickAt));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("cancel %d %.3f %.3f %.3f %.3f\n", checkMs, median(clicks), *std::max_element(clicks.begin(), clicks.end()),
                median(messages), *std::max_element(messages.begin(), messages.end()));
}

void idle(double seconds) {
    Lateness lateness;
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    std::printf("idle %.3f %.3f %.3f\n", lateness.at(0.5), lateness.at(0.99), lateness.at(1.0));
}

// The lab's card in the KR42 reader, formatted under the panel; cancelled afterMs after the panel
// shows (negative: not cancelled). Prints nothing itself; answers (click ms, click to message ms,
// outcome, whole run ms).
struct LabRun {
    double click = -1, toMessage = -1, total = 0;
    const char* outcome = "";
};
LabRun labFormat(const std::string& folder, int type, int afterMs) {
    LabRun result;
    auto lab = platform::sim::Lab::load(folder);
    platform::ScopedMachine machine(lab->machine());
    NotificationCenter center;
    MainLoopDispatcher mainLoop;
    DeviceWatcher watcher(lab->machine().deviceTree(), mainLoop, DeviceClasses::standard(), center);
    if (!watcher.startWatcher()) return result;
    while (watcher.pendingBuilds() > 0 || watcher.pendingVolumeReads() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::shared_ptr<WqMedia> card;
    for (const auto& c : watcher.getDeviceList())
        if (c && c->serialNumber().startsWith(QStringLiteral("11:22:33:44"), Qt::CaseInsensitive)) card = c;
    if (!card) return result;
    BenchPort port;
    ModalScopeDispatcher dispatcher;
    NullView view;
    Panel_Progress panel(port, dispatcher, view);
    Clock::time_point clickAt;
    if (afterMs >= 0)
        panel.onShown = [&] {
            QTimer::singleShot(afterMs, [&] {
                clickAt = Clock::now();
                panel.cancel_Click();
                result.click = ms(Clock::now() - clickAt);
            });
        };
    const auto start = Clock::now();
    const auto outcome = panel.startFormat(Panel_Progress::Job::FormatOne, type, WqMedia::kOptionFull, {card});
    result.total = ms(Clock::now() - start);
    result.outcome = outcome == Panel_Progress::Outcome::Cancelled ? "cancelled"
                     : outcome == Panel_Progress::Outcome::Completed ? "completed"
                                                                      : "failed";
    if (outcome == Panel_Progress::Outcome::Cancelled) result.toMessage = ms(port.panelAt - clickAt);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    idle(seconds);
    floodPanel(seconds);
    floodNaive(seconds);
    for (int check : {1, 10, 100}) cancelLatency(check, runs);
    if (argc > 3) {
        for (int type : {WqMedia::kFileSystemExFat, WqMedia::kFileSystemKivUdf}) {
            const LabRun alone = labFormat(argv[3], type, -1);
            for (int after : {20, 200}) {
                const LabRun r = labFormat(argv[3], type, after);
                std::printf("labcancel %s %d %.3f %.3f %s %.1f\n", type == WqMedia::kFileSystemExFat ? "exFAT" : "UDF",
                            after, r.click, r.toMessage, r.outcome, alone.total);
            }
        }
    }
    return 0;
}

// storage_sheet_cancel_bench: the cancel latency of a storage format on its progress sheet, from
// the click on the sheet's Cancel button to the outcome message, for bench/storage_sheet_cancel.sh.
//
//   storage_sheet_cancel_bench --lab DIR --fs fat32|exfat|hfs [--full] [--cancel-after SEC]
//                              [--runs N]
//       the sim backend: the lab's first drive's first disk, formatted whole through
//       StorageFormatWindows (the program's sheets, offscreen) with a keep-awake inhibitor that
//       does nothing; SEC seconds after the sheet shows (default 0.2), its Cancel button is
//       clicked on the window's thread
//
// Prints one line of key=value per run: fs, full, cancel_after, click_return_ms (the click's
// call to its return: what the window's thread waited), message_after_click_ms (the click to
// the outcome message being shown), gui_max_gap_ms (the longest the window's thread went without
// handling a 5 ms timer between the click and the message), code (the outcome's panel code,
// "complete" for the completion alert), formatted_first (1: the format's result had already been
// sent when the click came, so the latency says nothing). Exit status 0 when every run showed
// "2003".
#include "app/core/KeepAwakeInhibitor.h"
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"
#include "app/widgets/StorageProgressSheets.h"

#include "model/storage/StorageDisk.h"
#include "platform/DeviceTree.h"
#include "BenchMedia.h"
#include "platform/Machine.h"
#include "platform/sim/Lab.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

class NoInhibitor final : public KeepAwakeInhibitor {
public:
    bool acquire(const QString&) override { return true; }
    void release() override {}
};

// Answers every alert and panel at once and notes when and what was shown.
class TimingPort final : public UiPort {
public:
    int alert(const UiAlert&) override {
        shownAt = Clock::now();
        code = "complete";
        return kAlertFirstButtonReturn;
    }
    int errorPanel(const QString& c, const QString&, const QString&) override {
        shownAt = Clock::now();
        code = c.toStdString();
        return kAlertFirstButtonReturn;
    }
    QString chooseDirectory(const QString&, const QString&) override { return {}; }
    QString chooseSaveFile(const QString&, const QString&, const QString&) override { return {}; }
    int runDialog(UiDialog&) override { return kDialogNotStored; }
    Clock::time_point shownAt{};
    std::string code;
};

using bench::wholeMediaEntry;

struct Options {
    std::string lab;
    std::string fs;
    bool full = false;
    double cancelAfter = 0.2;
    int runs = 1;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--full") o.full = true;
        else if (arg == "--lab" && hasValue) o.lab = argv[++i];
        else if (arg == "--fs" && hasValue) o.fs = argv[++i];
        else if (arg == "--cancel-after" && hasValue) o.cancelAfter = std::strtod(argv[++i], nullptr);
        else if (arg == "--runs" && hasValue) o.runs = std::atoi(argv[++i]);
        else return std::nullopt;
    }
    if (o.lab.empty() || (o.fs != "fat32" && o.fs != "exfat" && o.fs != "hfs") || o.runs < 1 || o.cancelAfter < 0)
        return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const auto o = parse(argc, argv);
    if (!o) {
        std::fprintf(stderr, "usage: storage_sheet_cancel_bench --lab DIR --fs fat32|exfat|hfs [--full] "
                             "[--cancel-after SEC] [--runs N]\n");
        return 2;
    }
    try {
        const auto lab = platform::sim::Lab::load(o->lab);
        if (lab->drives().empty() || lab->drives().front().disks.empty()) throw std::runtime_error("the lab has no drive");
        const std::string node = lab->drives().front().disks.front().node;
        platform::ScopedMachine scoped(lab->machine());
        const platform::DeviceEntry media = wholeMediaEntry(lab->machine().deviceTree(), node);
        if (!media) throw std::runtime_error("no whole-disk IOMedia entry " + node);
        const std::shared_ptr<StorageDisk> disk = StorageDisk::initWithService(media);
        if (!disk) throw std::runtime_error("StorageDisk::initWithService answered null");
        disk->setDevicePath(QStringLiteral("/dev/") + QString::fromStdString(node));
        disk->setProductID(QStringLiteral("QTR-S512"));

        ModalScopeDispatcher dispatcher;
        TimingPort port;
        StorageFormatWindows sheets(port, dispatcher, nullptr, std::make_shared<NoInhibitor>());
        int failures = 0;
        for (int run = 0; run < o->runs; ++run) {
            port.code.clear();
            Clock::time_point clicked{};
            double clickReturnMs = 0, maxGapMs = 0;
            bool formattedFirst = false;
            QTimer ticker;  // the window's thread's responsiveness while the cancel is under way
            Clock::time_point lastTick{};
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                const auto now = Clock::now();
                if (lastTick != Clock::time_point{}) maxGapMs = std::max(maxGapMs, msBetween(lastTick, now));
                lastTick = now;
            });
            sheets.onSheetShown = [&](QDialog& window, StorageFormatSheet& sheet) {
                QTimer::singleShot(static_cast<int>(o->cancelAfter * 1000), &window, [&] {
                    auto* cancel = window.findChild<QPushButton*>(QStringLiteral("button_cancel"));
                    formattedFirst = !sheet.isRunning();
                    ticker.start(5);
                    clicked = Clock::now();
                    lastTick = clicked;
                    cancel->click();
                    clickReturnMs = msBetween(clicked, Clock::now());
                });
            };
            AppWindows::StorageFormatRequest request;
            request.disk = disk;
            request.formatType = o->fs == "fat32" ? 0 : o->fs == "hfs" ? 1 : 2;
            request.quick = !o->full;
            request.spinner = o->fs == "hfs";
            sheets.runStorageFormat(request);
            ticker.stop();
            const bool clickCame = clicked != Clock::time_point{};
            std::printf("fs=%s full=%d cancel_after=%g click_return_ms=%.2f message_after_click_ms=%.2f gui_max_gap_ms=%.2f "
                        "code=%s formatted_first=%d\n",
                        o->fs.c_str(), o->full ? 1 : 0, o->cancelAfter, clickReturnMs,
                        clickCame ? msBetween(clicked, port.shownAt) : -1.0, maxGapMs, port.code.c_str(),
                        (formattedFirst || !clickCame) ? 1 : 0);
            std::fflush(stdout);
            if (port.code != "2003") ++failures;
        }
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "storage_sheet_cancel_bench: %s\n", e.what());
        return 1;
    }
}

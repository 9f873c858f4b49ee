// storage_format_bench: one whole-disk format of a storage disk through StorageDisk::execFormat,
// for bench/storage_format.sh.
//
//   storage_format_bench --lab DIR [--drive ID] --fs fat32|exfat [--full] [options]
//       the sim backend: the lab's drive ID (default: its first drive), whose first disk's
//       image is the medium; the disk is the drive's whole-disk "IOMedia" entry
//   storage_format_bench --device NODE --fs fat32|exfat [--full] [options]
//       the linux backend: the block device NODE (a loop device: the linux machine's tree holds
//       it as a whole-disk "IOMedia" entry below an "IOBlockStorageServices" entry)
//   options:
//       --label TEXT         the volume label (default ORLUNE)
//       --product TEXT       the product identification the disk is given (default QTR-S512:
//                            an ordinary drive, not the RAID drive)
//       --cancel-after SEC   starts the format on a worker thread and calls Cancel() from this
//                            thread SEC seconds later (a fraction is fine)
//
// Prints one line of key=value: fs, full, node, bytes (the disk's size as its entry says),
// result (the code FormatDidFinished sent; -100000 when none came), results (how many came:
// exactly one is right), seconds (execFormat's call to its return), progress_calls,
// progress_last, progress_max; with --cancel-after also cancel_at (seconds after the start),
// cancel_return_ms (Cancel()'s call to its return), result_after_cancel_ms (Cancel()'s call to
// the result; negative when the result came first) and finished_before_cancel (1: the format
// had already ended, so the latency says nothing). Exit status 0 when exactly one result came
// and it was 0 (with --cancel-after: 9).
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageFormatDelegate.h"

#include "backend/Backend.h"
#include "platform/DeviceTree.h"
#include "BenchMedia.h"
#include "platform/Machine.h"
#include "platform/sim/Lab.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

int usage() {
    std::fprintf(stderr,
                 "usage: storage_format_bench --lab DIR [--drive ID] --fs fat32|exfat [--full] [options]\n"
                 "       storage_format_bench --device NODE --fs fat32|exfat [--full] [options]\n"
                 "options: --label TEXT, --product TEXT, --cancel-after SECONDS\n");
    return 2;
}

// Records what the format reports, from the format's thread.
class RecordingDelegate final : public StorageFormatDelegate {
public:
    struct Seen {
        int results = 0;
        int result = -100000;  // the first result's code
        Clock::time_point resultAt{};
        int progressCalls = 0;
        int lastPercent = -1;
        int maxPercent = -1;
    };

    void NotifyProgress(int percent) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_seen.progressCalls;
        m_seen.lastPercent = percent;
        if (percent > m_seen.maxPercent) m_seen.maxPercent = percent;
    }
    void FormatDidFinished(int result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_seen.results++ == 0) {
            m_seen.result = result;
            m_seen.resultAt = Clock::now();
        }
    }
    Seen seen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    mutable std::mutex m_mutex;
    Seen m_seen;
};

using bench::wholeMediaEntry;

struct Options {
    std::string lab;
    std::string drive;
    std::string device;
    std::string fs;
    bool full = false;
    std::string label = "ORLUNE";
    std::string product = "QTR-S512";
    std::optional<double> cancelAfter;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--full") o.full = true;
        else if (arg == "--lab" && hasValue) o.lab = argv[++i];
        else if (arg == "--drive" && hasValue) o.drive = argv[++i];
        else if (arg == "--device" && hasValue) o.device = argv[++i];
        else if (arg == "--fs" && hasValue) o.fs = argv[++i];
        else if (arg == "--label" && hasValue) o.label = argv[++i];
        else if (arg == "--product" && hasValue) o.product = argv[++i];
        else if (arg == "--cancel-after" && hasValue) {
            char* end = nullptr;
            const double s = std::strtod(argv[++i], &end);
            if (!end || *end != '\0' || s < 0) return std::nullopt;
            o.cancelAfter = s;
        } else {
            return std::nullopt;
        }
    }
    if (o.lab.empty() == o.device.empty()) return std::nullopt;
    if (!o.drive.empty() && o.lab.empty()) return std::nullopt;
    if (o.fs != "fat32" && o.fs != "exfat") return std::nullopt;
    return o;
}

int run(const Options& o) {
    // The machine: the lab's simulated one, or the real one.
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::Machine> linuxMachine;
    platform::Machine* machine = nullptr;
    std::string node;
    if (!o.lab.empty()) {
        lab = platform::sim::Lab::load(o.lab);
        const platform::sim::LabDrive* drive = nullptr;
        for (const auto& d : lab->drives())
            if (o.drive.empty() || d.id == o.drive) {
                drive = &d;
                break;
            }
        if (!drive || drive->disks.empty())
            throw std::runtime_error("the lab has no drive " + (o.drive.empty() ? std::string("at all") : o.drive));
        node = drive->disks.front().node;
        machine = &lab->machine();
    } else {
        linuxMachine = backend::makeMachine("linux");
        machine = linuxMachine.get();
        node = o.device.rfind("/dev/", 0) == 0 ? o.device.substr(5) : o.device;
    }
    platform::ScopedMachine scoped(*machine);

    const platform::DeviceEntry media = wholeMediaEntry(machine->deviceTree(), node);
    if (!media) throw std::runtime_error("no whole-disk IOMedia entry with BSD Name " + node + " in the device tree");
    std::uint64_t bytes = 0;
    if (auto size = machine->deviceTree().property(media, "Size"))
        bytes = size->asUnsigned().value_or(0);

    const std::shared_ptr<StorageDisk> disk = StorageDisk::initWithService(media);
    if (!disk) throw std::runtime_error("StorageDisk::initWithService answered null");
    // What the format reads of the disk: its node, what kind of drive it is, the label. (The
    // transport set-ups would also read the drive's identity and health, which a format does
    // not use and a loop device cannot answer.)
    disk->setDevicePath(QStringLiteral("/dev/") + QString::fromStdString(node));
    disk->setProductID(QString::fromStdString(o.product));
    disk->setVolumeLabel(QString::fromStdString(o.label));
    RecordingDelegate delegate;
    disk->SetDelegate(&delegate);
    const StorageFormatType type = o.fs == "exfat" ? StorageFormatType::ExFAT : StorageFormatType::FAT32;

    std::atomic<bool> returned{false};
    Clock::time_point endedAt{};
    const Clock::time_point start = Clock::now();
    Clock::time_point cancelCalled{};
    Clock::time_point cancelReturned{};
    bool finishedBeforeCancel = false;
    if (!o.cancelAfter) {
        disk->execFormat(type, o.full);
        endedAt = Clock::now();
    } else {
        std::thread worker([&] {
            disk->execFormat(type, o.full);
            endedAt = Clock::now();
            returned.store(true);
        });
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(*o.cancelAfter)));
        finishedBeforeCancel = returned.load() || delegate.seen().results > 0;
        cancelCalled = Clock::now();
        disk->Cancel();
        cancelReturned = Clock::now();
        worker.join();
    }
    disk->SetDelegate(nullptr);

    const RecordingDelegate::Seen seen = delegate.seen();
    std::printf("fs=%s full=%d node=%s bytes=%llu result=%d results=%d seconds=%.4f progress_calls=%d "
                "progress_last=%d progress_max=%d",
                o.fs.c_str(), o.full ? 1 : 0, node.c_str(), static_cast<unsigned long long>(bytes), seen.result,
                seen.results, secondsBetween(start, endedAt), seen.progressCalls, seen.lastPercent, seen.maxPercent);
    if (o.cancelAfter) {
        const double afterCancelMs =
            seen.results > 0 ? secondsBetween(cancelCalled, seen.resultAt) * 1000.0 : -1.0;
        std::printf(" cancel_at=%.4f cancel_return_ms=%.3f result_after_cancel_ms=%.3f finished_before_cancel=%d",
                    secondsBetween(start, cancelCalled), secondsBetween(cancelCalled, cancelReturned) * 1000.0,
                    afterCancelMs, finishedBeforeCancel ? 1 : 0);
    }
    std::printf("\n");
    const int expected = o.cancelAfter && !finishedBeforeCancel ? 9 : 0;
    return seen.results == 1 && seen.result == expected ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) return usage();
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "storage_format_bench: %s\n", e.what());
        return 1;
    }
}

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
//       --runs N             (--lab only, without --cancel-after) formats N times in this
//                            process, each time on a new sparse image of the disk's size in a
//                            newly loaded lab (neither timed); one line per run
//
// Prints one line of key=value: fs, full, node, bytes (the disk's size as its entry says),
// result (the code FormatDidFinished sent; -100000 when none came), results (how many came:
// exactly one is right), seconds (execFormat's call to its return), sync_s (the fsync of the
// image or device after it returned: the format's writes on the medium, as the Linux tools end
// with theirs), call_s (seconds + sync_s: the format's cost inside a running program), the
// parts of seconds spent in the nodes' flushes (flush_s, flushes), in the system's re-read of
// the partition table (reread_s, rereads; on the simulated machine its libblkid probes) and
// in the partition table tool (table_s, tables), progress_calls, progress_last, progress_max;
// with --cancel-after also cancel_at (seconds after the start),
// cancel_return_ms (Cancel()'s call to its return), result_after_cancel_ms (Cancel()'s call to
// the result; negative when the result came first) and finished_before_cancel (1: the format
// had already ended, so the latency says nothing). Exit status 0 when exactly one result came
// and it was 0 (with --cancel-after: 9).
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageFormatDelegate.h"

#include "backend/Backend.h"
#include "platform/DeviceTree.h"
#include "BenchMedia.h"
#include "TimedMachine.h"
#include "platform/Machine.h"
#include "platform/sim/Lab.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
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
                 "options: --label TEXT, --product TEXT, --cancel-after SECONDS, --runs N\n");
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
    long runs = 1;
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
        } else if (arg == "--runs" && hasValue) {
            char* end = nullptr;
            o.runs = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || o.runs < 1) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (o.lab.empty() == o.device.empty()) return std::nullopt;
    if (!o.drive.empty() && o.lab.empty()) return std::nullopt;
    if (o.fs != "fat32" && o.fs != "exfat") return std::nullopt;
    if (o.runs > 1 && (o.lab.empty() || o.cancelAfter)) return std::nullopt;
    return o;
}

// The medium's path (the image, or the device node) and its size, as the lab has them.
struct LabMedium {
    std::string path;
    std::uint64_t bytes = 0;
};

const platform::sim::LabDrive& labDrive(const platform::sim::Lab& lab, const Options& o) {
    for (const auto& d : lab.drives())
        if ((o.drive.empty() || d.id == o.drive) && !d.disks.empty()) return d;
    throw std::runtime_error("the lab has no drive " + (o.drive.empty() ? std::string("at all") : o.drive));
}

// Replaces the lab's image by a new sparse one of the same size.
void renewImage(const LabMedium& medium) {
    std::error_code ec;
    std::filesystem::remove(medium.path, ec);
    if (FILE* f = std::fopen(medium.path.c_str(), "w")) std::fclose(f);
    std::filesystem::resize_file(medium.path, medium.bytes, ec);
    if (ec) throw std::runtime_error("cannot make " + medium.path + ": " + ec.message());
}

// fsync of path (the image, or the device node); its seconds.
double syncMedium(const std::string& path) {
    const Clock::time_point start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + path);
    ::close(fd);
    return secondsBetween(start, Clock::now());
}

int run(const Options& o) {
    // The machine: the lab's simulated one, or the real one.
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::Machine> linuxMachine;
    platform::Machine* machine = nullptr;
    std::string node;
    std::string mediumPath = o.device;
    if (!o.lab.empty()) {
        lab = platform::sim::Lab::load(o.lab);
        const platform::sim::LabDrive& drive = labDrive(*lab, o);
        node = drive.disks.front().node;
        mediumPath = drive.disks.front().image;
        machine = &lab->machine();
    } else {
        linuxMachine = backend::makeMachine("linux");
        machine = linuxMachine.get();
        node = o.device.rfind("/dev/", 0) == 0 ? o.device.substr(5) : o.device;
    }
    bench::TimedMachine timed(*machine);
    platform::ScopedMachine scoped(timed);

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
    timed.reset();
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
    const double syncSeconds = syncMedium(mediumPath);
    disk->SetDelegate(nullptr);

    const RecordingDelegate::Seen seen = delegate.seen();
    const bench::CallTimes& t = timed.times();
    const double seconds = secondsBetween(start, endedAt);
    std::printf("fs=%s full=%d node=%s bytes=%llu result=%d results=%d seconds=%.4f sync_s=%.4f call_s=%.4f "
                "flush_s=%.4f flushes=%d reread_s=%.4f rereads=%d table_s=%.4f tables=%d progress_calls=%d "
                "progress_last=%d progress_max=%d",
                o.fs.c_str(), o.full ? 1 : 0, node.c_str(), static_cast<unsigned long long>(bytes), seen.result,
                seen.results, seconds, syncSeconds, seconds + syncSeconds, t.flushSeconds, t.flushes,
                t.rereadSeconds, t.rereads, t.tableSeconds, t.tables, seen.progressCalls, seen.lastPercent,
                seen.maxPercent);
    if (o.cancelAfter) {
        const double afterCancelMs =
            seen.results > 0 ? secondsBetween(cancelCalled, seen.resultAt) * 1000.0 : -1.0;
        std::printf(" cancel_at=%.4f cancel_return_ms=%.3f result_after_cancel_ms=%.3f finished_before_cancel=%d",
                    secondsBetween(start, cancelCalled), secondsBetween(cancelCalled, cancelReturned) * 1000.0,
                    afterCancelMs, finishedBeforeCancel ? 1 : 0);
    }
    std::printf("\n");
    std::fflush(stdout);
    const int expected = o.cancelAfter && !finishedBeforeCancel ? 9 : 0;
    return seen.results == 1 && seen.result == expected ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) return usage();
    try {
        if (options->runs == 1) return run(*options);
        // The lab's image, renewed before each run.
        LabMedium medium;
        {
            const auto lab = platform::sim::Lab::load(options->lab);
            const auto& disk = labDrive(*lab, *options).disks.front();
            medium = {disk.image, disk.sizeBytes};
        }
        int status = 0;
        for (long i = 0; i < options->runs; ++i) {
            renewImage(medium);
            if (const int s = run(*options); s != 0) status = s;
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "storage_format_bench: %s\n", e.what());
        return 1;
    }
}

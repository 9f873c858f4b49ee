// kivbackup: a developer tool that backs up one folder to up to three destination folders with
// the drive layer's multi-destination backup engine, as the application does, and prints the
// engine's result code on a line of its own:
//   0 cancelled (what the backup made is removed; what the destinations held before stays),
//   1 every destination done, 2 a destination failed, 3 the backup failed.
// Every failure is reported on standard error with its reason; a failed destination does not
// stop the others.
// With --progress, the copy and the verification percentages are printed as they change
// ("copy N%", "verify N%"). SIGINT or SIGTERM cancels the backup; the tool then waits for the
// engine's result.
//
// Exit status: 0 for result 1, 1 for any other result, 2 bad usage.
#include "StopSignals.h"
#include "UsageError.h"

#include "drive/MSBackupManagerNew.h"
#include "platform/Dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: kivbackup SOURCE DEST... [--verify] [--progress]\n"
    "\n"
    "Backs up the folder SOURCE into each destination folder DEST (one to three), reading the\n"
    "source once, and prints the result code:\n"
    "  0 cancelled (what the backup made is removed), 1 done, 2 a destination failed,\n"
    "  3 the backup failed (each failure's reason goes to standard error)\n"
    "Symbolic links are copied as links. Nothing that exists in a destination is\n"
    "overwritten, and a destination that is the source, lies inside it or holds it is refused.\n"
    "  --verify    compare each destination with the source's MD5 digests after the copy\n"
    "  --progress  print the copy and verification percentages as they change\n"
    "SIGINT (Ctrl-C) or SIGTERM cancels the backup.\n"
    "Exit status: 0 for result 1, 1 for any other result, 2 bad usage.\n";

constexpr std::size_t kMaxDestinations = 3;

using toollab::UsageError;

struct Options {
    std::string source;
    std::vector<std::string> destinations;
    bool verify = false;
    bool progress = false;
    bool help = false;
};

Options readOptions(int argc, char** argv) {
    Options o;
    std::vector<std::string> paths;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (a == "--help" || a == "-h")) {
            o.help = true;
        } else if (!optionsEnded && a == "--verify") {
            o.verify = true;
        } else if (!optionsEnded && a == "--progress") {
            o.progress = true;
        } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option \"" + a + "\"");
        } else if (a.empty()) {
            throw UsageError("an empty path was given");
        } else {
            paths.push_back(a);
        }
    }
    if (o.help) return o;
    if (paths.empty()) throw UsageError("no source folder given");
    if (paths.size() < 2) throw UsageError("no destination folder given");
    if (paths.size() - 1 > kMaxDestinations)
        throw UsageError("at most " + std::to_string(kMaxDestinations) + " destination folders, " +
                         std::to_string(paths.size() - 1) + " given");
    o.source = paths.front();
    o.destinations.assign(paths.begin() + 1, paths.end());
    return o;
}

// What the engine reports. Increments and the result arrive on the main thread through the
// queue; the failure question comes from a destination's thread, so it only prints.
class Reporter final : public HXB::MSBackupManagerNewDelegate {
public:
    explicit Reporter(bool progress) : m_progress(progress) {}

    // Percent, on the main thread. The copy's increments add up to 100, the verification's to
    // another 100, so whatever lies beyond 100 is the verification's.
    void backupMgrIncrementBy(HXB::MSBackupManagerNew&, double increment) override {
        m_sum += increment;
        if (!m_progress) return;
        const int copy = percent(std::min(m_sum, 100.0));
        const int verify = percent(m_sum - 100.0);
        if (copy != m_copyShown) {
            m_copyShown = copy;
            std::printf("copy %d%%\n", copy);
        }
        if (verify > 0 && verify != m_verifyShown) {
            m_verifyShown = verify;
            std::printf("verify %d%%\n", verify);
        }
        std::fflush(stdout);
    }

    // Engine thread, under the engine's lock: must not wait for the main thread. The other
    // destinations go on (answer NO), so the backup ends with 2.
    bool backupMgrBackupFailed(HXB::MSBackupManagerNew&, const std::string& destination) override {
        std::fprintf(stderr, "kivbackup: destination failed: %s\n", destination.c_str());
        return false;
    }

    // Main thread: why the backup or a destination failed ("path: cause").
    void backupMgrFailureReason(HXB::MSBackupManagerNew&, const std::string&, const std::string& reason) override {
        std::fprintf(stderr, "kivbackup: %s\n", reason.c_str());
    }

    void backupMgrBackupResult(HXB::MSBackupManagerNew&, long result) override {
        m_result.store(static_cast<int>(result), std::memory_order_release);
    }

    int result() const { return m_result.load(std::memory_order_acquire); }

private:
    // Whole percent, rounded down; the tiny excess of a sum of doubles does not count.
    static int percent(double p) {
        return p <= 0 ? 0 : std::min(100, static_cast<int>(std::floor(p + 1e-6)));
    }

    const bool m_progress;
    double m_sum = 0;
    int m_copyShown = -1;
    int m_verifyShown = 0;
    std::atomic<int> m_result{-1};
};

int run(int argc, char** argv) {
    const Options o = readOptions(argc, argv);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Blocked before the engine's thread starts, so that thread never takes them.
    const sigset_t stopSignals = toollab::stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The queue and the reporter outlive the engine, which may post to the queue until its
    // thread ends.
    platform::QueueDispatcher queue;
    const auto reporter = std::make_shared<Reporter>(o.progress);
    auto engine = HXB::MSBackupManagerNew::initWithSourceDirectory(o.source, o.destinations, o.verify);
    if (!engine->backupWithDelegate(reporter, queue)) {
        std::fprintf(stderr, "kivbackup: the backup could not be started\n");
        return 1;
    }

    const timespec tick{0, 20 * 1000 * 1000};  // how often the queue is looked at
    bool cancelled = false;
    while (reporter->result() < 0) {
        queue.drain();
        const int sig = ::sigtimedwait(&stopSignals, nullptr, &tick);
        if ((sig == SIGINT || sig == SIGTERM) && !cancelled) {
            cancelled = true;
            std::fprintf(stderr, "kivbackup: cancelling\n");
            engine->cancel();
        }
    }
    queue.drain();
    const int result = reporter->result();
    // The result is the engine's last post; its thread keeps the engine alive until it ends,
    // and the queue must outlive that thread.
    const std::weak_ptr<HXB::MSBackupManagerNew> running = engine;
    engine.reset();
    while (!running.expired()) ::nanosleep(&tick, nullptr);
    std::printf("%d\n", result);
    std::fflush(stdout);
    return result == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kivbackup: %s\n\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivbackup: %s\n", e.what());
        return 1;
    }
}

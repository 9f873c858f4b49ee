#pragma once
// An asynchronous copy of one file or folder tree into a destination folder, on a worker thread
// of its own, reporting its status through a dispatcher.
//
// Life of a copier: made, scheduled on a dispatcher, started once, then cancelled or left to
// end; unscheduled and destroyed by its owner. The worker preflights (walks the source and sums
// the sizes of its regular files), copies (folders, regular files, symbolic links; each file
// written completely, flushed to the medium and closed with its errors checked), gives each copy
// the source's permission bits and access and modification times, and completes.
//
// Status reports run through the dispatcher, on the thread that drains it, and only while the
// copier is scheduled: a report already queued when the copier is unscheduled or destroyed is
// dropped, so nothing reaches the status function afterwards. Dispatchers have no modes: a
// report runs whenever the dispatcher's thread drains it. Reports of the running stage are
// throttled to one per 64 MiB copied or per 100 ms, plus one as each file starts after such a
// pause and a last one with every byte counted; an error ends the reports with one that carries
// it; a cancelled copy reports nothing more. What was copied before an error or a cancel stays.
//
// Scheduling, starting, cancelling, unscheduling and destruction happen on the thread that
// drains the dispatcher. Destruction cancels a running copy and waits for the worker to stop,
// which takes at most the current 1 MiB piece.
#include "drive/MSFileOps.h"

#include "platform/Dispatcher.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace HXB {

// The stages a copy reports.
enum : int {
    kMSFileOperationStagePreflighting = 1,
    kMSFileOperationStageRunning = 2,
    kMSFileOperationStageComplete = 3,
};

struct MSFileOperationStatus {
    int stage = kMSFileOperationStagePreflighting;
    int error = 0;  // errno value; 0 when none
    std::uint64_t bytesComplete = 0;
    std::uint64_t totalBytes = 0;  // 0 until the preflight has summed the sizes
    // The source path of the item being copied, or that failed; none when the report concerns
    // no single item.
    std::optional<std::string> currentItem;
};

class MSFileCopier {
public:
    using StatusFunction = void (*)(MSFileCopier& copier, const MSFileOperationStatus& status, void* info);

    // files: the file operations to use (the real ones by default); they outlive the copier.
    explicit MSFileCopier(MSFileOps& files = DefaultFileOps());
    ~MSFileCopier();
    MSFileCopier(const MSFileCopier&) = delete;
    MSFileCopier& operator=(const MSFileCopier&) = delete;

    // Routes status reports through dispatcher. False when already scheduled.
    bool Schedule(platform::Dispatcher& dispatcher);
    // Stops routing: reports not yet run are dropped. Does nothing when not scheduled.
    void Unschedule();

    // Starts copying source into destinationFolder under name (none: the source's last path
    // component). Answers 0 when the worker runs, else an errno value: EINVAL when already
    // started, not scheduled or the function is null, ENOENT/ENOTDIR/... when the source cannot
    // be read or the destination folder is not a folder. A target name that already exists is
    // reported by the worker as an error (EEXIST): nothing is overwritten.
    int Start(const std::string& source, const std::string& destinationFolder,
              const std::optional<std::string>& name, StatusFunction function, void* info);

    // Stops a running copy at its next piece; what was copied stays. Nothing is reported
    // afterwards. Does nothing when not running.
    void Cancel();

private:
    struct Shared;
    class Worker;

    MSFileOps& m_files;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

}  // namespace HXB

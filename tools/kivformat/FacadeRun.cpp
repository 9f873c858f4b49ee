#include "FacadeRun.h"

#include "Commands.h"

#include "EngineLog.h"
#include "RunState.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ProcessCallback.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace kivformat {

namespace {

using Clock = std::chrono::steady_clock;

// Prints each new percentage once for --progress and marks every report on the time line;
// answers that the flow may go on until Ctrl-C was pressed.
class ProgressPrinter final : public quelnkiv::ProcessCallback {
public:
    ProgressPrinter(bool print, unsigned writesDoneAt, EngineLog& events)
        : m_print(print), m_writesDoneAt(writesDoneAt), m_events(events) {}
    bool progress(unsigned percent) override {
        m_events.mark("progress " + std::to_string(percent) + "%");
        if (m_writesDoneAt != 0 && percent >= m_writesDoneAt) markWritesDone();
        if (m_print && m_printed.insert(percent).second) {
            std::printf("progress %u%%\n", percent);
            std::fflush(stdout);
        }
        return !cancelRequested();
    }

private:
    bool m_print;
    unsigned m_writesDoneAt;
    EngineLog& m_events;
    std::set<unsigned> m_printed;
};

void warn(const std::string& text) { std::fprintf(stderr, "kivformat: warning: %s\n", text.c_str()); }

} // namespace

FacadeOptions readFacadeOptions(const Arguments& a) {
    FacadeOptions o;
    o.progress = a.flag("--progress");
    o.log = a.flag("--log");
    o.timings = a.flag("--timings");
    o.stats = a.flag("--stats");
    o.fsync = a.flushWanted();
    return o;
}

int runThroughFacade(const FacadeOptions& options, const CountingNodes& counted, const std::string& flushPath,
                     bool cancellable, const std::function<void(kivutill::KivUtility&)>& operation) {
    EngineLog& events = *EngineLog::installed();
    ProgressPrinter printer(options.progress, options.writesDoneAt, events);
    // Marked first: a Ctrl-C from here on is answered as one during the format.
    formatStarted(cancellable);
    if (cancelRequested()) {
        std::fprintf(stderr, "kivformat: %s\n", endingSentence(Ending::Cancelled).c_str());
        return kInterruptedExit;
    }
    int status = 0;
    const auto started = Clock::now();
    events.start();
    {
        // The facade writes its last line when it goes: it goes before the sink.
        kivutill::KivUtility facade(&events);
        facade.setCallback(&printer);
        try {
            operation(facade);
            if (facade.isTaskCanceled()) {
                std::fprintf(stderr, "kivformat: %s\n", endingSentence(Ending::Cancelled).c_str());
                status = kInterruptedExit;
            }
        } catch (const kivutill::KivUtilityException& e) {
            if (e.code() == kivutill::KIV_ERR_MOUNT && counted.bytesWritten + counted.bytesZeroed > 0) {
                // The card flow and the repair raise this only once the volume is written and closed.
                warn(std::string("the ") + options.operation + " is complete, but the card could not be mounted again: " +
                     e.what());
            } else {
                printEngineError(e, facade.makeGLDFormatedCode(e.gldAction(), e.gldCode()));
                std::fprintf(stderr, "kivformat: %s\n", endingSentence(Ending::Failed).c_str());
                status = 1;
            }
        }
    }
    if (status == 0) {
        // The disk and volume flows only log a remount that fails once the volume is written.
        // (Warnings alone are the steps' ordinary noise, such as a disk asked for a card's
        // mount information.)
        bool failed = false;
        const std::vector<std::string> trouble = events.troubleSince(counted.lastWrite, failed);
        if (failed) {
            warn(std::string("the ") + options.operation + " is complete, but the new volume was not mounted again:");
            for (const std::string& line : trouble) std::fprintf(stderr, "kivformat:   %s\n", line.c_str());
        }
        if (cancelRequested())
            warn(std::string("Ctrl-C came after the ") + options.operation +
                 " began writing, when it could no longer stop: it is complete");
    }
    if (status == 0 && options.fsync) flushToMedium(flushPath);
    if (options.stats) printStats(counted, started, status == 0 && options.fsync);
    if (options.timings) events.printTimeline();
    return status;
}

} // namespace kivformat

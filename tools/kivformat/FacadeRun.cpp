#include "FacadeRun.h"

#include "Commands.h"

#include "engine/base/ProcessCallback.h"
#include "engine/base/UtilityLog.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kivformat {

namespace {

using Clock = std::chrono::steady_clock;

// The engine's log sink for one run: keeps every line but the device-level debug traces with
// its time for --timings, and echoes every line for --log. Installed while it lives.
class EventLog final : public quelnkiv::UtilityLogBase {
public:
    explicit EventLog(bool echo) : m_echo(echo), m_previous(kivutill::setLogOut(this)) {}
    ~EventLog() override { kivutill::setLogOut(m_previous); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void debug(unsigned, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add("debug", format, args, false);
        va_end(args);
    }
    void information(unsigned, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add("information", format, args, true);
        va_end(args);
    }
    void warning(unsigned, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add("warning", format, args, true);
        va_end(args);
    }
    void error(unsigned, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add("error", format, args, true);
        va_end(args);
    }
    void fatal(unsigned, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add("fatal", format, args, true);
        va_end(args);
    }

    // An event of kivformat's own (a progress report) on the same time line.
    void mark(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({Clock::now(), text});
    }
    // The start of the operation: times are counted from here.
    void start() { m_started = Clock::now(); }

    void printTimeline() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Event& e : m_events) {
            if (e.at < m_started) continue;
            const double ms = std::chrono::duration<double, std::milli>(e.at - m_started).count();
            std::printf("timing %.3f %s\n", ms, e.text.c_str());
        }
    }

private:
    struct Event {
        Clock::time_point at;
        std::string text;
    };

    [[gnu::format(printf, 3, 0)]] void add(const char* level, const char* format, va_list args, bool keep) {
        const Clock::time_point at = Clock::now();
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_echo) std::fprintf(stderr, "log: %s %s\n", level, buffer);
        if (keep) m_events.push_back({at, buffer});
    }

    bool m_echo;
    quelnkiv::UtilityLogBase* m_previous;
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    Clock::time_point m_started = Clock::now();
};

// Prints the reports for --progress and marks them on the time line; always goes on.
class ProgressPrinter final : public quelnkiv::ProcessCallback {
public:
    ProgressPrinter(bool print, EventLog& events) : m_print(print), m_events(events) {}
    bool progress(unsigned percent) override {
        m_events.mark("progress " + std::to_string(percent) + "%");
        if (m_print) {
            std::printf("progress %u%%\n", percent);
            std::fflush(stdout);
        }
        return true;
    }

private:
    bool m_print;
    EventLog& m_events;
};

} // namespace

FacadeOptions readFacadeOptions(const Arguments& a) {
    FacadeOptions o;
    o.progress = a.flag("--progress");
    o.log = a.flag("--log");
    o.timings = a.flag("--timings");
    o.stats = a.flag("--stats");
    o.fsync = a.flag("--fsync");
    return o;
}

int runThroughFacade(const FacadeOptions& options, const CountingNodes& counted, const std::string& flushPath,
                     const std::function<void(kivutill::KivUtility&)>& operation) {
    EventLog events(options.log);
    ProgressPrinter printer(options.progress, events);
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
                std::fprintf(stderr, "kivformat: the format was cancelled\n");
                status = 1;
            }
        } catch (const kivutill::KivUtilityException& e) {
            printEngineError(e, facade.makeGLDFormatedCode(e.gldAction(), e.gldCode()));
            status = 1;
        }
    }
    if (status == 0 && options.fsync) flushToMedium(flushPath);
    if (options.stats) printStats(counted, started, status == 0 && options.fsync);
    if (options.timings) events.printTimeline();
    return status;
}

} // namespace kivformat

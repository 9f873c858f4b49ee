#pragma once
// The engine's log sink for one run of kivformat, installed while it lives: echoes every line
// for --log ("log: LEVEL text" on stderr), keeps every line but the device-level debug traces
// (category 0) with its time (the timeline of --timings leaves the debug lines out), and so the
// error-level lines, which hold the reasons behind the engine's coded errors ("Parameter Error"
// says nothing of the size limit its log line names), and the debug lines of a failed remount.
#include "engine/base/UtilityLog.h"

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace kivformat {

class EngineLog final : public quelnkiv::UtilityLogBase {
public:
    using Clock = std::chrono::steady_clock;

    explicit EngineLog(bool echo);
    ~EngineLog() override;
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    // The sink installed by the run; null outside one.
    static EngineLog* installed();

    [[gnu::format(printf, 3, 4)]] void debug(unsigned, const char* format, ...) override;
    [[gnu::format(printf, 3, 4)]] void information(unsigned, const char* format, ...) override;
    [[gnu::format(printf, 3, 4)]] void warning(unsigned, const char* format, ...) override;
    [[gnu::format(printf, 3, 4)]] void error(unsigned, const char* format, ...) override;
    [[gnu::format(printf, 3, 4)]] void fatal(unsigned, const char* format, ...) override;

    // An event of kivformat's own (a progress report) on the same time line.
    void mark(const std::string& text);
    // The start of the operation: times are counted from here.
    void start() { m_started = Clock::now(); }
    // "timing MS TEXT" on stdout for every kept line and mark since the start.
    void printTimeline() const;

    // The error-level lines logged since the start, oldest first, the last `most` of them.
    std::vector<std::string> errors(std::size_t most) const;
    // The debug (but for the device traces), warning-, error- and fatal-level lines logged
    // after the time point, oldest first; error: whether one of them is an error.
    std::vector<std::string> troubleSince(Clock::time_point after, bool& error) const;

private:
    enum class Level { Debug, Information, Warning, Error, Fatal, Mark };
    struct Event {
        Clock::time_point at;
        Level level;
        std::string text;
    };

    [[gnu::format(printf, 4, 0)]] void add(Level level, unsigned category, const char* format, va_list args);

    bool m_echo;
    quelnkiv::UtilityLogBase* m_previous;
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    Clock::time_point m_started = Clock::now();
};

} // namespace kivformat

/*
 * Collects the engine's log lines with their times while the object lives, and answers questions
 * about them afterwards. The printf-style level methods pass through add(), which formats, echoes
 * and keeps a line; mark() puts kivformat's own events in the same list. start() sets the moment
 * from which printTimeline() and errors() count, while troubleSince() takes its own time point.
 * The list is appended to and read under one mutex.
 */
#include "EngineLog.h"

#include <atomic>
#include <cstdio>

namespace kivformat {

namespace {

std::atomic<EngineLog*> gInstalled{nullptr};

const char* levelName(int level) {
    static const char* const kNames[] = {"debug", "information", "warning", "error", "fatal", "mark"};
    // The level is used directly as the index, so the names must keep the order of the Level enum.
    return kNames[level];
}

} // namespace

EngineLog::EngineLog(bool echo) : m_echo(echo), m_previous(kivutill::setLogOut(this)) { gInstalled.store(this); }

EngineLog::~EngineLog() {
    gInstalled.store(nullptr);
    // Puts back the sink that setLogOut() returned at construction, so nested sinks must go in the
    // reverse order of their making.
    kivutill::setLogOut(m_previous);
}

EngineLog* EngineLog::installed() { return gInstalled.load(); }

#define KIVFORMAT_LOG_LEVEL(name, level)                                                                               \
    void EngineLog::name(unsigned category, const char* format, ...) {                                                 \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        add(level, category, format, args);                                                                            \
        va_end(args);                                                                                                  \
    }
KIVFORMAT_LOG_LEVEL(debug, Level::Debug)
KIVFORMAT_LOG_LEVEL(information, Level::Information)
KIVFORMAT_LOG_LEVEL(warning, Level::Warning)
KIVFORMAT_LOG_LEVEL(error, Level::Error)
KIVFORMAT_LOG_LEVEL(fatal, Level::Fatal)
#undef KIVFORMAT_LOG_LEVEL

void EngineLog::add(Level level, unsigned category, const char* format, va_list args) {
    // Taken before the lock, so that waiting for another thread's line does not make this one look
    // later; entries can therefore sit slightly out of time order.
    const Clock::time_point at = Clock::now();
    char buffer[1024];
    // Text beyond 1023 characters is cut, in the echo and the kept line alike.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_echo) std::fprintf(stderr, "log: %s %s\n", levelName(static_cast<int>(level)), buffer);
    // The device-level traces (category 0) are many and say nothing of the flow's steps.
    if (level != Level::Debug || category != 0) m_events.push_back({at, level, buffer});
}

void EngineLog::mark(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({Clock::now(), Level::Mark, text});
}

void EngineLog::printTimeline() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Event& e : m_events) {
        // The flow's debug lines would crowd out its steps.
        if (e.at < m_started || e.level == Level::Debug) continue;
        const double ms = std::chrono::duration<double, std::milli>(e.at - m_started).count();
        std::printf("timing %.3f %s\n", ms, e.text.c_str());
    }
}

std::vector<std::string> EngineLog::errors(std::size_t most) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    // Walks back from the newest event and inserts at the front: with errors A, B, C and most = 2
    // it takes C, then B, and returns B, C.
    for (auto it = m_events.rbegin(); it != m_events.rend() && out.size() < most; ++it)
        if (it->level == Level::Error && it->at >= m_started) out.insert(out.begin(), it->text);
    return out;
}

std::vector<std::string> EngineLog::troubleSince(Clock::time_point after, bool& error) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    error = false;
    for (const Event& e : m_events) {
        if (e.at <= after || e.level == Level::Information || e.level == Level::Mark) continue;
        out.push_back(e.text);
        error = error || e.level == Level::Error;
    }
    return out;
}

} // namespace kivformat

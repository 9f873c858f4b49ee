/*
 * Formats one log line and sends it to the installed sink, or to syslog(3) when none is set, and
 * then to standard error. The sink is shared by all threads under g_sinkMutex.
 */
#include "drive/HXBLogging.h"

#include "drive/MSStringFormatter.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace HXB {

namespace {

std::mutex g_sinkMutex;
SyslogSink g_sink;  // empty: syslog(3)

// Passing a null pointer for %s is undefined, so null becomes an empty text.
const char* orEmpty(const char* s) { return s ? s : ""; }

}  // namespace

SyslogSink SetSyslogSink(SyslogSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    SyslogSink previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}

void HXBLogging(const char* level, const char* file, std::int32_t line, const char* function, const char* format,
                ...) {
    const std::string head =
        MSStringFormatter("(%s) %s(%d) %s", orEmpty(level), orEmpty(file), line, orEmpty(function));
    va_list args;
    va_start(args, format);
    const std::string message = MSStringFormatterV(format, args);
    va_end(args);

    // Every level goes to the system log at the informational priority.
    SyslogSink sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        // The copy is called after the lock is released, so a sink may itself call SetSyslogSink()
        // without deadlock; a sink just replaced may still get a line.
        sink = g_sink;
    }
    if (sink)
        sink(LOG_INFO, head + " : " + message);
    else
        syslog(LOG_INFO, "%s : %s", head.c_str(), message.c_str());
    std::fprintf(stderr, "%s : %s\n", head.c_str(), message.c_str());
}

}  // namespace HXB

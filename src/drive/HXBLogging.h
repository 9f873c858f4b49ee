#pragma once
// The drive layer's log: every line goes to the system log at the informational priority,
// whatever its level (there is no level filter), and to standard error.
//
// A line is "<head> : <message>", the head being "(<level>) <file>(<line>) <function>". Callers
// pass their source file path and the full signature of the calling function (HXB_LOG does).
// May be called from any thread; lines of concurrent callers may interleave on standard error.
#include <cstdint>
#include <functional>
#include <string>

namespace HXB {

// Levels the layer uses.
inline constexpr char kLogInfo[] = "INFO";
inline constexpr char kLogWarning[] = "WARNING";
inline constexpr char kLogError[] = "ERROR";

void HXBLogging(const char* level, const char* file, std::int32_t line, const char* function,
                const char* format, ...) __attribute__((format(printf, 5, 6)));

// Where the system-log copy of each line goes: syslog(3) unless replaced (tests capture it).
// priority is a syslog priority (always LOG_INFO from HXBLogging); text is the line without a
// line feed.
using SyslogSink = std::function<void(int priority, const std::string& text)>;
// Installs sink (empty: syslog(3) again); returns the previous one (empty for syslog(3)).
SyslogSink SetSyslogSink(SyslogSink sink);

}  // namespace HXB

// Logs with this source file, line and function signature.
#define HXB_LOG(level, ...) ::HXB::HXBLogging((level), __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

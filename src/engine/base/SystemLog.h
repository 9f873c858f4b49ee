#pragma once
// Lines for the system log under an identity of the caller's choosing, without touching the
// process-wide openlog() state (the programs open the system log with their own identity).
#include <syslog.h>

namespace kivutill {

// priority: facility | level (LOG_USER | LOG_ALERT). The line carries the identity and the
// process id. Lines are dropped when no system logger listens.
void systemLog(const char* identity, int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // namespace kivutill

#pragma once
// The engine's log sink. One process-wide sink; the default discards everything.
#include <atomic>

namespace quelnkiv {

// Category 1 marks ordinary lines, 0 device-level traces.
class UtilityLogBase {
public:
    virtual ~UtilityLogBase() = default;
    virtual void debug(unsigned category, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void information(unsigned category, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void warning(unsigned category, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void error(unsigned category, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void fatal(unsigned category, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
};

} // namespace quelnkiv

namespace kivutill {

// The discarding sink.
class UtilityLog final : public quelnkiv::UtilityLogBase {
public:
    void debug(unsigned, const char*, ...) override {}
    void information(unsigned, const char*, ...) override {}
    void warning(unsigned, const char*, ...) override {}
    void error(unsigned, const char*, ...) override {}
    void fatal(unsigned, const char*, ...) override {}
};

extern UtilityLog defaultLog;
// The process-wide sink; never null (setting null restores defaultLog). Not owning.
extern std::atomic<quelnkiv::UtilityLogBase*> gLogOut;

// Installs a sink (null: defaultLog) and returns the previous one.
quelnkiv::UtilityLogBase* setLogOut(quelnkiv::UtilityLogBase* sink);
inline quelnkiv::UtilityLogBase& logOut() { return *gLogOut.load(std::memory_order_acquire); }

} // namespace kivutill

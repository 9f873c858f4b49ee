/*
 * Holds the process-wide machine pointer in one atomic.
 */
#include "platform/Machine.h"

#include <atomic>
#include <stdexcept>

namespace platform {

namespace {

std::atomic<Machine*> g_installed{nullptr};

} // namespace

Machine& machine() {
    Machine* m = g_installed.load(std::memory_order_acquire);
    if (!m) throw std::logic_error("platform::machine(): no machine installed");
    return *m;
}

// The release half makes the machine's construction visible to threads whose acquire load sees m.
Machine* setMachine(Machine* m) { return g_installed.exchange(m, std::memory_order_acq_rel); }

} // namespace platform

#include "platform/Machine.h"

#include "platform/linux/LinuxMachine.h"
#include "platform/sim/SimMachine.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

namespace {

std::atomic<Machine*> g_installed{nullptr};

// The default machine is created on first use and lives for the process.
Machine& defaultMachine() {
    static std::once_flag once;
    static std::unique_ptr<Machine> instance;
    std::call_once(once, [] {
        const char* backend = std::getenv("ORLUNE_BACKEND");
        if (backend && std::strcmp(backend, "linux") == 0)
            instance = std::make_unique<linuxhost::LinuxMachine>();
        else
            instance = std::make_unique<sim::SimMachine>();
    });
    return *instance;
}

} // namespace

Machine& machine() {
    Machine* m = g_installed.load(std::memory_order_acquire);
    return m ? *m : defaultMachine();
}

Machine* setMachine(Machine* m) { return g_installed.exchange(m, std::memory_order_acq_rel); }

} // namespace platform

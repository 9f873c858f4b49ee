/*
 * Binds a table of sd-bus functions to libsystemd at run time through one function-local static,
 * so loadSdBus, which reports a failed load, and sdBus, which aborts on one, share a single
 * result.
 */
#include "platform/linux/SdBus.h"

#include "platform/LazyLibrary.h"

#include <cstdio>
#include <cstdlib>

namespace platform::linuxhost {

namespace {

bool resolveSdBus(void* library, SdBus& table, std::string& why) {
// Each function adds one more && term, so resolution stops at the first symbol that fails.
#define ORLUNE_SD_BUS_RESOLVE(function) &&resolveFunction(library, #function, table.function, why)
    return true ORLUNE_SD_BUS_FUNCTIONS(ORLUNE_SD_BUS_RESOLVE);
#undef ORLUNE_SD_BUS_RESOLVE
}

const LazyFunctions<SdBus>& library() {
    static const LazyFunctions<SdBus> loaded("libsystemd.so.0", resolveSdBus);
    return loaded;
}

} // namespace

const SdBus* loadSdBus(std::string* why) {
    const LazyFunctions<SdBus>& loaded = library();
    if (!loaded.functions() && why) *why = loaded.why();
    return loaded.functions();
}

const SdBus& sdBus() {
    const SdBus* functions = loadSdBus();
    if (!functions) {
        std::fprintf(stderr, "sd-bus used without libsystemd: %s\n", library().why().c_str());
        std::abort();
    }
    return *functions;
}

} // namespace platform::linuxhost

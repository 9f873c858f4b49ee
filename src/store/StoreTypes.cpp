/*
 * Moves times between the system clock's epoch and the store's by adding or subtracting a fixed
 * offset, and hands log lines to one process-wide sink that a mutex guards.
 */
#include "store/StoreTypes.h"

#include <iostream>
#include <mutex>

double storeSecondsFromTime(StoreClock::time_point time) {
    const auto sinceUnix = std::chrono::duration<double>(time.time_since_epoch()).count();
    return sinceUnix - kStoreReferenceDateUnixSeconds;
}

StoreClock::time_point timeFromStoreSeconds(double seconds) {
    const std::chrono::duration<double> sinceUnix(seconds + kStoreReferenceDateUnixSeconds);
    return StoreClock::time_point(std::chrono::duration_cast<StoreClock::duration>(sinceUnix));
}

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

StoreLogSink& sink() {
    static StoreLogSink s;
    return s;
}

} // namespace

void setStoreLogSink(StoreLogSink newSink) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
}

// The sink runs with the mutex held, so it must not itself call storeLog or setStoreLogSink.
void storeLog(const std::string& line) {
    std::lock_guard lock(sinkMutex());
    if (sink())
        sink()(line);
    else
        std::cerr << line << '\n';
}

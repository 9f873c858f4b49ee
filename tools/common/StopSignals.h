#pragma once
// The signals that stop a tool (SIGINT, SIGTERM), taken by its main loop with sigtimedwait
// rather than by a handler: the loop blocks them first, before any thread starts, so every
// thread inherits the mask and none takes them.
#include <csignal>

namespace toollab {

inline sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace toollab

#include "engine/base/EngineLock.h"

#include <mutex>

namespace kivutill {

namespace {

std::mutex& engineMutex() {
    static std::mutex m;
    return m;
}

thread_local bool t_held = false;

} // namespace

EngineLock::EngineLock() : m_owner(!t_held) {
    if (m_owner) {
        engineMutex().lock();
        t_held = true;
    }
}

EngineLock::~EngineLock() {
    if (m_owner) {
        t_held = false;
        engineMutex().unlock();
    }
}

bool EngineLock::heldByThisThread() { return t_held; }

} // namespace kivutill

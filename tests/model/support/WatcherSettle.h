#pragma once
// Waits for a device watcher whose notifications go through a queue the test drains: delivers
// what is queued and what it leads to until the watcher has nothing in the making on its workers
// (its objects listed, its cards' volumes read). The workers run on real time: a watcher that
// does not settle within a minute fails the test.
#include "model/watcher/DeviceWatcher.h"

#include "platform/Dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace watchertest {

// Answers how many callbacks ran.
inline std::size_t settle(platform::QueueDispatcher& dispatcher, const DeviceWatcher* watcher) {
    std::size_t ran = 0;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        ran += dispatcher.drain();
        if (!watcher || (watcher->pendingBuilds() == 0 && watcher->pendingVolumeReads() == 0)) return ran;
        if (std::chrono::steady_clock::now() > bound) {
            ADD_FAILURE() << "the watcher did not settle";
            return ran;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace watchertest

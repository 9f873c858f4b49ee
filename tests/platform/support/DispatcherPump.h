#pragma once
// Driving a QueueDispatcher from a test while a backend thread posts to it.
#include "platform/Dispatcher.h"

#include <chrono>
#include <thread>

namespace platformtest {

// Runs the dispatcher until done() holds or 10 s have passed; answers done().
template <class Done>
bool pumpUntil(platform::QueueDispatcher& dispatcher, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        dispatcher.drain();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dispatcher.drain();
    return done();
}

}  // namespace platformtest

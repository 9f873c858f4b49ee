#pragma once
// Callbacks from the platform into product code are delivered through a dispatcher the
// program supplies (the main loop in the applications, a queue the test drains in tests).
// No backend calls product code on a thread of its own choosing.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // Queues fn to run on the dispatcher's thread; never runs it inline.
    virtual void post(std::function<void()> fn) = 0;
};

// A dispatcher whose queue the owner drains explicitly (tests, command-line tools).
class QueueDispatcher final : public Dispatcher {
public:
    void post(std::function<void()> fn) override;
    // Runs everything queued, including what the callbacks post meanwhile; returns the count.
    std::size_t drain();
    std::size_t pending() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
};

} // namespace platform

/*
 * A mutex-guarded FIFO queue: post appends callbacks, and drain runs them on its caller's thread
 * until none are left.
 */
#include "platform/Dispatcher.h"

#include <utility>

namespace platform {

void QueueDispatcher::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(fn));
}

std::size_t QueueDispatcher::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty()) return ran;
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs with the mutex released: fn may call post, which would deadlock on the
        // non-recursive mutex.
        fn();
        ++ran;
    }
}

std::size_t QueueDispatcher::pending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A callback that drain is running is already off the queue and not counted.
    return m_queue.size();
}

} // namespace platform

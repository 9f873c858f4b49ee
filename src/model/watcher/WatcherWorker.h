#pragma once
// One thread of the device watcher's own that runs jobs in the order they were queued: the work
// that may block for seconds (making a card or reader object waits for its node, reading a
// card's volume looks again and again) and so must not run on the thread that serves the
// windows.
//
// A job gets the worker's stop flag to look at between its waits. An exception a job lets out
// is logged with the job's name and goes no further (nothing crosses the thread as an
// exception). What a job makes reaches the main loop only through what the job posts there.
//
// stop() (and the destructor) drops the jobs not yet started (on the calling thread), raises the
// stop flag and waits for the running job to end. Call it from the thread that queues.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class WatcherWorker {
public:
    using Job = std::function<void(const std::atomic<bool>& stopping)>;

    // name: for the log of a job that failed.
    explicit WatcherWorker(std::string name);
    ~WatcherWorker();
    WatcherWorker(const WatcherWorker&) = delete;
    WatcherWorker& operator=(const WatcherWorker&) = delete;

    // Queues job behind the others; nothing once the worker is stopped.
    void post(Job job);
    void stop();

private:
    void run();

    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;  // last: started once the rest is ready
};

#include "model/watcher/WatcherWorker.h"

#include "model/base/ModelLog.h"

#include <QString>

#include <exception>
#include <utility>

WatcherWorker::WatcherWorker(std::string name) : m_name(std::move(name)), m_thread([this] { run(); }) {}

WatcherWorker::~WatcherWorker() { stop(); }

void WatcherWorker::post(Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping.load()) return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void WatcherWorker::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping.store(true);
        dropped.swap(m_jobs);
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    // The dropped jobs go here, on the caller's thread, after the worker has ended.
}

void WatcherWorker::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping.load() || !m_jobs.empty(); });
            if (m_stopping.load()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        try {
            job(m_stopping);
        } catch (const std::exception& e) {
            ModelLog::write(QString::fromStdString(m_name + " job error " + e.what()));
        } catch (...) {
            ModelLog::write(QString::fromStdString(m_name + " job error"));
        }
        // The job (and whatever it still holds) goes here, on the worker: a job hands what the
        // main loop may use over to it by posting, never by keeping it.
    }
}

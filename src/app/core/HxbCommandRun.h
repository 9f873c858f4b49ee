#pragma once
// One long command of an HXB medium (format, super format, operating-mode change) run on a
// worker thread, so that the main thread keeps handling input while the medium works. The
// medium's progress reaches the main thread as queued progressChanged signals; cancel() may be
// called at any time and reaches the medium at once (and again at its next progress report).
// finished comes once, queued, after the command has returned.
//
// Make, start and destroy it on the main thread. The destructor cancels a command still running
// and waits for the worker, so the medium is never left with a thread nobody waits for.
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class MSHxbMediaWrapper;

class HxbCommandRun final : public QObject {
    Q_OBJECT
public:
    using Command = std::function<bool(MSHxbMediaWrapper&)>;

    // title and information are the progress window's; cancellable: whether it offers Cancel.
    HxbCommandRun(std::shared_ptr<MSHxbMediaWrapper> media, Command command, QString title, QString information,
                  bool cancellable);
    ~HxbCommandRun() override;
    HxbCommandRun(const HxbCommandRun&) = delete;
    HxbCommandRun& operator=(const HxbCommandRun&) = delete;

    QString title() const { return m_title; }
    QString information() const { return m_information; }
    bool cancellable() const { return m_cancellable; }

    // Starts the worker (later calls do nothing).
    void start();
    // The user asked to stop: remembered, and sent to the medium now and at each progress report.
    void cancel();
    bool userCanceled() const { return m_userCanceled.load(); }

    // The last percentage delivered on the main thread (0 before any).
    double percent() const { return m_percent; }
    bool isFinished() const { return m_finished; }
    // The command's answer; meaningful once finished.
    bool succeeded() const { return m_result; }

    // Waits for the worker to end (at once when finished).
    void join();

Q_SIGNALS:
    void progressChanged(double percent);
    void finished();

private:
    class Reporter;

    std::shared_ptr<MSHxbMediaWrapper> m_media;
    Command m_command;
    QString m_title;
    QString m_information;
    bool m_cancellable;
    std::atomic<bool> m_userCanceled{false};
    std::shared_ptr<Reporter> m_reporter;
    std::thread m_worker;
    double m_percent = 0;
    bool m_started = false;
    bool m_finished = false;
    bool m_result = false;
};

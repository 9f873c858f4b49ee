#include "app/core/HxbCommandRun.h"

#include "drive/wrappers/MSHxbMediaWrapper.h"

#include <QMetaObject>
#include <QPointer>

// The medium's delegate during the command: on the worker, it hands each percentage to the main
// thread and passes a remembered cancel on to the medium. Reports are coalesced: at most one
// delivery waits in the main thread's queue, and it carries the latest percentage, so a medium
// that reports faster than the window paints never floods the queue (Cancel stays responsive).
class HxbCommandRun::Reporter final : public MSHxbMediaWrapperDelegate {
public:
    Reporter(HxbCommandRun* run, const std::atomic<bool>& canceled) : m_run(run), m_canceled(canceled) {}
    void HxbMediaWrapperDidReachProgress(MSHxbMediaWrapper& wrapper, double percent) override {
        m_latest.store(percent);
        if (!m_pending.exchange(true)) {
            QMetaObject::invokeMethod(
                m_run,
                [run = m_run, this] {
                    m_pending.store(false);
                    run->m_percent = m_latest.load();
                    Q_EMIT run->progressChanged(run->m_percent);
                },
                Qt::QueuedConnection);
        }
        if (m_canceled.load()) wrapper.cancel();
    }

private:
    HxbCommandRun* m_run;  // a queued call to it is dropped once it is gone (the run owns this)
    const std::atomic<bool>& m_canceled;
    std::atomic<double> m_latest{0};
    std::atomic<bool> m_pending{false};
};

HxbCommandRun::HxbCommandRun(std::shared_ptr<MSHxbMediaWrapper> media, Command command, QString title,
                             QString information, bool cancellable)
    : m_media(std::move(media)),
      m_command(std::move(command)),
      m_title(std::move(title)),
      m_information(std::move(information)),
      m_cancellable(cancellable) {}

HxbCommandRun::~HxbCommandRun() {
    if (m_worker.joinable()) {
        if (m_media) m_media->cancel();
        m_worker.join();
    }
}

void HxbCommandRun::start() {
    if (m_started) return;
    m_started = true;
    if (!m_media) {
        // Nothing to run: a failure, told as any outcome is.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_finished = true;
                Q_EMIT finished();
            },
            Qt::QueuedConnection);
        return;
    }
    m_reporter = std::make_shared<Reporter>(this, m_userCanceled);
    m_media->setDelegate(m_reporter);
    m_worker = std::thread([this] {
        bool ok = false;
        try {
            ok = m_command(*m_media);
        } catch (...) {
            ok = false;
        }
        m_media->setDelegate(nullptr);
        QMetaObject::invokeMethod(
            this,
            [this, ok] {
                m_result = ok;
                m_finished = true;
                Q_EMIT finished();
            },
            Qt::QueuedConnection);
    });
}

void HxbCommandRun::cancel() {
    if (m_userCanceled.exchange(true)) return;
    // The wrapper's cancel may come from any thread and does nothing when no command runs.
    if (m_media) m_media->cancel();
}

void HxbCommandRun::join() {
    if (m_worker.joinable()) m_worker.join();
}

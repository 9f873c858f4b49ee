#include "model/AlertPresenter.h"

#include "model/ModelLog.h"

#include <atomic>

namespace {

// Without a display: the alert goes to the log and is answered with its default button.
class LoggingPresenter final : public AlertPresenter {
public:
    int runModal(const AlertContent& alert) override {
        ModelLog::write(QStringLiteral("Alert: %1 %2 %3")
                            .arg(alert.messageText, alert.informativeText, alert.accessoryText)
                            .trimmed());
        return kAlertFirstButtonReturn;
    }
};

std::atomic<AlertPresenter*> g_presenter{nullptr};

} // namespace

AlertPresenter& AlertPresenter::current() {
    static LoggingPresenter fallback;
    AlertPresenter* p = g_presenter.load();
    return p ? *p : fallback;
}

AlertPresenter* AlertPresenter::install(AlertPresenter* p) { return g_presenter.exchange(p); }

#include "model/alerts/AlertPresenter.h"

#include "model/base/ModelLog.h"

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

DeferredAlerts::DeferredAlerts() : m_previous(AlertPresenter::install(this)) {}

DeferredAlerts::~DeferredAlerts() {
    AlertPresenter::install(m_previous);
    // Shown through whatever is current now (the previous presenter, or the log without one);
    // an alert shown here may run the event loop, which is what the scope held off.
    const std::vector<AlertContent> held = std::move(m_held);
    for (const AlertContent& alert : held) AlertPresenter::current().runModal(alert);
}

int DeferredAlerts::runModal(const AlertContent& alert) {
    m_held.push_back(alert);
    return kAlertFirstButtonReturn;
}

/*
 * Wraps an MSProgressWindow so that the backup code can drive it through the BackupProgress
 * interface. The factory at the end hands out one adapter for each call; the adapter passes
 * progress calls down to its window and, as the window's delegate, passes a cancel back up to the
 * caller's function.
 */
#include "app/widgets/BackupProgressWindow.h"

#include "app/widgets/MSProgressWindow.h"

#include <QDialog>

namespace {

class ProgressWindowAdapter final : public BackupProgress, public MSProgressWindowDelegate {
public:
    ProgressWindowAdapter(const QString& title, ModalScopeDispatcher* dispatcher, std::function<void()> userCancel,
                          std::function<void(QWidget*)> onShown)
        : m_window(title, true, dispatcher), m_userCancel(std::move(userCancel)), m_onShown(std::move(onShown)) {
        m_window.setDelegate(this);
    }
    ~ProgressWindowAdapter() override {
        // Detached before closing, so that nothing the close sets off can call back into an
        // adapter that is being destroyed.
        m_window.setDelegate(nullptr);
        m_window.close();
    }

    void setMinValue(double value) override { m_window.setMinValue(value); }
    void setMaxValue(double value) override { m_window.setMaxValue(value); }
    void setDoubleValue(double value) override { m_window.setDoubleValue(value); }
    // Stops at the maximum: at 98 of 100, a delta of 5 gives 100. The maximum therefore has to be
    // set before the first increment.
    void incrementBy(double delta) override {
        m_window.setDoubleValue(std::min(m_window.maxValue(), m_window.doubleValue() + delta));
    }
    void setInformation(const QString& text) override { m_window.setInformation(text); }
    // The backup's bar is determinate: the window's animation is its busy indicator for an
    // unknown amount, which would hide the progress.
    void startAnimation() override {}
    // onShown runs after the window was ordered front, and again on each later call.
    void makeKeyAndOrderFront() override {
        m_window.makeKeyAndOrderFront();
        if (m_onShown) m_onShown(m_window.window());
    }
    void orderOut() override { m_window.orderOut(); }

    // Only reports the cancel; the window stays until its owner orders it out or destroys the
    // adapter.
    void progressWindowDidUserCancel(MSProgressWindow*, QObject*) override {
        if (m_userCancel) m_userCancel();
    }

private:
    MSProgressWindow m_window;
    std::function<void()> m_userCancel;
    std::function<void(QWidget*)> m_onShown;
};

} // namespace

BackupProgressFactory backupProgressWindows(ModalScopeDispatcher* dispatcher, std::function<void(QWidget*)> onShown) {
    // The dispatcher is held as a plain pointer and must outlive the factory's use. onShown is
    // copied into each window, so the factory can be called repeatedly.
    return [dispatcher, onShown](const QString& title, std::function<void()> userCancel) -> std::unique_ptr<BackupProgress> {
        return std::make_unique<ProgressWindowAdapter>(title, dispatcher, std::move(userCancel), onShown);
    };
}

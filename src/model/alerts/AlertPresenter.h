#pragma once
// Where alerts are shown. The programs install a presenter that runs a modal message box; tests
// install one that records what was shown and answers as told. Alerts are shown on the main
// thread only.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// Styles, numbered as the product's alert styles.
enum class AlertStyle { Warning = 0, Informational = 1, Critical = 2 };

// Answers of a modal alert: the first, second and third button.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;
inline constexpr int kAlertThirdButtonReturn = 1002;

// Everything a presenter needs to show one alert.
struct AlertContent {
    AlertStyle style = AlertStyle::Warning;
    QString messageText;
    QString informativeText;
    QStringList buttons;    // in order, the first the default one; empty: one default button
    QString accessoryText;  // a line shown below the texts (the error panel's code line); empty: none
    bool operator==(const AlertContent&) const = default;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert modally; answers kAlertFirstButtonReturn + the index of the button chosen.
    virtual int runModal(const AlertContent& alert) = 0;
    // Shows the alert as a sheet on window and calls didEnd with the answer once it is closed;
    // a presenter without sheets runs it modally.
    virtual void beginSheet(const AlertContent& alert, QObject* window, std::function<void(int)> didEnd) {
        (void)window;
        const int answer = runModal(alert);
        if (didEnd) didEnd(answer);
    }

    // The installed presenter. Without one, alerts are written to the log and answered with the
    // first button.
    static AlertPresenter& current();
    // Installs p (null: none); returns the previous one. Not owning.
    static AlertPresenter* install(AlertPresenter* p);
};

class ScopedAlertPresenter {
public:
    explicit ScopedAlertPresenter(AlertPresenter& p) : m_previous(AlertPresenter::install(&p)) {}
    ~ScopedAlertPresenter() { AlertPresenter::install(m_previous); }
    ScopedAlertPresenter(const ScopedAlertPresenter&) = delete;
    ScopedAlertPresenter& operator=(const ScopedAlertPresenter&) = delete;

private:
    AlertPresenter* m_previous;
};

// Holds back the alerts run while it lives, for work that must not re-enter the event loop
// midway (a modal alert runs one): each alert run under it is answered at once with its first
// button and kept; when the scope ends, the presenter that was installed before it is restored
// and shows the kept alerts in order. Only for alerts whose answer nobody acts on. Main thread
// only; scopes may nest (the inner one's alerts go to the outer one).
class DeferredAlerts final : private AlertPresenter {
public:
    DeferredAlerts();
    ~DeferredAlerts() override;
    DeferredAlerts(const DeferredAlerts&) = delete;
    DeferredAlerts& operator=(const DeferredAlerts&) = delete;

private:
    int runModal(const AlertContent& alert) override;

    AlertPresenter* m_previous;
    std::vector<AlertContent> m_held;
};

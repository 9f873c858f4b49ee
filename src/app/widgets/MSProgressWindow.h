#pragma once
// A modal progress window for one operation: a title, an information line, a progress bar and
// an optional Cancel button. While it shows, it is application-modal and holds the device
// notifications (a ModalScope of the dispatcher given). Main thread only; isUserCanceled() may
// be read from any thread.
#include "app/core/ModalScope.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class MSProgressWindow;

class MSProgressWindowDelegate {
public:
    virtual ~MSProgressWindowDelegate() = default;
    virtual void progressWindowDidUserCancel(MSProgressWindow* window, QObject* sender) = 0;
};

class MSProgressWindow final : public QObject {
    Q_OBJECT
public:
    // Height of the window with and without the Cancel button.
    static constexpr int kWidth = 420;
    static constexpr int kHeightWithCancel = 130;
    static constexpr int kCancelRowHeight = 40;

    MSProgressWindow(const QString& title, bool useCancelButton, ModalScopeDispatcher* dispatcher = nullptr);
    ~MSProgressWindow() override;

    void setTitle(const QString& title);
    QString title() const;
    void setInformation(const QString& information);
    QString information() const;

    void setMinValue(double value);
    double minValue() const { return m_min; }
    void setMaxValue(double value);
    double maxValue() const { return m_max; }
    // Also repaints at once, so that progress shows while the caller keeps the thread busy.
    void setDoubleValue(double value);
    double doubleValue() const { return m_value; }
    void incrementBy(double delta) { setDoubleValue(m_value + delta); }

    void startAnimation();
    void stopAnimation();

    void orderFront();
    void makeKeyAndOrderFront();
    void orderBack();
    void orderOut();
    void close();
    QDialog* window() const { return m_window.get(); }

    // Not owned; it must outlive the window or be replaced first.
    void setDelegate(MSProgressWindowDelegate* delegate) { m_delegate = delegate; }
    MSProgressWindowDelegate* delegate() const { return m_delegate; }
    bool isUserCanceled() const { return m_userCanceled.load(); }

public Q_SLOTS:
    void cancelButtonClicked();

private:
    void show();
    void updateBar();

    std::unique_ptr<QDialog> m_window;
    QLabel* m_information = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_cancel = nullptr;
    ModalScopeDispatcher* m_dispatcher;
    std::optional<ModalScope> m_scope;  // while shown
    MSProgressWindowDelegate* m_delegate = nullptr;
    std::atomic<bool> m_userCanceled{false};
    double m_min = 0;
    double m_max = 100;
    double m_value = 0;
    bool m_animating = false;
};

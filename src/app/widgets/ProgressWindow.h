#pragma once
// The window of the card-format and firmware progress panel: the message, the bar, the progress
// text and Cancel (outlets text_Message, progress_data, text_progress, button_cancel). It only
// renders what the panel tells it and forwards Cancel; it is application-modal while it shows
// (the panel runs the loop and holds the modal scope) and closes only when the panel says so.
#include "app/core/Panel_Progress.h"

#include <functional>
#include <memory>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

class ProgressWindow final : public ProgressPanelView {
public:
    explicit ProgressWindow(QWidget* parent = nullptr);
    ~ProgressWindow() override;

    // Called when Cancel is pressed (Escape presses it too).
    std::function<void()> onCancel;

    void showPanel(const QString& title, const QString& message) override;
    void setProgress(int bar, double value) override;
    void setStopping() override;
    void hidePanel() override;

    QDialog* window() const { return m_window.get(); }

private:
    std::unique_ptr<QDialog> m_window;
    QLabel* m_message = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_text = nullptr;
    QPushButton* m_cancel = nullptr;
};

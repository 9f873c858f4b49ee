/*
 * Builds one application-modal dialog with a message, a bar, a value text and Cancel, and reuses
 * it: between runs it is hidden, not destroyed. showPanel() resets the texts, the bar and Cancel
 * before showing, setProgress() and setStopping() update the widgets, and hidePanel() takes the
 * window away. A press on Cancel closes nothing by itself; it goes out through onCancel, and the
 * owner decides when to hide.
 */
#include "app/widgets/ProgressWindow.h"

#include "model/base/Strings.h"

#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Closed by the panel only: the window manager's close is refused and Escape presses Cancel
// while it is enabled.
class PanelDialog final : public QDialog {
public:
    using QDialog::QDialog;
    QPushButton* cancel = nullptr;
    // QDialog sends Escape here. The base reject() is not called, so the window stays open, and
    // once setStopping() has disabled the button the key does nothing.
    void reject() override {
        if (cancel && cancel->isEnabled()) cancel->click();
    }

protected:
    // QDialog's own handler would call reject() and so press Cancel; ignoring the event refuses
    // the close without cancelling.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

} // namespace

ProgressWindow::ProgressWindow(QWidget* parent) : m_window(std::make_unique<PanelDialog>(parent)) {
    m_window->setObjectName(QStringLiteral("Panel_Progress"));
    m_window->setWindowModality(Qt::ApplicationModal);
    m_window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    m_window->setMinimumWidth(440);

    m_message = new QLabel(m_window.get());
    m_message->setObjectName(QStringLiteral("text_Message"));
    m_message->setWordWrap(true);
    m_bar = new QProgressBar(m_window.get());
    m_bar->setObjectName(QStringLiteral("progress_data"));
    m_bar->setRange(0, 100);
    m_bar->setTextVisible(false);
    m_text = new QLabel(m_window.get());
    m_text->setObjectName(QStringLiteral("text_progress"));
    m_text->setMinimumWidth(48);
    m_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_cancel = new QPushButton(Strings::localized(QStringLiteral("TITLE_CANCEL")), m_window.get());
    m_cancel->setObjectName(QStringLiteral("button_cancel"));
    m_cancel->setAutoDefault(false);
    static_cast<PanelDialog*>(m_window.get())->cancel = m_cancel;
    QObject::connect(m_cancel, &QPushButton::clicked, m_window.get(), [this] {
        if (onCancel) onCancel();
    });

    auto* layout = new QVBoxLayout(m_window.get());
    layout->addWidget(m_message);
    auto* barRow = new QHBoxLayout;
    barRow->addWidget(m_bar, 1);
    barRow->addWidget(m_text);
    layout->addLayout(barRow);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);
}

ProgressWindow::~ProgressWindow() = default;

void ProgressWindow::showPanel(const QString& title, const QString& message) {
    m_window->setWindowTitle(title);
    m_message->setText(message);
    // Needed on reuse, because setStopping() leaves the button disabled.
    m_cancel->setEnabled(true);
    setProgress(0, 0.0);
    m_window->adjustSize();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

// bar must lie in 0..100, since QProgressBar ignores a value outside its range. The text keeps
// three significant digits: 12.345 shows as 12.3 and 100.0 as 100.
void ProgressWindow::setProgress(int bar, double value) {
    m_bar->setValue(bar);
    m_text->setText(QString::number(value, 'g', 3));
}

void ProgressWindow::setStopping() {
    m_cancel->setEnabled(false);
    m_message->setText(Strings::localized(QStringLiteral("MESSAGE_CANCELLING")));
}

void ProgressWindow::hidePanel() { m_window->hide(); }

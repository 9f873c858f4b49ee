/*
 * Builds a small fixed-size dialog and drives its bar from a minimum, maximum and current value
 * kept as doubles. Each change of these goes through updateBar(), which maps them to the bar's
 * integer steps unless the busy animation runs. The ordering methods share show(), which takes the
 * modal scope before the dialog appears; orderOut() and close() hide the dialog first and then
 * release the scope. Cancelling only sets a flag and tells the delegate: the operation itself must
 * stop and close the window.
 */
#include "app/widgets/MSProgressWindow.h"

#include "model/base/Strings.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <cmath>

namespace {

constexpr int kBarSteps = 10000;  // the bar's resolution; the values themselves stay doubles

// The window goes when its operation says so: the window manager's close is refused, and
// Escape presses Cancel when there is one (otherwise nothing), so that the window never hides
// while its operation still holds the modal scope.
class ProgressDialog final : public QDialog {
public:
    // Null until the constructor has made the button; not owned here, as the dialog is its parent.
    QPushButton* cancel = nullptr;
    void reject() override {
        // isVisibleTo() is false for a button hidden explicitly, so Escape does nothing in a
        // window built without Cancel. The base reject() is not called, as it would hide the
        // dialog.
        if (cancel && cancel->isVisibleTo(this) && cancel->isEnabled()) cancel->click();
    }

protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

} // namespace

MSProgressWindow::MSProgressWindow(const QString& title, bool useCancelButton, ModalScopeDispatcher* dispatcher)
    : m_window(std::make_unique<ProgressDialog>()), m_dispatcher(dispatcher) {
    m_window->setObjectName(QStringLiteral("MSProgressWindow"));
    m_window->setWindowModality(Qt::ApplicationModal);
    // Closed by its operation only.
    m_window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    m_information = new QLabel(m_window.get());
    m_information->setObjectName(QStringLiteral("informationField"));
    m_information->setGeometry(20, 20, kWidth - 40, 20);
    m_progress = new QProgressBar(m_window.get());
    m_progress->setObjectName(QStringLiteral("progressIndicator"));
    m_progress->setGeometry(20, 50, kWidth - 40, 20);
    m_progress->setRange(0, kBarSteps);
    m_progress->setTextVisible(false);
    m_cancel = new QPushButton(m_window.get());
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setText(Strings::localized(QStringLiteral("TITLE_CANCEL")));
    m_cancel->setGeometry(kWidth - 120, 85, 100, 30);
    connect(m_cancel, &QPushButton::clicked, this, &MSProgressWindow::cancelButtonClicked);
    static_cast<ProgressDialog*>(m_window.get())->cancel = m_cancel;

    setTitle(title);
    setInformation(QString());
    // With Cancel the window is 130 high; without it, 130 - 40 = 90, which ends just below the
    // bar.
    int height = kHeightWithCancel;
    if (!useCancelButton) {
        m_cancel->hide();
        height -= kCancelRowHeight;
    }
    m_window->setFixedSize(kWidth, height);
    // The size must be fixed before this, since the centring uses the window's own rectangle.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        m_window->move(screen->availableGeometry().center() - m_window->rect().center());
    updateBar();
}

MSProgressWindow::~MSProgressWindow() { close(); }

void MSProgressWindow::setTitle(const QString& title) { m_window->setWindowTitle(title); }
QString MSProgressWindow::title() const { return m_window->windowTitle(); }
void MSProgressWindow::setInformation(const QString& information) { m_information->setText(information); }
QString MSProgressWindow::information() const { return m_information->text(); }

void MSProgressWindow::setMinValue(double value) {
    m_min = value;
    updateBar();
}

void MSProgressWindow::setMaxValue(double value) {
    m_max = value;
    updateBar();
}

void MSProgressWindow::setDoubleValue(double value) {
    m_value = value;
    updateBar();
    if (m_window->isVisible()) m_window->repaint();
}

void MSProgressWindow::updateBar() {
    if (m_animating) return;  // the busy indicator runs
    const double span = m_max - m_min;
    // An empty or reversed range, or a value that is not finite, shows an empty bar. With the
    // range 0 to 100, a value of 25 gives 0.25 and so step 2500; values outside the range are
    // clamped to its ends.
    double fraction = span > 0 && std::isfinite(m_value) ? (m_value - m_min) / span : 0.0;
    fraction = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
    m_progress->setValue(static_cast<int>(std::lround(fraction * kBarSteps)));
}

void MSProgressWindow::startAnimation() {
    // An indeterminate bar, as the indicator's animation of an unknown amount.
    m_animating = true;
    // Qt shows a busy indicator when minimum and maximum are both 0. Values set meanwhile are only
    // stored, and stopAnimation() draws the latest one.
    m_progress->setRange(0, 0);
}

void MSProgressWindow::stopAnimation() {
    m_animating = false;
    m_progress->setRange(0, kBarSteps);
    updateBar();
}

void MSProgressWindow::show() {
    // A repeated show keeps the scope already held, so a single reset() releases it.
    if (m_dispatcher && !m_scope) m_scope.emplace(*m_dispatcher);
    m_window->show();
}

void MSProgressWindow::orderFront() { show(); }

void MSProgressWindow::makeKeyAndOrderFront() {
    show();
    m_window->raise();
    m_window->activateWindow();
}

void MSProgressWindow::orderBack() {
    show();
    m_window->lower();
}

void MSProgressWindow::orderOut() {
    m_window->hide();
    m_scope.reset();
}

void MSProgressWindow::close() {
    // Uses hide() because the dialog ignores close events.
    if (m_window) m_window->hide();
    m_scope.reset();
}

void MSProgressWindow::cancelButtonClicked() {
    // Set before the delegate is called, so that isUserCanceled() is already true inside its
    // callback.
    m_userCanceled.store(true);
    if (m_delegate) m_delegate->progressWindowDidUserCancel(this, sender());
}

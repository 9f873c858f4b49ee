/*
 * Shows a running storage format in a modal dialog, with either a turning picture or a bar and
 * percent text, and supplies such dialogs to the object that runs the format. runStorageFormat()
 * passes the request to m_sheets, which obtains its window from the factory given in the
 * constructor. The dialog reports cancel wishes to its StorageFormatSheet and leaves the decision
 * there; finish() is what closes it.
 */
#include "app/widgets/StorageProgressSheets.h"

#include "app/core/KeepAwakeInhibitor.h"
#include "app/widgets/ProgramImages.h"

#include "model/base/Strings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

}  // namespace

StorageProgressSheetWindow::StorageProgressSheetWindow(StorageFormatSheet& sheet, QWidget* parent)
    : QDialog(parent), m_sheet(sheet) {
    const bool circle = sheet.kind() == StorageFormatSheet::Kind::Circle;
    setObjectName(circle ? QStringLiteral("Storage_Panel_Progress_Circle") : QStringLiteral("Storage_Panel_Progress_Indicator"));
    setModal(true);
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    if (circle) {
        // Pictures are numbered from 1 but stored from 0, so frame 0 is progresCircle1. A missing
        // picture still takes its place as a null pixmap, which keeps the later frames in step.
        for (int i = 1; i <= StorageFormatSheet::kSpinnerFrames; ++i)
            m_frames.push_back(programImage(QStringLiteral("progresCircle%1").arg(i)));
        m_circle = new QLabel;
        m_circle->setObjectName(QStringLiteral("indicatorCircle"));
        m_circle->setFixedSize(48, 48);
        m_circle->setScaledContents(true);
        m_circle->setPixmap(m_frames.front());
        row->addWidget(m_circle);
    }
    m_message = new QLabel;
    m_message->setObjectName(QStringLiteral("text_Message"));
    m_message->setWordWrap(true);
    row->addWidget(m_message, 1);
    layout->addLayout(row);
    if (!circle) {
        auto* barRow = new QHBoxLayout;
        m_bar = new QProgressBar;
        m_bar->setObjectName(QStringLiteral("progress_data"));
        m_bar->setRange(0, 100);
        m_bar->setTextVisible(false);
        barRow->addWidget(m_bar, 1);
        m_percent = new QLabel(QStringLiteral("0%"));
        m_percent->setObjectName(QStringLiteral("text_progress"));
        // Room for the widest text is reserved at once, so the bar does not shrink as 0% grows to
        // 100%.
        m_percent->setMinimumWidth(m_percent->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
        m_percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        barRow->addWidget(m_percent);
        layout->addLayout(barRow);
    }
    m_cancel = new QPushButton(loc("TITLE_CANCEL"));
    m_cancel->setObjectName(QStringLiteral("button_cancel"));
    // Otherwise QDialog would let Return press this button, and a stray key would cancel the
    // format.
    m_cancel->setAutoDefault(false);
    layout->addWidget(m_cancel, 0, Qt::AlignRight);
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_sheet.clickCancel(); });
}

void StorageProgressSheetWindow::setTexts(const QString& message, const QString& title) {
    setWindowTitle(title);
    m_message->setText(message);
}

// The circle kind has no bar and ignores progress. The bar and the percent label are created
// together, so one check covers both.
void StorageProgressSheetWindow::setProgress(int percent, const QString& text) {
    if (!m_bar) return;
    m_bar->setValue(percent);
    m_percent->setText(text);
}

// Valid frames run from 0 to the number of pictures less one; another number keeps the current
// picture.
void StorageProgressSheetWindow::showFrame(int frame) {
    if (!m_circle || frame < 0 || static_cast<std::size_t>(frame) >= m_frames.size()) return;
    m_circle->setPixmap(m_frames[static_cast<std::size_t>(frame)]);
}

void StorageProgressSheetWindow::showStopping() {
    m_cancel->setEnabled(false);
    m_message->setText(loc("MESSAGE_NOW_STOPPING"));
}

void StorageProgressSheetWindow::runModal() { exec(); }

// done() hides the dialog and ends the loop in runModal() without going through reject(). close()
// then finds the window hidden, so QDialog does not turn it into a reject(), which would ask for a
// cancel.
void StorageProgressSheetWindow::finish() {
    done(0);
    close();
}

// Escape and the window's close button come here through QDialog. The base reject() is left out,
// so the dialog remains visible and the close event is ignored.
void StorageProgressSheetWindow::reject() {
    // The window stays until the format has ended; closing it asks for the cancel.
    m_sheet.clickCancel();
}

StorageFormatWindows::StorageFormatWindows(UiPort& ui, ModalScopeDispatcher& dispatcher, QWidget* parent,
                                           std::shared_ptr<KeepAwakeInhibitor> inhibitor)
    : m_inhibitor(inhibitor ? std::move(inhibitor) : std::make_shared<SessionBusKeepAwake>()),
      m_sheets(ui, dispatcher, *m_inhibitor,
               [this](StorageFormatSheet& sheet) -> std::unique_ptr<StorageSheetView> {
                   // Runs when m_sheets asks for a window, not during construction, so using
                   // m_parent here is fine although it is initialised after m_sheets.
                   auto window = std::make_unique<StorageProgressSheetWindow>(sheet, m_parent.data());
                   StorageProgressSheetWindow* shown = window.get();
                   // The hook holds plain pointers to the window and the sheet, while ownership of
                   // the window goes to the caller with the return; it may run only while both
                   // exist. onSheetShown is looked up at that moment, so it can be set after
                   // construction.
                   sheet.onShown = [this, shown, &sheet] {
                       if (onSheetShown) onSheetShown(*shown, sheet);
                   };
                   return window;
               }),
      m_parent(parent) {}

StorageFormatWindows::~StorageFormatWindows() = default;

bool StorageFormatWindows::runStorageFormat(const AppWindows::StorageFormatRequest& request) {
    return m_sheets.runStorageFormat(request);
}

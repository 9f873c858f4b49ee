/*
 * Two modal dialogs, one for formatting several cards and one for updating reader firmware, each a
 * view over a logic object that holds the rows and choices. execDialog clears the last job, fills
 * the widgets from the logic and blocks until the dialog ends. Meanwhile the user's edits go
 * straight back to the logic by row number. OK asks the logic for a job; if there is one it is
 * kept in job and the dialog ends, for the caller to carry it out. While render fills the widgets,
 * m_rendering keeps their change signals from being taken for user edits.
 */
#include "app/widgets/CardJobDialogs.h"

#include "model/base/Strings.h"
#include "model/cards/WqMedia.h"
#include "model/readers/WqAdaptor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Leaves out Qt::ItemIsEditable, so the cell can be selected but not typed into.
QTableWidgetItem* textItem(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

// A disabled box has no flags at all: it still shows its state, greyed, but can be neither ticked
// nor selected.
QTableWidgetItem* checkItem(bool checked, bool enabled) {
    auto* item = new QTableWidgetItem;
    item->setFlags(enabled ? (Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable) : Qt::ItemFlags());
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    return item;
}

QTableWidget* makeTable(QWidget* parent, const char* name, const QStringList& headers) {
    auto* table = new QTableWidget(parent);
    table->setObjectName(QLatin1String(name));
    // The column count comes first, because Qt applies header labels only to columns that exist.
    table->setColumnCount(static_cast<int>(headers.size()));
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

QPushButton* button(QWidget* parent, const char* name, const QString& title) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(QLatin1String(name));
    // Push buttons in a QDialog are auto-default unless told otherwise; with that off, Return does
    // not press one of them.
    b->setAutoDefault(false);
    return b;
}

} // namespace

// ---- Multi-card format ----

MultiFormatWindow::MultiFormatWindow(MultiFormat& logic, QWidget* parent) : m_logic(logic), m_window(new QDialog(parent)) {
    m_window->setObjectName(QStringLiteral("mMultiFormatWindow"));
    m_window->setWindowTitle(loc("TITLE_MULTI_FORMAT"));
    auto* explanation = new QLabel(loc("MESSAGE_MULTI_FORMAT"), m_window);
    explanation->setObjectName(QStringLiteral("text_MultiFormat"));
    explanation->setWordWrap(true);
    // The unnamed first column holds the check boxes. The other eight must stay in the order of
    // the texts in render().
    m_table = makeTable(m_window, "tableView_Format",
                        {QString(), loc("TITLE_CARD_NAME"), loc("TITLE_SERIES"), loc("TITLE_MODEL"), loc("TITLE_CAPACITY"),
                         loc("TITLE_LASTDATE"), loc("TITLE_REGISTERED_DATE"), loc("TITLE_REWRITINGLIFE"),
                         loc("TITLE_COMMENT")});
    auto* fsLabel = new QLabel(loc("TITLE_FILESYSTEM"), m_window);
    fsLabel->setObjectName(QStringLiteral("text_FileSystem"));
    m_fileSystem = new QComboBox(m_window);
    m_fileSystem->setObjectName(QStringLiteral("combo_FileSystem"));
    // Filled before the change signal is connected below, so the combo box's automatic selection
    // of its first item does not overwrite the logic's file system.
    m_fileSystem->addItems(MultiFormat::fileSystems());
    m_quick = new QCheckBox(loc("TITLE_QUICK_FORMAT"), m_window);
    m_quick->setObjectName(QStringLiteral("check_Quick"));
    auto* ok = button(m_window, "button_ok", loc("TITLE_OK"));
    auto* cancel = button(m_window, "button_cancel", loc("TITLE_CANCEL"));

    // The selected row's details.
    auto* details = new QGridLayout;
    // Each entry gives the title label's object name, the value label's object name and the
    // title's string key. The order must match the texts in showDetails(), which fills the values
    // by position.
    const char* fields[][3] = {{"text_Title_Series", "text_Series", "TITLE_SERIES"},
                               {"text_Title_ModelName", "text_ModelName", "TITLE_MODEL"},
                               {"text_Title_Capacity", "text_Capacity", "TITLE_CAPACITY"},
                               {"text_Title_LastMediaInfo", "text_LastMediaInfo", "TITLE_LASTDATE"},
                               {"text_Title_RegisteredDate", "text_RegisteredDate", "TITLE_REGISTERED_DATE"},
                               {"text_Title_RewritingLife", "text_RewritingLife", "TITLE_REWRITINGLIFE"},
                               {"text_Title_Comment", "text_Comment", "TITLE_COMMENT"}};
    int at = 0;
    for (const auto& f : fields) {
        auto* title = new QLabel(loc(f[2]), m_window);
        title->setObjectName(QLatin1String(f[0]));
        auto* value = new QLabel(m_window);
        value->setObjectName(QLatin1String(f[1]));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        details->addWidget(title, at / 2, (at % 2) * 2);
        details->addWidget(value, at / 2, (at % 2) * 2 + 1);
        details->setColumnStretch((at % 2) * 2 + 1, 1);
        m_details << value;
        ++at;
    }

    auto* layout = new QVBoxLayout(m_window);
    layout->addWidget(explanation);
    layout->addWidget(m_table, 1);
    layout->addLayout(details);
    auto* choices = new QHBoxLayout;
    choices->addWidget(fsLabel);
    choices->addWidget(m_fileSystem);
    choices->addSpacing(16);
    choices->addWidget(m_quick);
    choices->addStretch(1);
    choices->addWidget(cancel);
    choices->addWidget(ok);
    layout->addLayout(choices);
    m_window->resize(860, 440);
    // Details follow the current row, not the ticked ones. With the dialog as context object, the
    // connection ends when the dialog is deleted, so the captured this is not used after that.
    QObject::connect(m_table, &QTableWidget::currentCellChanged, m_window,
                     [this](int row, int, int, int) { showDetails(row); });

    // Setting an item in render() raises this signal too, hence the guard. The table is not
    // sortable, so an item's row is also its index in the logic's rows.
    QObject::connect(m_table, &QTableWidget::itemChanged, m_window, [this](QTableWidgetItem* item) {
        if (m_rendering || item->column() != 0) return;
        m_logic.setChecked(item->row(), item->checkState() == Qt::Checked);
    });
    QObject::connect(m_fileSystem, &QComboBox::currentTextChanged, m_window, [this](const QString& title) {
        if (!m_rendering) m_logic.setFileSystem(title);
    });
    QObject::connect(m_quick, &QCheckBox::toggled, m_window, [this](bool on) {
        if (!m_rendering) m_logic.setQuick(on);
    });
    QObject::connect(ok, &QPushButton::clicked, m_window, [this] { okButtonClicked(); });
    // job was emptied by execDialog(), so a cancelled dialog leaves the caller nothing to run.
    QObject::connect(cancel, &QPushButton::clicked, m_window, [this] { m_window->done(kDialogNotStored); });
}

// Takes the child widgets, the table's items and the connections with it.
MultiFormatWindow::~MultiFormatWindow() { delete m_window; }

// Rebuilds the whole view from the logic. setItem() deletes the item it replaces, so no item
// pointer may be kept across a call.
void MultiFormatWindow::render() {
    m_rendering = true;
    const auto& rows = m_logic.rows();
    m_table->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const MultiFormatRow& r = rows[i];
        m_table->setItem(i, 0, checkItem(r.check, true));
        const QString texts[] = {r.mediaName, r.series, r.modelName, r.capacity, r.lastMediaInfo,
                                 r.registeredDate, r.rewritingLife, r.comment};
        // Text c goes to column c + 1, since column 0 has the check box: the media name to column
        // 1, the comment to column 8.
        for (int c = 0; c < 8; ++c) m_table->setItem(i, c + 1, textItem(texts[c]));
    }
    m_table->resizeColumnsToContents();
    // Called directly because new contents in the same current row need not raise
    // currentCellChanged. With no current row the number is -1, which blanks the details.
    showDetails(m_table->currentRow());
    // The box is not editable, so a title that is not in its list leaves the selection as it was.
    m_fileSystem->setCurrentText(m_logic.fileSystem());
    m_quick->setChecked(m_logic.quick());
    // Must be cleared on the way out, or later edits by the user would be ignored.
    m_rendering = false;
}

int MultiFormatWindow::execDialog() {
    // Without this, cancelling would leave the job of an earlier run to be taken for a new one.
    job.reset();
    render();
    return m_window->exec();
}

void MultiFormatWindow::showDetails(int row) {
    const auto& rows = m_logic.rows();
    const bool valid = row >= 0 && row < rows.size();
    // Gives the reference something to bind to when the row is out of range; the labels are then
    // set to empty strings rather than to its fields.
    const MultiFormatRow empty;
    const MultiFormatRow& r = valid ? rows[row] : empty;
    const QString texts[] = {r.series, r.modelName, r.capacity, r.lastMediaInfo, r.registeredDate, r.rewritingLife, r.comment};
    for (int i = 0; i < m_details.size(); ++i) m_details[i]->setText(valid ? texts[i] : QString());
}

// When the logic gives no job, the dialog stays open and the user can change the choices or
// cancel.
void MultiFormatWindow::okButtonClicked() {
    job = m_logic.okButtonClicked();
    // The dialog ends aborted, and its caller runs the panel, once a job was handed over.
    if (job) m_window->done(kDialogAborted);
}

// ---- Firmware update ----

KR41FirmwareUpdateWindow::KR41FirmwareUpdateWindow(KR41FirmwareUpdate& logic, QWidget* parent)
    : m_logic(logic), m_window(new QDialog(parent)) {
    // The title and explanation are not set here: they come from the logic and are refreshed by
    // render() each time the dialog is run.
    m_window->setObjectName(QStringLiteral("mKR41FirmwareUpdateWindow"));
    m_text = new QLabel(m_window);
    m_text->setObjectName(QStringLiteral("text_Update"));
    m_text->setWordWrap(true);
    m_table = makeTable(m_window, "table_Update", {QString(), loc("TITLE_READER_WRITER"), loc("TITLE_NEEDS_UPDATE")});
    auto* ok = button(m_window, "button_ok", loc("TITLE_UPDATE"));
    auto* cancel = button(m_window, "button_cancel", loc("TITLE_CANCEL"));
    auto* layout = new QVBoxLayout(m_window);
    layout->addWidget(m_text);
    layout->addWidget(m_table, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    m_window->resize(520, 300);

    // As in the format dialog, only ticks made by the user in column 0 reach the logic, addressed
    // by row number.
    QObject::connect(m_table, &QTableWidget::itemChanged, m_window, [this](QTableWidgetItem* item) {
        if (m_rendering || item->column() != 0) return;
        m_logic.setChecked(item->row(), item->checkState() == Qt::Checked);
    });
    QObject::connect(ok, &QPushButton::clicked, m_window, [this] { okButtonClicked(); });
    QObject::connect(cancel, &QPushButton::clicked, m_window, [this] { m_window->done(kDialogNotStored); });
}

KR41FirmwareUpdateWindow::~KR41FirmwareUpdateWindow() { delete m_window; }

void KR41FirmwareUpdateWindow::render() {
    m_rendering = true;
    m_window->setWindowTitle(m_logic.windowTitle());
    m_text->setText(m_logic.explanation());
    const auto& rows = m_logic.rows();
    m_table->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const FirmwareRow& r = rows[i];
        // Only a reader that needs the update gets a usable box. With needUpdate false the box is
        // greyed, still showing r.check, and the third column stays empty instead of holding a
        // tick.
        m_table->setItem(i, 0, checkItem(r.check, r.needUpdate));
        m_table->setItem(i, 1, textItem(r.adaptorName));
        m_table->setItem(i, 2, textItem(r.needUpdate ? QStringLiteral("\u2713") : QString()));
    }
    m_table->resizeColumnsToContents();
    m_rendering = false;
}

int KR41FirmwareUpdateWindow::execDialog() {
    // Emptied first, so that after exec() a job can only come from an OK in this run.
    job.reset();
    render();
    return m_window->exec();
}

void KR41FirmwareUpdateWindow::okButtonClicked() {
    job = m_logic.okButtonClicked();
    // kDialogAborted here means that a job is waiting in job, not that the user gave up; Cancel
    // ends with kDialogNotStored.
    if (job) m_window->done(kDialogAborted);
}

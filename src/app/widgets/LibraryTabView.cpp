/*
 * Shows one library, of cards or of storage, as a table with an information box beside it. The
 * table reads the controller's model through a colouring proxy, so row numbers are mapped whenever
 * a selection passes between table and controller. The controller's signals each redraw one part:
 * columns, selection or panel. Both kinds share this class; the kind decides the titles, the RAID
 * row, the health fields and the suffix that tells the object names of the two tabs apart.
 */
#include "app/widgets/LibraryTabView.h"

#include "app/widgets/ProgramImages.h"

#include "app/core/LibraryController.h"

#include "model/base/Strings.h"

#include <QColor>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Fits the picture into a square of the given size and keeps its proportions: 128 by 64 becomes 64
// by 32 for size 64. A missing picture is returned as the null pixmap, which leaves the label
// empty.
QPixmap imageNamed(const QString& name, int size) {
    const QPixmap pixmap = programImage(name);
    return pixmap.isNull() ? pixmap : pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

QVariant LibraryRowColors::data(const QModelIndex& index, int role) const {
    // The colour is derived from the row's health level and replaces any background of the source
    // model. A row without a level gives 0 and, like other values, keeps the table's normal
    // background.
    if (role == Qt::BackgroundRole) {
        switch (QIdentityProxyModel::data(index, LibraryTableModel::HealthRole).toInt()) {
        case 2: return QColor(255, 150, 150);  // red: worn out
        case 1: return QColor(255, 236, 130);  // yellow: wearing
        default: return {};
        }
    }
    return QIdentityProxyModel::data(index, role);
}

LibraryTableView::LibraryTableView(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setSectionsMovable(false);
    // Store order until the user sorts by a header.
    horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // Enabling sorting sorts at once by the header's current indicator, so the indicator has to be
    // cleared before this call.
    setSortingEnabled(true);
}

// The label starts as a child of the tab. Once its layout is added to the side box, Qt moves it
// into the box, so hiding the box hides it too.
QLabel* LibraryTabView::label(const QString& name, const QString& text) {
    auto* l = new QLabel(text, this);
    l->setObjectName(name + m_suffix);
    return l;
}

LibraryTabView::LibraryTabView(LibraryController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller),
      m_suffix(controller.kind() == LibraryKind::Card ? QString() : QStringLiteral("_Storage")) {
    // The suffix is set in the initialiser list because label() needs it from the first call on:
    // "text_Series2" stays so for cards and becomes "text_Series2_Storage" for storage.
    const bool card = controller.kind() == LibraryKind::Card;
    setObjectName(card ? QStringLiteral("KivLibraryTab") : QStringLiteral("StorageLibraryTab"));
    auto* outer = new QHBoxLayout(this);

    // The table and its heading.
    auto* left = new QVBoxLayout;
    auto* heading = new QHBoxLayout;
    heading->addWidget(label(QStringLiteral("text_List"), loc(card ? "TITLE_ENTRY_KIV_LIST" : "TITLE_ENTRY_STORAGE_LIST")));
    heading->addStretch(1);
    m_closeButton = new QPushButton(QStringLiteral("\u25C0"), this);
    m_closeButton->setObjectName(QStringLiteral("button_LibraryClose") + m_suffix);
    m_closeButton->setFixedWidth(32);
    m_closeButton->hide();
    heading->addWidget(m_closeButton);
    left->addLayout(heading);
    m_colors = new LibraryRowColors(this);
    m_colors->setSourceModel(&controller.model());
    m_table = new LibraryTableView(this);
    m_table->setObjectName(QStringLiteral("tableView_LibraryRegistered") + m_suffix);
    // Setting the model gives the table a new selection model, so the connection to
    // selectionModel() further down must come after this.
    m_table->setModel(m_colors);
    left->addWidget(m_table, 1);
    outer->addLayout(left, 1);

    // The side box.
    m_box = new QFrame(this);
    m_box->setObjectName(QStringLiteral("libraryInfoBox") + m_suffix);
    m_box->setFrameShape(QFrame::StyledPanel);
    m_box->setFixedWidth(260);
    auto* box = new QVBoxLayout(m_box);
    auto* top = new QHBoxLayout;
    m_image = label(QStringLiteral("image_Device2"));
    m_image->setFixedSize(64, 64);
    top->addWidget(m_image);
    top->addStretch(1);
    m_openButton = new QPushButton(QStringLiteral("\u25B6"), m_box);
    m_openButton->setObjectName(QStringLiteral("button_LibraryOpen") + m_suffix);
    m_openButton->setFixedWidth(32);
    top->addWidget(m_openButton, 0, Qt::AlignTop);
    box->addLayout(top);
    auto* grid = new QGridLayout;
    int row = 0;
    // Adds a title and its value on one grid row, then moves on to the next. A pair that is left
    // out leaves no gap: cards fill rows 0 to 3, storage rows 0 to 4.
    auto pair = [&](const char* titleName, const char* key, const char* valueName) {
        grid->addWidget(label(QString::fromLatin1(titleName), loc(key)), row, 0, Qt::AlignTop);
        QLabel* value = label(QString::fromLatin1(valueName));
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(value, row++, 1);
        return value;
    };
    m_series = pair("text_Title_Series2", "TITLE_SERIES", "text_Series2");
    m_modelName = pair("text_Title_ModelName2", "TITLE_MODEL", "text_ModelName2");
    // Made for storage only, so renderPanel() tests the pointer before using it.
    if (!card) m_raidMode = pair("text_Title_RAIDMode2", "ST1-45", "text_RAIDMode2");
    m_lastUpdate = pair("text_Title_LastMediaInfo2", "TITLE_LASTDATE", "text_LastMediaInfo2");
    m_registeredDate = pair("text_Title_RegisteredDate2", "TITLE_REGISTERED_DATE", "text_RegisteredDate2");
    grid->setColumnStretch(1, 1);
    box->addLayout(grid);

    auto* health = new QGridLayout;
    m_healthTitle = label(QStringLiteral("text_Title_Rewriting2"), loc(card ? "TITLE_REWRITINGLIFE" : "TITLE_REWRITINGLIFE_DISK"));
    m_healthImage = label(QStringLiteral("image_Rewriting2"));
    m_healthImage->setFixedSize(24, 24);
    m_healthStatus = label(QStringLiteral("text_RewritingStatus2"));
    m_healthMessage = label(QStringLiteral("text_RewritingMessage2_1"));
    m_healthMessage->setWordWrap(true);
    m_noReading = label(QStringLiteral("text_NoRewritingMessage2"));
    m_noReading->setWordWrap(true);
    health->addWidget(m_healthTitle, 0, 0, 1, 2);
    health->addWidget(m_healthImage, 1, 0);
    health->addWidget(m_healthStatus, 1, 1);
    health->addWidget(m_healthMessage, 2, 0, 1, 2);
    health->addWidget(m_noReading, 3, 0, 1, 2);
    health->setColumnStretch(1, 1);
    box->addLayout(health);

    box->addWidget(label(QStringLiteral("text_Title_Comment2"), loc("TITLE_COMMENT")));
    m_comment = label(QStringLiteral("text_Comment2"));
    m_comment->setWordWrap(true);
    m_comment->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_comment->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(m_comment, 1);

    auto* buttons = new QHBoxLayout;
    auto button = [&](const char* name, const char* key) {
        auto* b = new QPushButton(loc(key), m_box);
        b->setObjectName(QString::fromLatin1(name) + m_suffix);
        buttons->addWidget(b);
        return b;
    };
    QPushButton* edit = button("button_Edit", "TITLE_EDIT");
    QPushButton* remove = button("button_Remove", "TITLE_DELETE");
    QPushButton* customize = button("button_Customize", "DIALOG_TITLE_CUSTOMIZE");
    box->addLayout(buttons);
    outer->addWidget(m_box);

    connect(edit, &QPushButton::clicked, this, [this] { m_controller.editLibraryClick(); });
    connect(remove, &QPushButton::clicked, this, [this] { m_controller.removeLibraryClick(); });
    connect(customize, &QPushButton::clicked, this, [this] { m_controller.customizeButtonClicked(); });
    connect(m_openButton, &QPushButton::clicked, this, [this] { openLibrary(); });
    connect(m_closeButton, &QPushButton::clicked, this, [this] { closeLibrary(); });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Selections made by renderSelection() come from the controller and must not be sent back
        // to it.
        if (m_rendering) return;
        QList<int> rows;
        // The controller counts rows in its own model, so the proxy's indexes are mapped to the
        // source first.
        for (const QModelIndex& i : m_table->selectionModel()->selectedRows()) rows << m_colors->mapToSource(i).row();
        m_controller.setSelectedRows(rows);
    });
    // The columns take the width of their texts once, when the first rows come (judged on the
    // first 200 rows, so that a large library costs no more).
    m_table->horizontalHeader()->setResizeContentsPrecision(200);
    connect(&controller.model(), &QAbstractItemModel::modelReset, this, [this] {
        // A reset that leaves the model empty does not use up the one sizing. Later resets keep
        // the widths, including those the user has set.
        if (m_sized || m_controller.model().rowCount() == 0) return;
        m_sized = true;
        m_table->resizeColumnsToContents();
    });
    connect(&controller, &LibraryController::panelChanged, this, [this] { renderPanel(); });
    connect(&controller, &LibraryController::columnsChanged, this, [this] { renderColumns(); });
    connect(&controller, &LibraryController::selectionChanged, this, [this](const QList<int>& rows) { renderSelection(rows); });
    // The signals report changes only, so the state the controller already has is drawn once here.
    renderColumns();
    renderSelection(controller.selectedRows());
    renderPanel();
}

void LibraryTabView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Reloads on every show event, not just the first, so the table is refreshed when the user
    // returns to the tab.
    m_controller.reload();
}

// isHidden() tells whether the box itself was hidden. isVisible() would also be false while the
// whole tab is not on screen.
bool LibraryTabView::sideBoxShown() const { return !m_box->isHidden(); }

// Gives the table the full width by hiding the box. The button that does this lies in the box and
// disappears with it, so the one in the heading is shown for the way back.
void LibraryTabView::openLibrary() {
    m_box->hide();
    m_closeButton->show();
}

void LibraryTabView::closeLibrary() {
    m_box->show();
    m_closeButton->hide();
}

void LibraryTabView::renderColumns() {
    const auto& columns = m_controller.columns();
    // A column's position in the controller's list is its column number in the table.
    for (std::size_t i = 0; i < columns.size(); ++i) m_table->setColumnHidden(static_cast<int>(i), columns[i].hidden);
}

// Takes row numbers of the controller's model and makes them the table's whole selection; an empty
// list clears it.
void LibraryTabView::renderSelection(const QList<int>& rows) {
    m_rendering = true;
    QItemSelection selection;
    for (int row : rows) {
        const QModelIndex index = m_colors->mapFromSource(m_controller.model().index(row, 0));
        // One cell per row is enough, as the Rows flag below extends the selection to full rows.
        selection.select(index, index);
    }
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // front() needs a non-empty list, hence the test.
    if (!rows.isEmpty()) m_table->scrollTo(m_colors->mapFromSource(m_controller.model().index(rows.front(), 0)));
    m_rendering = false;
}

void LibraryTabView::renderPanel() {
    const LibraryPanel& p = m_controller.panel();
    // An empty pixmap removes the picture of the entry shown before.
    m_image->setPixmap(p.imageShown && !p.imageName.isEmpty() ? imageNamed(p.imageName, 64) : QPixmap());
    m_series->setText(p.series);
    m_modelName->setText(p.modelName);
    m_lastUpdate->setText(p.lastUpdate);
    m_registeredDate->setText(p.registeredDate);
    if (m_raidMode) m_raidMode->setText(p.raidMode);
    m_comment->setText(p.comment);
    // Both branches fill the same five health labels. For a card, each label has a flag of its own
    // and its text arrives ready to show.
    if (m_controller.kind() == LibraryKind::Card) {
        const RewritingLifeView& r = p.cardHealth;
        m_healthTitle->setVisible(r.titleShown);
        m_healthImage->setVisible(r.imageShown);
        m_healthImage->setPixmap(r.image.isEmpty() ? QPixmap() : imageNamed(r.image, 24));
        m_healthStatus->setVisible(r.statusShown);
        m_healthStatus->setText(r.status);
        m_healthMessage->setVisible(r.messageShown);
        m_healthMessage->setText(r.message);
        m_noReading->setVisible(r.noRewritingShown);
        m_noReading->setText(r.noRewritingMessage);
    } else {
        const StorageHealthGroup& h = p.storageHealth;
        // For storage, one flag governs the group and showReading picks between two views: with
        // visible true and showReading false, only the title and the no-reading text appear.
        m_healthTitle->setVisible(h.visible);
        m_healthImage->setVisible(h.visible && h.showReading);
        m_healthImage->setPixmap(h.imageName.isEmpty() ? QPixmap() : imageNamed(h.imageName, 24));
        m_healthStatus->setVisible(h.visible && h.showReading);
        m_healthStatus->setText(h.statusText);
        m_healthMessage->setVisible(h.visible && h.showReading);
        // Storage health arrives as text keys and is translated here; an empty key clears the
        // label without a lookup.
        m_healthMessage->setText(h.messageKey.isEmpty() ? QString() : Strings::localized(h.messageKey));
        m_noReading->setVisible(h.visible && !h.showReading);
        m_noReading->setText(h.noReadingKey.isEmpty() ? QString() : Strings::localized(h.noReadingKey));
    }
}

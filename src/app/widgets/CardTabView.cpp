/*
 * Builds the tab's widgets once and from then on keeps them in step with the controller. User
 * actions go to the controller, which changes its state and emits stateChanged; render then copies
 * the whole state back into the widgets. Some widgets signal programmatic changes just as they
 * signal the user's, so m_rendering is set during a redraw and the handlers exposed to this drop
 * what arrives. The segment bar and the page stack share one index, 0 for backup and 1 for format.
 */
#include "app/widgets/CardTabView.h"

#include "app/widgets/ProgramImages.h"

#include "app/core/CardTabController.h"

#include "model/base/Strings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// The picture name at size (square), or none.
QPixmap imageNamed(const QString& name, int size) {
    // A null pixmap is returned before scaling, since there is nothing to scale. The size is a
    // bounding square: with the aspect ratio kept, a 128x64 picture at size 64 becomes 64x32.
    const QPixmap pixmap = programImage(name);
    return pixmap.isNull() ? pixmap : pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Refills the combo only when its texts differ from items, so a redraw with an unchanged list
// leaves the entries and their item data alone. The selection is set either way; -1 shows no
// entry.
void setCombo(QComboBox* combo, const QStringList& items, int selected) {
    QStringList current;
    for (int i = 0; i < combo->count(); ++i) current << combo->itemText(i);
    if (current != items) {
        combo->clear();
        combo->addItems(items);
    }
    combo->setCurrentIndex(selected);
}

} // namespace

// Labels made without text stay blank until render fills them. The object name is the handle by
// which they are found from outside.
QLabel* CardTabView::label(const char* name, const QString& text) {
    auto* l = new QLabel(text, this);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

QLabel* CardTabView::titleLabel(const char* name, const char* key) { return label(name, loc(key)); }

// The controller is held by reference and must outlive the view. The order matters at the end:
// render touches nearly every member widget, so it can be connected and called only once all of
// them exist.
CardTabView::CardTabView(CardTabController& controller, QWidget* parent) : QWidget(parent), m_controller(controller) {
    setObjectName(QStringLiteral("KivTab"));
    auto* outer = new QVBoxLayout(this);

    // Selection
    auto* selection = new QHBoxLayout;
    selection->addWidget(titleLabel("text_Title_Drive", "TITLE_DRIVE"));
    m_drive = new QComboBox(this);
    m_drive->setObjectName(QStringLiteral("combo_Drive"));
    m_drive->setMinimumWidth(240);
    selection->addWidget(m_drive, 1);
    m_reading = label("text_Reading");
    selection->addWidget(m_reading);
    outer->addLayout(selection);
    // activated comes from the user's choice and not from setCurrentIndex. It also comes when the
    // same entry is chosen again, so the controller can receive the index it already has.
    connect(m_drive, &QComboBox::activated, this, [this](int index) {
        if (!m_rendering) m_controller.selectDrive(index);
    });

    // Details
    auto* details = new QHBoxLayout;
    m_deviceImage = label("image_Device1");
    // The fixed size keeps the space taken when render clears the picture, so the details don't
    // shift.
    m_deviceImage->setFixedSize(64, 64);
    details->addWidget(m_deviceImage, 0, Qt::AlignTop);
    auto* grid = new QGridLayout;
    int row = 0;
    // Adds one title and value line and moves row on through the captured reference. The seven
    // calls below fill rows 0 to 6, which leaves row 7 for the recording mode.
    auto pair = [&](const char* titleName, const char* key, const char* valueName) {
        grid->addWidget(titleLabel(titleName, key), row, 0);
        QLabel* value = label(valueName);
        // The values are for display only and can't be selected with the mouse or keyboard.
        value->setTextInteractionFlags(Qt::NoTextInteraction);
        grid->addWidget(value, row++, 1);
        return value;
    };
    m_series = pair("text_Title_Series1", "TITLE_SERIES", "text_Series1");
    m_model = pair("text_Title_ModelName1", "TITLE_MODEL", "text_ModelName1");
    m_capacity = pair("text_Title_Capacity1", "TITLE_CAPACITY", "text_Capacity1");
    m_lastMediaInfo = pair("text_Title_LastMediaInfo1", "TITLE_LASTDATE", "text_LastMediaInfo1");
    m_registered = pair("text_Title_RegisteredDate1", "TITLE_REGISTERED_DATE", "text_RegisteredDate1");
    m_fileSystem = pair("text_Title_Filesystem", "TITLE_FILESYSTEM", "text_Filesystem");
    m_recTime = pair("text_Title_RecTime", "TITLE_REMAINING_TIME", "text_RecTime");
    m_recModeTitle = titleLabel("text_Title_RecMode", "TITLE_RECMODE");
    grid->addWidget(m_recModeTitle, row, 0);
    m_recMode = new QComboBox(this);
    // Its object name ends in RecTime, not RecMode; a lookup must use this spelling.
    m_recMode->setObjectName(QStringLiteral("combo_RecTime"));
    grid->addWidget(m_recMode, row++, 1);
    connect(m_recMode, &QComboBox::activated, this, [this](int index) {
        if (!m_rendering) m_controller.recModeSelectionChanged(index);
    });
    details->addLayout(grid, 1);

    auto* side = new QVBoxLayout;
    auto* rewriting = new QGridLayout;
    m_rewritingTitle = titleLabel("text_Title_Rewriting1", "TITLE_REWRITINGLIFE");
    m_rewritingImage = label("image_Rewriting1");
    m_rewritingImage->setFixedSize(24, 24);
    m_rewritingStatus = label("text_RewritingStatus1");
    m_rewritingMessage = label("text_RewritingMessage1_1");
    m_rewritingMessage->setWordWrap(true);
    m_noRewriting = label("text_NoRewritingMessage1");
    m_noRewriting->setWordWrap(true);
    // The title and both messages span two columns, so the picture and status can sit side by side
    // in row 1. Render shows or hides each part separately.
    rewriting->addWidget(m_rewritingTitle, 0, 0, 1, 2);
    rewriting->addWidget(m_rewritingImage, 1, 0);
    rewriting->addWidget(m_rewritingStatus, 1, 1);
    rewriting->addWidget(m_rewritingMessage, 2, 0, 1, 2);
    rewriting->addWidget(m_noRewriting, 3, 0, 1, 2);
    side->addLayout(rewriting);
    auto* commentBox = new QGroupBox(loc("TITLE_COMMENT"), this);
    commentBox->setObjectName(QStringLiteral("text_Title_Comment1"));
    auto* commentLayout = new QVBoxLayout(commentBox);
    m_comment = label("text_Comment1");
    m_comment->setWordWrap(true);
    commentLayout->addWidget(m_comment);
    side->addWidget(commentBox);
    m_edit = new QPushButton(loc("TITLE_EDIT"), this);
    m_edit->setObjectName(QStringLiteral("button_Edit"));
    side->addWidget(m_edit, 0, Qt::AlignRight);
    connect(m_edit, &QPushButton::clicked, this, [this] { m_controller.editButtonClicked(); });
    details->addLayout(side, 1);
    outer->addLayout(details);

    // Function views
    m_segments = new QTabBar(this);
    m_segments->setObjectName(QStringLiteral("mSegmentedControl"));
    // The tab order must match the order in which the pages are added to m_function below, because
    // render gives both the same index.
    m_segments->addTab(loc("TITLE_BACKUP"));
    m_segments->addTab(loc("TITLE_FORMAT"));
    outer->addWidget(m_segments, 0, Qt::AlignHCenter);
    // currentChanged also fires on setCurrentIndex, so the guard is needed here. Connecting after
    // the tabs are added keeps the signal of the first addTab from reaching the controller. The
    // page itself isn't switched here; it follows when render reads functionSegment.
    connect(m_segments, &QTabBar::currentChanged, this, [this](int index) {
        if (!m_rendering) m_controller.functionChanged(index);
    });
    m_function = new QStackedWidget(this);
    m_function->setObjectName(QStringLiteral("mFunctionView"));
    outer->addWidget(m_function, 1);

    // The controls of this view are children of the page, so the stack shows and hides them
    // together.
    auto* backup = new QWidget(m_function);
    backup->setObjectName(QStringLiteral("mBackupView"));
    auto* bl = new QGridLayout(backup);
    m_mediaName = new QLabel(backup);
    m_mediaName->setObjectName(QStringLiteral("text_MediaName"));
    bl->addWidget(m_mediaName, 0, 0, 1, 3);
    auto* creationTitle = new QLabel(loc("TITLE_CREATIONDATE"), backup);
    creationTitle->setObjectName(QStringLiteral("text_Title_CreationDate"));
    m_creationDate = new QLabel(backup);
    m_creationDate->setObjectName(QStringLiteral("text_CreationDate"));
    auto* sizeTitle = new QLabel(loc("TITLE_TOTALSIZE"), backup);
    sizeTitle->setObjectName(QStringLiteral("text_Title_TotalSize"));
    m_totalSize = new QLabel(backup);
    m_totalSize->setObjectName(QStringLiteral("text_TotalSize"));
    bl->addWidget(creationTitle, 1, 0);
    bl->addWidget(m_creationDate, 1, 1, 1, 2);
    bl->addWidget(sizeTitle, 2, 0);
    bl->addWidget(m_totalSize, 2, 1, 1, 2);
    auto* back = new QLabel(loc("TITLE_BACKUP_NEXT"), backup);
    back->setObjectName(QStringLiteral("text_Back"));
    bl->addWidget(back, 3, 0, 1, 3);
    // The controller counts the locations from 0, while labels and object names count from 1. For
    // i = 0 the row holds check_DirectoryUse1, text_Reference1 and button_Reference1 in grid row
    // 4; for i = 2 the names end in 3 and the row is 6.
    for (int i = 0; i < 3; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        // Labelled as the confirmation and the messages name the locations.
        m_uses[idx] = new QCheckBox(loc("TITLE_BACKUP_LOCATION").replace(QStringLiteral("%@"), QString::number(i + 1)), backup);
        m_uses[idx]->setObjectName(QStringLiteral("check_DirectoryUse%1").arg(i + 1));
        m_references[idx] = new QLineEdit(backup);
        m_references[idx]->setObjectName(QStringLiteral("text_Reference%1").arg(i + 1));
        m_browse[idx] = new QPushButton(loc("TITLE_BROWSE"), backup);
        m_browse[idx]->setObjectName(QStringLiteral("button_Reference%1").arg(i + 1));
        bl->addWidget(m_uses[idx], 4 + i, 0);
        bl->addWidget(m_references[idx], 4 + i, 1);
        bl->addWidget(m_browse[idx], 4 + i, 2);
        // toggled also fires when render calls setChecked, so without the guard a redraw would be
        // sent back as a user's choice.
        connect(m_uses[idx], &QCheckBox::toggled, this, [this, i](bool on) {
            if (!m_rendering) m_controller.setDirectoryUse(i, on);
        });
        // textEdited comes from typing only and not from setText, so this needs no guard.
        connect(m_references[idx], &QLineEdit::textEdited, this,
                [this, i](const QString& text) { m_controller.setReference(i, text); });
        // The field isn't written here; a new path shows when render copies it from the state.
        connect(m_browse[idx], &QPushButton::clicked, this, [this, i] { m_controller.button_Reference_Click(i); });
    }
    m_comparison = new QCheckBox(loc("MESSAGE_BACKUP_CHECK"), backup);
    m_comparison->setObjectName(QStringLiteral("check_Comparison"));
    // Row 7 is the first one below the three location rows 4 to 6.
    bl->addWidget(m_comparison, 7, 0, 1, 2);
    connect(m_comparison, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_rendering) m_controller.setComparison(on);
    });
    m_backUp = new QPushButton(loc("TITLE_START"), backup);
    m_backUp->setObjectName(QStringLiteral("button_BackUp"));
    bl->addWidget(m_backUp, 7, 2);
    connect(m_backUp, &QPushButton::clicked, this, [this] { m_controller.button_BackUp_Click(); });
    // The empty row 8 takes the spare height, which keeps the rows above packed at the top.
    bl->setRowStretch(8, 1);
    // Becomes page 0, matching the backup tab.
    m_function->addWidget(backup);

    auto* format = new QWidget(m_function);
    format->setObjectName(QStringLiteral("mFormatView"));
    auto* fl = new QGridLayout(format);
    auto* fsTitle = new QLabel(loc("TITLE_FILESYSTEM"), format);
    fsTitle->setObjectName(QStringLiteral("text_Title_FileSystem"));
    m_formatFileSystem = new QComboBox(format);
    m_formatFileSystem->setObjectName(QStringLiteral("combo_FileSystem"));
    fl->addWidget(fsTitle, 0, 0);
    fl->addWidget(m_formatFileSystem, 0, 1);
    // As with the drive list, only the user's choice raises this signal.
    connect(m_formatFileSystem, &QComboBox::activated, this, [this](int index) {
        if (!m_rendering) m_controller.setFileSystemSelection(index);
    });
    auto* group = new QGroupBox(format);
    group->setObjectName(QStringLiteral("group_Format"));
    auto* gl = new QGridLayout(group);
    auto* full = new QRadioButton(loc("TITLE_FULL_FORMAT"), group);
    full->setObjectName(QStringLiteral("button_Fullformat"));
    auto* quick = new QRadioButton(loc("TITLE_QUICK_FORMAT"), group);
    quick->setObjectName(QStringLiteral("button_Quickformat"));
    auto* fullText = new QLabel(loc("MESSAGE_FULL_FORMAT"), group);
    fullText->setObjectName(QStringLiteral("text_Full"));
    auto* quickText = new QLabel(loc("MESSAGE_QUICK_FORMAT"), group);
    quickText->setObjectName(QStringLiteral("text_Quick"));
    gl->addWidget(full, 0, 0);
    gl->addWidget(fullText, 0, 1);
    gl->addWidget(quick, 1, 0);
    gl->addWidget(quickText, 1, 1);
    m_formatGroup = new QButtonGroup(group);
    // The ids are the values of formatRow in the state: 0 for full, 1 for quick. Changing them
    // would alter what setFormatRow receives and what render checks.
    m_formatGroup->addButton(full, 0);
    m_formatGroup->addButton(quick, 1);
    // A switch raises this twice, once for each button. Going from full to quick reports id 0 off
    // and id 1 on, and only the second is forwarded.
    connect(m_formatGroup, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (on && !m_rendering) m_controller.setFormatRow(id);
    });
    fl->addWidget(group, 1, 0, 1, 2);
    m_format = new QPushButton(loc("TITLE_START"), format);
    m_format->setObjectName(QStringLiteral("button_Format"));
    fl->addWidget(m_format, 2, 1, Qt::AlignRight);
    connect(m_format, &QPushButton::clicked, this, [this] { m_controller.button_Format_Click(); });
    fl->setRowStretch(3, 1);
    // Becomes page 1, matching the format tab.
    m_function->addWidget(format);

    connect(&m_controller, &CardTabController::stateChanged, this, &CardTabView::render);
    // The first draw is made directly, so the view shows the current state without waiting for a
    // signal.
    render();
}

// Redraws everything from the state, whichever part of it changed. It must not return between
// setting and clearing m_rendering, or the guarded handlers would ignore the user from then on.
void CardTabView::render() {
    m_rendering = true;
    const CardTabState& s = m_controller.state();

    QStringList titles;
    for (const auto& d : s.drives) titles << d.title;
    setCombo(m_drive, titles, s.selectedDrive);
    // Runs after setCombo, which drops the item data when it refills the list. The tags are
    // written on each redraw because setCombo compares titles only: with equal titles but new
    // tags, the old tags would otherwise stay.
    for (int i = 0; i < m_drive->count() && i < s.drives.size(); ++i) m_drive->setItemData(i, s.drives[i].tag);
    m_reading->setText(s.reading ? QStringLiteral("…") : QString());

    // An empty pixmap clears the picture of the previous card.
    m_deviceImage->setPixmap(s.deviceImageShown ? imageNamed(QStringLiteral("icon_Kiv"), 64) : QPixmap());
    m_series->setText(s.series);
    m_model->setText(s.modelName);
    m_capacity->setText(s.capacity);
    m_lastMediaInfo->setText(s.lastMediaInfo);
    m_registered->setText(s.registeredDate);
    m_fileSystem->setText(s.fileSystem);
    m_comment->setText(s.comment);
    m_recTime->setText(s.recTime);
    // The title and list are hidden together; the list is still filled below while hidden.
    m_recModeTitle->setVisible(s.recModeShown);
    m_recMode->setVisible(s.recModeShown);
    setCombo(m_recMode, s.recModes, s.selectedRecMode);

    const RewritingLifeView& r = s.rewriting;
    m_rewritingTitle->setVisible(r.titleShown);
    m_rewritingImage->setVisible(r.imageShown);
    // An empty name clears the picture without a lookup.
    m_rewritingImage->setPixmap(r.image.isEmpty() ? QPixmap() : imageNamed(r.image, 24));
    m_rewritingStatus->setVisible(r.statusShown);
    m_rewritingStatus->setText(r.status);
    m_rewritingMessage->setVisible(r.messageShown);
    m_rewritingMessage->setText(r.message);
    m_noRewriting->setVisible(r.noRewritingShown);
    m_noRewriting->setText(r.noRewritingMessage);

    // Moving the tab bar raises currentChanged, which m_rendering stops. The stack gets the same
    // index, so tab and page can't drift apart.
    m_segments->setCurrentIndex(s.functionSegment);
    m_function->setCurrentIndex(s.functionSegment);
    m_mediaName->setText(s.mediaName);
    m_creationDate->setText(s.creationDate);
    m_totalSize->setText(s.totalSize);
    for (std::size_t i = 0; i < 3; ++i) {
        // Written only when different, because setText moves the cursor to the end. A redraw that
        // follows a keystroke would otherwise throw the user out of the middle of a path.
        if (m_references[i]->text() != s.references[i]) m_references[i]->setText(s.references[i]);
        m_uses[i]->setChecked(s.directoryUse[i]);
    }
    m_comparison->setChecked(s.comparison);
    setCombo(m_formatFileSystem, s.fileSystems, s.selectedFileSystem);
    // A row without a button changes nothing and the present choice stays. Otherwise the exclusive
    // group unchecks the other button by itself.
    if (QAbstractButton* b = m_formatGroup->button(s.formatRow)) b->setChecked(true);

    // The controls bound to "deviceSelected" (and idle while the card is read).
    const bool ready = m_controller.isDeviceSelected() && !s.reading;
    for (QWidget* w : {static_cast<QWidget*>(m_edit), static_cast<QWidget*>(m_backUp), static_cast<QWidget*>(m_format)})
        w->setEnabled(ready);
    // Only the buttons are locked; the location check boxes and path fields can still be edited
    // without a card.
    for (auto* b : m_browse) b->setEnabled(ready);
    // Depends on reading alone: tied to a selected device as well, the list would be locked just
    // when the user has to pick one.
    m_drive->setEnabled(!s.reading);
    m_rendering = false;
}

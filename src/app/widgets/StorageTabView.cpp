/*
 * Builds the storage page's controls once and from then on copies the controller's state into
 * them. The constructor draws the first picture, and each later one comes through the controller's
 * onChanged callback, which runs render() over the whole page. User actions travel the other way,
 * through the connections made at the end of build(), and the new state shows up only when the
 * controller calls back. The two directions don't feed each other: activated, idClicked and
 * textEdited fire for user input and not for values set by code, so a redraw is not reported as a
 * choice.
 */
#include "app/widgets/StorageTabView.h"

#include "app/widgets/ProgramImages.h"

#include "app/core/StorageTabController.h"

#include "model/base/Strings.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Hands back the same pointer with its own type, so a widget can be created, named and assigned to
// its member in one expression.
template <typename W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The label has no parent yet; it gets one when its layout is attached to a widget. Text selection
// is off here, and row() turns it on again for the detail values.
QLabel* label(const char* name, const QString& text = {}) {
    auto* l = named(new QLabel(text), name);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

// Shows image name (type "png") on target, or nothing; the name stays readable as a property.
void showImage(QLabel* target, const QString& name) {
    // The property is set even when no picture is found, so it tells what was asked for and not
    // what is shown.
    target->setProperty("imageName", name);
    const QPixmap pixmap = name.isEmpty() ? QPixmap() : programImage(name);
    // A null pixmap is passed on unscaled, which clears the label, since Qt warns when a null
    // pixmap is scaled. Others are fitted into the label's current size, so the label needs its
    // fixed size before the first render(). In the 96 by 96 label a 200 by 100 image becomes 96 by
    // 48.
    target->setPixmap(pixmap.isNull() ? pixmap
                                      : pixmap.scaled(target->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Replaces the whole list and restores the selection with the combo's signals blocked, so that the
// passing states (empty, first item selected by itself) are not announced. An index past the end
// selects nothing: with two titles, 1 picks the second, while 2 becomes -1. The same happens to 0
// when the list is empty.
void fill(QComboBox* combo, const QStringList& titles, int selected) {
    const QSignalBlocker block(combo);
    combo->clear();
    combo->addItems(titles);
    combo->setCurrentIndex(selected < combo->count() ? selected : -1);
}

}  // namespace

StorageTabView::StorageTabView(StorageTabController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    // The constructor's order matters: render() dereferences the controls that build() creates, so
    // neither the callback nor the first draw may come before it.
    setObjectName(QStringLiteral("Storage"));
    build();
    m_controller.onChanged = [this] { render(); };
    render();
}

// The callback captures this, and the controller outlives the view. Without the reset its next
// change would call into a destroyed widget.
StorageTabView::~StorageTabView() { m_controller.onChanged = nullptr; }

// Runs once, from the constructor. Most widgets are created without a parent; Qt gives them one
// when their layout joins the page, and from then on the parent deletes them, so the members are
// plain non-owning pointers.
void StorageTabView::build() {
    auto* page = new QVBoxLayout(this);

    // The drive pop-up and its buttons.
    auto* top = new QHBoxLayout;
    top->addWidget(label("text_Title_Drive_Storage", loc("TITLE_DISK")));
    m_drive = named(new QComboBox, "combo_Drive_Storage");
    m_drive->setMinimumWidth(240);
    top->addWidget(m_drive, 1);
    m_edit = named(new QPushButton(loc("TITLE_EDIT")), "button_Edit_Storage");
    top->addWidget(m_edit);
    page->addLayout(top);
    m_reading = named(new QProgressBar, "progress_Reading_Storage");
    m_reading->setRange(0, 0);  // busy: the drive is being read
    m_reading->setTextVisible(false);
    m_reading->setMaximumHeight(8);
    page->addWidget(m_reading);

    // The details.
    auto* details = new QHBoxLayout;
    m_image = label("image_Device1_Storage");
    m_image->setFixedSize(96, 96);
    details->addWidget(m_image, 0, Qt::AlignTop);
    auto* form = new QFormLayout;
    // Adds one title and value line to the form and returns the value label, which render() fills
    // later. The title is fixed here and is not touched again. The value can be selected with the
    // mouse so that it can be copied.
    const auto row = [&](const char* titleName, const char* key, const char* valueName) {
        QLabel* value = label(valueName);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label(titleName, Strings::localized(QString::fromLatin1(key))), value);
        return value;
    };
    m_series = row("text_Title_Series1_Storage", "TITLE_SERIES", "text_Series1_Storage");
    m_model = row("text_Title_ModelName1_Storage", "TITLE_MODEL", "text_ModelName1_Storage");
    m_capacity = row("text_Title_Capacity1_Storage", "TITLE_CAPACITY", "text_Capacity1_Storage");
    m_fileSystem = row("text_Title_Filesystem_Storage", "TITLE_FILESYSTEM", "text_Filesystem_Storage");
    m_raidMode = row("text_Title_RAIDMode_Storage", "ST1-45", "text_RAIDMode_Storage");
    m_lastUpdate = row("text_Title_LastMediaInfo1_Storage", "TITLE_LASTDATE", "text_LastMediaInfo1_Storage");
    m_registered = row("text_Title_RegisteredDate1_Storage", "TITLE_REGISTERED_DATE", "text_RegisteredDate1_Storage");
    details->addLayout(form, 1);
    page->addLayout(details);

    auto* commentBox = named(new QGroupBox(loc("TITLE_COMMENT")), "text_Title_Comment1_Storage");
    auto* commentLayout = new QVBoxLayout(commentBox);
    m_comment = label("text_Comment1_Storage");
    m_comment->setWordWrap(true);
    commentLayout->addWidget(m_comment);
    page->addWidget(commentBox);

    // The health group and the counter warnings.
    auto* health = new QGridLayout;
    // The title and the no-reading text span all three columns, while image, status and message
    // share the row between them. render() shows either that row or the no-reading text, never
    // both, so the hidden one leaves no gap.
    m_healthTitle = label("text_Title_Rewriting1_Storage", loc("TITLE_REWRITINGLIFE_DISK"));
    m_healthImage = label("image_Rewriting1_Storage");
    m_healthImage->setFixedSize(36, 36);
    m_healthStatus = label("text_RewritingStatus1_Storage");
    m_healthMessage = label("text_RewritingMessage1_1_Storage");
    m_healthMessage->setWordWrap(true);
    m_healthNoReading = label("text_NoRewritingMessage1_Storage");
    m_healthNoReading->setWordWrap(true);
    health->addWidget(m_healthTitle, 0, 0, 1, 3);
    health->addWidget(m_healthImage, 1, 0);
    health->addWidget(m_healthStatus, 1, 1);
    health->addWidget(m_healthMessage, 1, 2);
    health->addWidget(m_healthNoReading, 2, 0, 1, 3);
    health->setColumnStretch(2, 1);
    page->addLayout(health);
    m_smart = label("text_SMART_Message1_Storage");
    m_smart->setWordWrap(true);
    page->addWidget(m_smart);

    // The function switch (one segment) and the format pane.
    auto* segment = named(new QPushButton(loc("TITLE_FORMAT")), "mSegmentedControl_Strorage");
    segment->setCheckable(true);
    segment->setChecked(true);
    page->addWidget(segment, 0, Qt::AlignHCenter);
    auto* function = named(new QWidget, "mFunctionStorageView");
    auto* functionLayout = new QVBoxLayout(function);
    functionLayout->setContentsMargins(0, 0, 0, 0);
    m_formatPane = named(new QGroupBox, "mFormatStorageView");
    functionLayout->addWidget(m_formatPane);
    auto* pane = new QFormLayout(m_formatPane);
    m_target = named(new QComboBox, "combo_DriveAndDrive_Storage");
    pane->addRow(label("text_Title_DriveAndDrive_Storage", loc("TITLE_DISK_DRIVE")), m_target);
    m_fileSystems = named(new QComboBox, "combo_FileSystem_Storage");
    pane->addRow(label("text_Title_FileSystem_Storage", loc("TITLE_FILESYSTEM")), m_fileSystems);
    auto* modes = named(new QWidget, "group_Format_Storage");
    auto* modesLayout = new QGridLayout(modes);
    modesLayout->setContentsMargins(0, 0, 0, 0);
    m_full = named(new QRadioButton(loc("TITLE_FULL_FORMAT")), "button_Fullformat_Storage");
    m_quick = named(new QRadioButton(loc("TITLE_QUICK_FORMAT")), "button_Quickformat_Storage");
    m_mode = new QButtonGroup(modes);
    // The ids are a contract with the idClicked handler below, which passes id == 1 as "quick".
    // Changing an id here without changing the handler would swap or lose the mode.
    m_mode->addButton(m_full, 0);
    m_mode->addButton(m_quick, 1);
    QLabel* fullText = label("text_Full_Storage", loc("MESSAGE_FULL_FORMAT"));
    QLabel* quickText = label("text_Quick_Storage", loc("MESSAGE_QUICK_FORMAT"));
    fullText->setWordWrap(true);
    quickText->setWordWrap(true);
    modesLayout->addWidget(m_full, 0, 0);
    modesLayout->addWidget(fullText, 0, 1);
    modesLayout->addWidget(m_quick, 1, 0);
    modesLayout->addWidget(quickText, 1, 1);
    modesLayout->setColumnStretch(1, 1);
    pane->addRow(modes);
    m_label = named(new QLineEdit, "text_VolumeLabel");
    pane->addRow(label("text_Title_VolumeLabel", loc("TITLE_VOLUME_LABEL")), m_label);
    m_format = named(new QPushButton(loc("TITLE_START")), "button_Format_Storage");
    pane->addRow(m_format);
    page->addWidget(function);
    page->addStretch(1);

    // The index is the row in the list that fill() loaded last, so it has meaning only against the
    // order of the titles in the controller's state. The same holds for the two combos below.
    connect(m_drive, &QComboBox::activated, this, [this](int i) { m_controller.deviceSelectionChanged_Storage(i); });
    connect(m_target, &QComboBox::activated, this, [this](int i) { m_controller.formatDeviceSelectionChanged_Storage(i); });
    connect(m_fileSystems, &QComboBox::activated, this, [this](int i) { m_controller.fileSystemSelectionChanged_Storage(i); });
    connect(m_mode, &QButtonGroup::idClicked, this, [this](int id) { m_controller.formatModeChanged_Storage(id == 1); });
    // The label reports twice: textEdited for each change the user types, and editingFinished once
    // Return is pressed or the field loses focus.
    connect(m_label, &QLineEdit::textEdited, this, [this](const QString& t) { m_controller.volumeLabelEdited(t); });
    connect(m_label, &QLineEdit::editingFinished, this, [this] { m_controller.textVolumeLabelDidEndEditing(); });
    connect(m_format, &QPushButton::clicked, this, [this] { m_controller.button_Format_Click_Storage(); });
    connect(m_edit, &QPushButton::clicked, this, [this] { m_controller.editButtonClicked_Storage(); });
}

// Redraws everything from the state, without tracking what changed, so it can be called at any
// time after build() and gives the same result when repeated.
void StorageTabView::render() {
    const StorageTabState& s = m_controller.state();
    fill(m_drive, s.driveTitles, s.selectedDrive);
    m_reading->setVisible(s.reading);

    showImage(m_image, s.imageName);
    m_series->setText(s.series);
    m_model->setText(s.modelName);
    m_capacity->setText(s.capacity);
    m_lastUpdate->setText(s.lastUpdate);
    m_registered->setText(s.registeredDate);
    m_fileSystem->setText(s.fileSystem);
    m_raidMode->setText(s.raidMode);
    m_comment->setText(s.comment);

    const StorageHealthGroup& h = s.health;
    // The group has three appearances. Not visible: all of it is hidden. Visible with showReading:
    // title, image, status and message. Visible without it: title and the no-reading text. The
    // texts are set in each case, hidden or not, so no old drive's text is left behind.
    m_healthTitle->setVisible(h.visible);
    for (QWidget* w : {static_cast<QWidget*>(m_healthImage), static_cast<QWidget*>(m_healthStatus),
                       static_cast<QWidget*>(m_healthMessage)})
        w->setVisible(h.visible && h.showReading);
    showImage(m_healthImage, h.imageName);
    m_healthStatus->setText(h.statusText);
    // An empty key means no message and is not looked up.
    m_healthMessage->setText(h.messageKey.isEmpty() ? QString() : Strings::localized(h.messageKey));
    m_healthNoReading->setVisible(h.visible && !h.showReading);
    m_healthNoReading->setText(h.noReadingKey.isEmpty() ? QString() : Strings::localized(h.noReadingKey));

    // Each key becomes one paragraph, with a blank line between two of them. Without keys the
    // label is hidden, so it takes no room on the page.
    QStringList warnings;
    for (const QString& key : s.smartWarningKeys) warnings.append(Strings::localized(key));
    m_smart->setText(warnings.join(QStringLiteral("\n\n")));
    m_smart->setVisible(!warnings.isEmpty());

    fill(m_target, s.targetTitles, s.selectedTarget);
    fill(m_fileSystems, s.fileSystemTitles, s.selectedFileSystem);
    {
        // Checking one button makes the exclusive group uncheck the other; the group's signals are
        // held back meanwhile.
        const QSignalBlocker block(m_mode);
        (s.quick ? m_quick : m_full)->setChecked(true);
    }
    // While the user types, the state usually comes back with the text already in the field.
    // Setting it again would move the cursor to the end, so an insertion in the middle of a word
    // would jump after one letter. Only a differing text is written.
    if (m_label->text() != s.volumeLabel) m_label->setText(s.volumeLabel);

    // The drive combo needs only the reading to be over, not a selected device; otherwise nobody
    // could pick a drive when none is selected.
    const bool usable = s.deviceSelected && !s.reading;
    m_drive->setEnabled(!s.reading);
    // Disabling the pane also disables the controls inside it, from the target combo to the start
    // button, so they need no handling of their own. The casts give the list a single element
    // type.
    for (QWidget* w : {static_cast<QWidget*>(m_edit), static_cast<QWidget*>(m_formatPane)}) w->setEnabled(usable);
}

/*
 * Lets the user name the three free columns and choose show or hide for each column, with the
 * decisions left to the controller. The widgets are built once from the controller's rows, and
 * each edit or click is passed on and followed by a render, which puts back the choices and
 * enabled states that the controller now holds. Title texts are written just once, at the end of
 * construction. The dialog ends with the result code that the controller returns.
 */
#include "app/widgets/CustomizeWindow.h"

#include "app/core/CustomizeController.h"

#include "model/base/Strings.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

QString loc(const QString& key) { return Strings::localized(key); }

// "mMatrixMediaName" and so on, after the row's label key.
QString matrixName(const QString& labelKey) {
    // Built on the first call and then reused. Different label keys may share a name: the media
    // and disk name rows are both mMatrixMediaName, and the two rewriting life keys are likewise
    // one.
    static const QHash<QString, QString> names{
        {"TITLE_MEDIA_NAME", "mMatrixMediaName"},       {"TITLE_DISK_NAME", "mMatrixMediaName"},
        {"TITLE_MODEL", "mMatrixModelName"},            {"TITLE_SERIES", "mMatrixSeries"},
        {"ST1-45", "mMatrixRAIDMode"},                  {"TITLE_REWRITINGLIFE", "mMatrixReWritingLife"},
        {"TITLE_REWRITINGLIFE_DISK", "mMatrixReWritingLife"}, {"TITLE_LASTDATE", "mMatrixLastUpdate"},
        {"TITLE_LATEST_BACKUP_DATE", "mMatrixLatestBackupDate"}, {"TITLE_BACKUP_DIR1", "mMatrixBackupDir1"},
        {"TITLE_BACKUP_DIR2", "mMatrixBackupDir2"},     {"TITLE_BACKUP_DIR3", "mMatrixBackupDir3"},
        {"TITLE_FREE_COLUMN1", "mMatrixFreeColumn1"},   {"TITLE_FREE_COLUMN2", "mMatrixFreeColumn2"},
        {"TITLE_FREE_COLUMN3", "mMatrixFreeColumn3"},   {"TITLE_COMMENT", "mMatrixComment"},
    };
    // An unlisted key gives an empty name, so a new row needs an entry here for its group to be
    // found by name.
    return names.value(labelKey);
}

} // namespace

// The controller is kept by reference and must outlive the window.
CustomizeWindow::CustomizeWindow(CustomizeController& controller, QWidget* parent)
    : QDialog(parent), m_controller(controller) {
    setObjectName(controller.dialogName());
    setWindowTitle(loc(QStringLiteral("DIALOG_TITLE_CUSTOMIZE")));
    setModal(true);
    auto* outer = new QVBoxLayout(this);

    auto* titlesBox = new QGroupBox(loc(QStringLiteral("TITLE_ROW_NAME")), this);
    titlesBox->setObjectName(QStringLiteral("mBoxFreeColumnTitle"));
    auto* titles = new QGridLayout(titlesBox);
    for (int i = 0; i < 3; ++i) {
        auto* l = new QLabel(loc(QStringLiteral("TITLE_FREE_COLUMN%1").arg(i + 1)), titlesBox);
        l->setObjectName(QStringLiteral("mLabelSFreeColumn%1").arg(i + 1));
        auto* field = new QLineEdit(titlesBox);
        field->setObjectName(QStringLiteral("mFreeColumn%1").arg(i + 1));
        field->setPlaceholderText(loc(QStringLiteral("TITLE_MAX_16_CHARACTERS")));
        titles->addWidget(l, i, 0);
        titles->addWidget(field, i, 1);
        // Comes from typing only, so the setText calls at the end of the constructor don't reach
        // setTitle. The render updates the show and hide choices but leaves the text fields as
        // typed.
        connect(field, &QLineEdit::textEdited, this, [this, i](const QString& text) {
            m_controller.setTitle(i, text);
            render();
        });
        m_titles.push_back(field);
    }
    outer->addWidget(titlesBox);

    auto* showBox = new QGroupBox(loc(QStringLiteral("TITLE_SHOW_HIDE")), this);
    showBox->setObjectName(QStringLiteral("mBoxColumnDisplaySetting"));
    auto* grid = new QGridLayout(showBox);
    auto* showHeading = new QLabel(loc(QStringLiteral("TITLE_SHOW")), showBox);
    showHeading->setObjectName(QStringLiteral("mLabelShowColumn"));
    auto* hideHeading = new QLabel(loc(QStringLiteral("TITLE_HIDE")), showBox);
    hideHeading->setObjectName(QStringLiteral("mLabelHideColumn"));
    grid->addWidget(showHeading, 0, 1, Qt::AlignCenter);
    grid->addWidget(hideHeading, 0, 2, Qt::AlignCenter);
    const auto& rows = controller.rows();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int line = static_cast<int>(r) + 1;
        grid->addWidget(new QLabel(loc(rows[r].labelKey), showBox), line, 0);
        // All the radio buttons share one parent, where they would exclude each other across the
        // whole box. A group for each row limits this to its own pair.
        auto* group = new QButtonGroup(this);
        group->setObjectName(matrixName(rows[r].labelKey));
        for (int c = 0; c < 2; ++c) {
            auto* radio = new QRadioButton(showBox);
            // The id is the choice value passed to setChoice and read back in render: 0 is show, 1
            // is hide. Column c + 1 puts each button under its heading.
            group->addButton(radio, c);
            grid->addWidget(radio, line, c + 1, Qt::AlignCenter);
        }
        const int row = static_cast<int>(r);
        // The following render shows what the controller kept, so a choice it didn't accept jumps
        // back.
        connect(group, &QButtonGroup::idClicked, this, [this, row](int id) {
            if (m_rendering) return;
            m_controller.setChoice(row, id);
            render();
        });
        // Added in row order, so the position in m_choices equals the row index that render uses.
        m_choices.push_back(group);
    }
    outer->addWidget(showBox);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(loc(QStringLiteral("TITLE_OK")), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("mOKButton"));
    ok->setDefault(true);
    QPushButton* cancel = buttons->addButton(loc(QStringLiteral("TITLE_CANCEL")), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("mCancelButton"));
    outer->addWidget(buttons);
    // Without a result the window stays open, for instance for a correction. The button box's own
    // accepted signal isn't connected, so its role alone doesn't close the window.
    connect(ok, &QPushButton::clicked, this, [this] {
        if (const auto result = m_controller.okButtonClicked()) done(*result);
    });
    connect(cancel, &QPushButton::clicked, this, [this] { done(m_controller.cancelButtonClicked()); });

    // Needs at least three titles from the controller, one for each field.
    for (int i = 0; i < 3; ++i) m_titles[static_cast<std::size_t>(i)]->setText(controller.titles()[static_cast<std::size_t>(i)]);
    render();
    m_titles.front()->setFocus();
}

// Relies on the controller having no more rows than at construction, since each row index is also
// used for m_choices.
void CustomizeWindow::render() {
    m_rendering = true;
    const auto& rows = m_controller.rows();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        QButtonGroup* group = m_choices[r];
        // A choice without a matching button leaves the pair as it is. The pair is checked before
        // it is disabled, and a disabled row still shows its choice.
        if (QAbstractButton* b = group->button(rows[r].choice)) b->setChecked(true);
        for (QAbstractButton* b : group->buttons()) b->setEnabled(rows[r].enabled);
    }
    m_rendering = false;
}

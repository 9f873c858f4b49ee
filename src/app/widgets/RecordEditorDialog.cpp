/*
 * Shows a record editor's state in a grid of fields and sends the user's typing back to it. The
 * editor holds the data: an edit goes to one of its setters, and its onChanged callback runs
 * render(), which copies the whole state into the widgets again. OK closes the dialog once the
 * editor has a result, while Cancel closes it in either case. The editor is held by reference and
 * must outlive the dialog, whose destructor still writes to it.
 */
#include "app/widgets/RecordEditorDialog.h"

#include "app/core/KivDateFormatter.h"

#include "model/base/Strings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

QLineEdit* field(QWidget* parent, const char* name, bool editable) {
    auto* f = new QLineEdit(parent);
    f->setObjectName(QString::fromLatin1(name));
    // Read-only rather than disabled, so the text can still be selected and copied.
    f->setReadOnly(!editable);
    return f;
}

QLabel* label(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

QString dateText(const QDateTime& date) {
    return KivDateFormatter(KivDateFormatter::Style::Medium, KivDateFormatter::Style::Short).stringForObjectValue(date);
}

} // namespace

RecordEditorDialog::RecordEditorDialog(RecordEditor& editor, const QString& name, QWidget* parent)
    : QDialog(parent), m_editor(editor) {
    setObjectName(name);
    setModal(true);
    auto* grid = new QGridLayout;
    int row = 0;
    // Captures row by reference, so the order of the calls is the order on screen: the name lands
    // in row 0, the three free columns in rows 5 to 7 and the comment in row 8.
    const auto addRow = [&](QLabel* l, QLineEdit* f) {
        grid->addWidget(l, row, 0);
        grid->addWidget(f, row, 1);
        ++row;
    };
    m_nameTitle = label(this, "text_Title_MediaName", editor.state().nameTitle);
    m_name = field(this, "text_MediaName", true);
    // Placeholders and the name's title are read once here; render() does not refresh them.
    m_name->setPlaceholderText(editor.state().namePlaceholder);
    addRow(m_nameTitle, m_name);
    m_series = field(this, "text_Series", false);
    addRow(label(this, "text_Title_Series", loc("TITLE_SERIES")), m_series);
    m_model = field(this, "text_ModelName", false);
    addRow(label(this, "text_Title_ModelName", loc("TITLE_MODEL")), m_model);
    m_lastDate = field(this, "text_LastMediaInfo", false);
    addRow(label(this, "text_Title_LastMediaInfo", loc("TITLE_LASTDATE")), m_lastDate);
    m_registeredDate = field(this, "text_RegisteredDate", false);
    addRow(label(this, "text_Title_RegisteredDate", loc("TITLE_REGISTERED_DATE")), m_registeredDate);
    // Widget names count from 1 and the editor's columns from 0: i = 0 makes text_FreeColumn1 and
    // reports its edits as column 0.
    for (int i = 0; i < 3; ++i) {
        const QByteArray titleName = "text_Title_FreeColumn" + QByteArray::number(i + 1);
        const QByteArray fieldName = "text_FreeColumn" + QByteArray::number(i + 1);
        m_freeTitles[static_cast<std::size_t>(i)] = label(this, titleName.constData(), QString());
        m_freeFields[static_cast<std::size_t>(i)] = field(this, fieldName.constData(), true);
        m_freeFields[static_cast<std::size_t>(i)]->setPlaceholderText(loc("TITLE_MAX_32_CHARACTERS"));
        addRow(m_freeTitles[static_cast<std::size_t>(i)], m_freeFields[static_cast<std::size_t>(i)]);
        connect(m_freeFields[static_cast<std::size_t>(i)], &QLineEdit::textEdited, this,
                [this, i](const QString& text) { m_editor.setFreeColumn(i, text); });
    }
    m_comment = field(this, "text_Comment", true);
    m_comment->setPlaceholderText(editor.state().commentPlaceholder);
    addRow(label(this, "text_Title_Comment", loc("TITLE_COMMENT")), m_comment);

    m_confirmation = label(this, "text_ConfimationMessage1", QString());
    m_confirmation->setWordWrap(true);
    m_ok = new QPushButton(loc("TITLE_OK"), this);
    m_ok->setObjectName(QStringLiteral("button_ok"));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(loc("TITLE_CANCEL"), this);
    m_cancel->setObjectName(QStringLiteral("button_cancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_ok);
    auto* top = new QVBoxLayout(this);
    top->addLayout(grid);
    top->addStretch();
    top->addWidget(m_confirmation);
    top->addLayout(buttons);

    // textEdited fires for the user's typing but not for setText(), so the texts render() writes
    // do not come back to the editor as edits.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString& text) { m_editor.setName(text); });
    connect(m_comment, &QLineEdit::textEdited, this, [this](const QString& text) { m_editor.setComment(text); });
    connect(m_ok, &QPushButton::clicked, this, &RecordEditorDialog::okClicked);
    connect(m_cancel, &QPushButton::clicked, this, &RecordEditorDialog::reject);
    // Set after all widgets exist, because render() touches nearly all of them.
    m_editor.onChanged = [this] { render(); };
    render();
    m_name->setFocus();
}

// The callback captures this; left in place, the editor's next change would call into a destroyed
// dialog.
RecordEditorDialog::~RecordEditorDialog() { m_editor.onChanged = nullptr; }

void RecordEditorDialog::render() {
    const RecordEditorState& s = m_editor.state();
    setWindowTitle(s.windowTitle);
    // Skips an equal text because setText() moves the cursor to the end, which would disturb
    // typing in the middle of a field: each edit can lead back here through onChanged.
    const auto show = [](QLineEdit* f, const QString& text) {
        if (f->text() != text) f->setText(text);
    };
    show(m_name, s.name);
    show(m_series, s.series);
    show(m_model, s.modelName);
    show(m_lastDate, dateText(s.lastMediaInfo));
    show(m_registeredDate, dateText(s.registeredDate));
    show(m_comment, s.comment);
    // While the confirmation shows, the fields are locked, so the values being confirmed cannot
    // change under the question.
    const bool editable = !s.confirmationShown;
    m_name->setReadOnly(!editable);
    m_comment->setReadOnly(!editable);
    for (std::size_t i = 0; i < 3; ++i) {
        m_freeTitles[i]->setText(s.freeColumnTitles[i]);
        m_freeTitles[i]->setVisible(s.freeColumnInUse[i]);
        m_freeFields[i]->setVisible(s.freeColumnInUse[i]);
        m_freeFields[i]->setReadOnly(!editable);
        show(m_freeFields[i], s.freeColumns[i]);
    }
    m_confirmation->setText(s.confirmationMessage);
    m_confirmation->setVisible(s.confirmationShown);
    // The width can grow but is not cut back: 300 becomes 480, while 600 stays 600. The height
    // follows the editor's state, so a height set by the user is lost at the next render.
    resize(qMax(width(), 480), s.windowHeight);
}

// If ok() leaves no result, the dialog stays open and shows whatever state the editor has moved
// to; otherwise the result becomes the return value of exec().
void RecordEditorDialog::okClicked() {
    m_editor.ok();
    if (const auto result = m_editor.state().result) done(*result);
}

// Cancel, Escape and the window's close button all arrive here. The editor is told first, while
// the dialog is still open, and exec() then returns QDialog::Rejected whatever result the editor
// holds.
void RecordEditorDialog::reject() {
    m_editor.cancel();
    m_editor.windowWillClose();
    QDialog::reject();
}

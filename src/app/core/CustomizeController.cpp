/*
 * Holds the state of the column dialog between the settings row and the window. The constructor
 * builds one row per library column, setData loads the stored titles and choices, and the window's
 * edits come in through setTitle and setChoice. freeColumnTitleEntered ties each free column's row
 * to its title and runs after each change of titles. okButtonClicked checks, confirms and writes
 * everything back. Throughout, m_rows has the same order and length as libraryColumns, because
 * loading and saving pair the two by index.
 */
#include "app/core/CustomizeController.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"

#include "store/CoreDataManager.h"

namespace {

QString freeColumnLabelKey(int n) { return QStringLiteral("TITLE_FREE_COLUMN%1").arg(n); }

} // namespace

CustomizeController::CustomizeController(LibraryKind kind, UiPort& ui, CoreDataManager& settings)
    : m_kind(kind), m_ui(ui), m_settings(settings) {
    for (const LibraryColumn& c : libraryColumns(kind)) {
        Row r;
        r.labelKey = c.freeColumn > 0 ? freeColumnLabelKey(c.freeColumn) : QString::fromLatin1(c.titleKey);
        r.freeColumn = c.freeColumn;
        m_rows.push_back(r);
    }
    // The titles are still empty here, so the free columns start hidden and disabled until setData
    // or the user supplies a title.
    freeColumnTitleEntered();
}

QString CustomizeController::dialogName() const {
    return m_kind == LibraryKind::Card ? QStringLiteral("mCustomizeWindow") : QStringLiteral("mCustomizeWindowStorage");
}

// The result is whatever the window function returns. Without one the dialog reports that nothing
// was stored.
int CustomizeController::execDialog() { return m_window ? m_window(*this) : kDialogNotStored; }

bool CustomizeController::setData() {
    const std::string entity = librarySettingsEntity(m_kind);
    auto rows = m_settings.select(entity);
    // A missing settings row is created, saved and then selected again, so the code below reads it
    // the same way as an existing one. A failed save is only logged; the second select decides
    // whether there is a row to use.
    if (!rows || rows->empty()) {
        m_settings.newRecord(entity);
        if (const auto error = m_settings.save())
            ModelLog::write(QStringLiteral("CustomizeWindow: the settings row cannot be made: %1")
                                .arg(QString::fromStdString(error->message)));
        rows = m_settings.select(entity);
    }
    if (!rows || rows->empty()) {
        freeColumnTitleEntered();
        return false;
    }
    const auto& row = rows->front();
    for (int n = 1; n <= 3; ++n) {
        const auto t = row->text(freeColumnTitleAttribute(m_kind, n).toStdString());
        // A title missing from the row becomes an empty string, which also replaces a title left
        // from an earlier run.
        m_titles[static_cast<std::size_t>(n - 1)] = t ? QString::fromStdString(*t) : QString();
    }
    const auto& columns = libraryColumns(m_kind);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // A missing flag counts as 0, which shows the column, and a stored value other than 0
        // becomes 1.
        m_rows[i].choice = row->integer(columns[i].flag).value_or(0) != 0 ? 1 : 0;
        // Every row is enabled first, and freeColumnTitleEntered below then disables the free
        // columns without a title. In the reverse order those rows would stay open to setChoice.
        m_rows[i].enabled = true;
    }
    freeColumnTitleEntered();
    return true;
}

void CustomizeController::setTitle(int index, const QString& title) {
    if (index < 0 || index > 2) return;
    m_titles[static_cast<std::size_t>(index)] = title;
    freeColumnTitleEntered();
}

void CustomizeController::setChoice(int row, int choice) {
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) return;
    Row& r = m_rows[static_cast<std::size_t>(row)];
    if (!r.enabled) return;
    r.choice = choice != 0 ? 1 : 0;
}

// Clearing a title forces its row to hide, and typing a title again enables the row without
// restoring the former choice. A column that was shown, cleared and retitled therefore stays at
// hide (1) until the user picks show.
void CustomizeController::freeColumnTitleEntered() {
    for (Row& r : m_rows) {
        if (r.freeColumn == 0) continue;
        if (!m_titles[static_cast<std::size_t>(r.freeColumn - 1)].isEmpty()) {
            r.enabled = true;
        } else {
            r.choice = 1;
            r.enabled = false;
        }
    }
}

std::optional<int> CustomizeController::okButtonClicked() {
    if (const auto tooLong = firstTooLongFreeColumnTitle(m_titles)) {
        QString message = Strings::localized(QStringLiteral("MESSAGE_ERROR_TOO_LONG_FREE_COLUMN_TITLE"));
        // The index is zero-based while the label keys count from 1: index 0 names
        // TITLE_FREE_COLUMN1.
        message.replace(QLatin1String("%@"), Strings::localized(freeColumnLabelKey(*tooLong + 1)));
        // The panel's message is the text itself (a key without a text reads as itself).
        m_ui.errorPanel(QStringLiteral("0003"), message, QString());
        return std::nullopt;
    }
    UiAlert confirm;
    confirm.style = AlertStyle::Informational;
    confirm.messageText = Strings::localized(QStringLiteral("MESSAGE_CONFIRM_APPLY_CUSTOMIZE"));
    confirm.buttons = {Strings::localized(QStringLiteral("TITLE_OK")), Strings::localized(QStringLiteral("TITLE_CANCEL"))};
    if (m_ui.alert(confirm) != kAlertFirstButtonReturn) return std::nullopt;

    // The row is selected afresh instead of being kept from setData, and unlike there it is not
    // created when missing.
    const std::string entity = librarySettingsEntity(m_kind);
    const auto rows = m_settings.select(entity);
    if (!rows || rows->empty()) return kDialogNotStored;
    const auto& row = rows->front();
    for (int n = 1; n <= 3; ++n)
        row->setText(freeColumnTitleAttribute(m_kind, n).toStdString(),
                     storedFreeColumnTitle(m_titles[static_cast<std::size_t>(n - 1)]).toStdString());
    const auto& columns = libraryColumns(m_kind);
    // Disabled rows are written too; freeColumnTitleEntered has set them to 1, so a free column
    // without a title is stored as hidden.
    for (std::size_t i = 0; i < columns.size(); ++i) row->setInteger(columns[i].flag, m_rows[i].choice);
    if (const auto error = m_settings.save()) {
        // Rolled back by the store: nothing of it is written later. The program carries on, so
        // the user reads that this save failed (not that the library cannot be opened).
        UiAlert failed;
        failed.style = AlertStyle::Critical;
        failed.messageText = Strings::localized(QStringLiteral("MESSAGE_ERROR_SAVE_CUSTOMIZE"));
        failed.informativeText = QString::fromStdString(error->message);
        failed.buttons = {Strings::localized(QStringLiteral("TITLE_OK"))};
        m_ui.alert(failed);
        return kDialogNotStored;
    }
    return kDialogStored;
}

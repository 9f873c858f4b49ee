/*
 * Runs a library tab for cards or for drives: a sortable table of store records, a detail panel
 * for the selection, and the edit, remove, customize and export commands. The table model holds
 * the records and maps record keys to rows; the controller keeps its selection as keys, so it
 * outlives a sort or a reload. Each change of selection fills the panel afresh from the store.
 * Commands that change records end in reload, which refills the table, drops keys that are gone
 * and refreshes the panel. Hooks and signals tell the surrounding window what changed.
 */
#include "app/core/LibraryController.h"

#include "app/core/KivDateFormatter.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/utility/Func_Class.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/RewritingLifes.h"
#include "store/StorageInformation.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <exception>
#include <numeric>
#include <string_view>
#include <typeinfo>
#include <variant>

namespace {

// A missing attribute becomes a null text, which libraryTableViewSelect tests for.
QString fromStd(const std::optional<std::string>& text) { return text ? QString::fromStdString(*text) : QString(); }
// Keeps a missing attribute apart from an empty text, which matters to the sort order and to the
// status functions that take the optional.
std::optional<QString> optionalText(const ManagedObject& record, const char* attribute) {
    const auto t = record.text(attribute);
    if (!t) return std::nullopt;
    return QString::fromStdString(*t);
}

// Parts of a time finer than a millisecond are dropped. A missing time gives an invalid date,
// which the formatter shows as an empty text.
QDateTime fromStore(const std::optional<StoreClock::time_point>& time) {
    if (!time) return {};
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

QString dateText(const std::optional<StoreClock::time_point>& time) {
    return KivDateFormatter(KivDateFormatter::Style::Medium, KivDateFormatter::Style::Short)
        .stringForObjectValue(fromStore(time));
}

// A drive record's member serials ("S1|S2").
QStringList memberSerials(const QString& joined) {
    QStringList out;
    // Empty parts are skipped, so "S1|" gives just S1 and an empty text gives no serial.
    for (const QString& s : joined.split(QLatin1Char('|')))
        if (!s.isEmpty()) out << s;
    return out;
}

} // namespace

// ---- LibraryTableModel ---------------------------------------------------------------------------

LibraryTableModel::LibraryTableModel(LibraryKind kind, QObject* parent)
    : QAbstractTableModel(parent), m_kind(kind), m_columns(libraryColumnStates(kind, nullptr)) {}

// The order matters: the readings are looked up for the new rows, the last chosen sort is applied
// again, and the key index is built last because sorting moves the rows.
void LibraryTableModel::setRecords(std::vector<std::shared_ptr<ManagedObject>> records) {
    beginResetModel();
    m_rows = std::move(records);
    findReadings();
    if (m_sortColumn >= 0) applySort();
    indexRows();
    endResetModel();
}

// Collects the keys of the cards that have at least one reading, so that lacksReading needs no
// fetch for each cell. Drives have no such set. If the fetch fails the set stays empty, and each
// card is then judged as one without a reading.
void LibraryTableModel::findReadings() {
    m_withReading.clear();
    if (m_kind != LibraryKind::Card || m_rows.empty()) return;
    // One fetch for the whole table: the card each reading belongs to.
    const auto readings = m_rows.front()->manager().select(RewritingLifes::kEntity);
    if (!readings) return;
    for (const auto& r : *readings)
        if (const auto* card = std::get_if<std::int64_t>(&r->value("Kiv"))) m_withReading.insert(*card);
}

// True for a card that has a health text but no reading to back it; data then shows "-" in the
// health column and rowHealth answers 3, the value for no status.
bool LibraryTableModel::lacksReading(const ManagedObject& record) const {
    if (m_kind != LibraryKind::Card || m_withReading.contains(record.objectID())) return false;
    // Only a health text stands for a reading; "-" and the like are shown as they are.
    return Func_Class::getRewritingLifeStatus(fromStd(record.text(libraryHealthAttribute(m_kind)))) != 3;
}

void LibraryTableModel::setColumnStates(std::vector<LibraryColumnState> columns) {
    // The titles come from these states, but the number of columns comes from the library kind, so
    // announcing the headers is enough and the cells stay valid.
    m_columns = std::move(columns);
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

// Has to run after each change to the order or content of m_rows, since indexOfRow trusts it
// without looking at the rows.
void LibraryTableModel::indexRows() {
    m_rowOfKey.clear();
    m_rowOfKey.reserve(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size(); ++i) m_rowOfKey.emplace(m_rows[i]->objectID(), static_cast<int>(i));
}

// Answers -1 for a key that has left the table; reload uses this to thin out the selection.
int LibraryTableModel::indexOfRow(std::int64_t key) const {
    const auto it = m_rowOfKey.find(key);
    return it == m_rowOfKey.end() ? -1 : it->second;
}

int LibraryTableModel::rowHealth(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) return 3;
    const ManagedObject& record = *m_rows[static_cast<std::size_t>(row)];
    if (lacksReading(record)) return 3;
    return libraryRowHealth(optionalText(record, libraryHealthAttribute(m_kind)));
}

int LibraryTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int LibraryTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(libraryColumns(m_kind).size());
}

QVariant LibraryTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const ManagedObject& record = *m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: {
        const LibraryColumn& c = libraryColumns(m_kind)[static_cast<std::size_t>(index.column())];
        if (c.date) return dateText(record.date(c.attribute));
        // Compared through string_view so that the characters count and not the address of the
        // text.
        if (std::string_view(c.attribute) == libraryHealthAttribute(m_kind) && lacksReading(record))
            return QStringLiteral("-");
        return fromStd(record.text(c.attribute));
    }
    case HealthRole: return rowHealth(index.row());
    case SerialRole: return fromStd(record.text(librarySerialAttribute(m_kind)));
    case KeyRole: return QVariant::fromValue<qlonglong>(record.objectID());
    default: return {};
    }
}

QVariant LibraryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QAbstractTableModel::headerData(section, orientation, role);
    if (section < 0 || static_cast<std::size_t>(section) >= m_columns.size()) return {};
    return m_columns[static_cast<std::size_t>(section)].title;
}

// Sorts in place and carries the view's persistent indexes along by record key. If an index points
// to row 0 with key 7 and the sort moves that record to row 2, the index is changed to row 2 in
// the same column. The two layout signals must enclose the whole change.
void LibraryTableModel::sort(int column, Qt::SortOrder order) {
    Q_EMIT layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    std::vector<std::int64_t> keys;
    keys.reserve(static_cast<std::size_t>(before.size()));
    // The keys are read before the sort, while the old row numbers still lead to the right
    // records.
    for (const QModelIndex& i : before) keys.push_back(m_rows[static_cast<std::size_t>(i.row())]->objectID());
    // A column outside the table means no sorting; setRecords then also leaves the rows in the
    // order it gets them.
    m_sortColumn = column >= 0 && column < columnCount() ? column : -1;
    m_sortOrder = order;
    if (m_sortColumn < 0) {
        // Store order: primary keys grow with insertion.
        std::stable_sort(m_rows.begin(), m_rows.end(),
                         [](const auto& a, const auto& b) { return a->objectID() < b->objectID(); });
    } else {
        applySort();
    }
    // Needed before the loop below, which asks indexOfRow for the new places.
    indexRows();
    QModelIndexList after;
    for (std::size_t n = 0; n < keys.size(); ++n) {
        const int row = indexOfRow(keys[n]);
        after << (row < 0 ? QModelIndex() : index(row, before[static_cast<qsizetype>(n)].column()));
    }
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged();
}

// Expects m_sortColumn to be a real column; both callers check that it is not negative. It sorts a
// list of row numbers by prepared keys and then moves the rows once: the order 2, 0, 1 puts old
// row 2 first.
void LibraryTableModel::applySort() {
    const LibraryColumn& c = libraryColumns(m_kind)[static_cast<std::size_t>(m_sortColumn)];
    // Keys made once per row, compared many times.
    const std::size_t n = m_rows.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (c.date) {
        // An empty optional compares less than any value, so records without a date come first in
        // ascending order and last in descending order.
        std::vector<std::optional<double>> key(n);
        for (std::size_t i = 0; i < n; ++i)
            if (const auto d = m_rows[i]->date(c.attribute)) key[i] = storeSecondsFromTime(*d);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            // Descending swaps the operands instead of negating the result: a negated comparison
            // would call equal keys less than each other, which stable_sort does not allow. Equal
            // rows keep their former order both ways.
            return m_sortOrder == Qt::AscendingOrder ? key[a] < key[b] : key[b] < key[a];
        });
    } else {
        std::vector<std::optional<QString>> key(n);
        for (std::size_t i = 0; i < n; ++i) key[i] = optionalText(*m_rows[i], c.attribute);
        const auto less = [](const std::optional<QString>& a, const std::optional<QString>& b) {
            // A missing text sorts before any present one, and two missing texts count as equal.
            if (!a || !b) return !a && b;
            return QString::localeAwareCompare(*a, *b) < 0;
        };
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return m_sortOrder == Qt::AscendingOrder ? less(key[a], key[b]) : less(key[b], key[a]);
        });
    }
    std::vector<std::shared_ptr<ManagedObject>> sorted;
    sorted.reserve(n);
    // The row numbers are each present once, so no pointer is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(m_rows[i]));
    m_rows = std::move(sorted);
}

// ---- LibraryController ---------------------------------------------------------------------------

LibraryController::LibraryController(LibraryKind kind, AppContext& context, CoreDataManager& records,
                                     CoreDataManager& settings, QObject* parent)
    : QObject(parent), m_kind(kind), m_context(context), m_records(records), m_settings(settings), m_model(kind) {
    // Nothing is selected yet, so the health display starts hidden.
    m_panel.cardHealth = hiddenRewritingLife();
}

LibraryController::~LibraryController() = default;

// Runs f and logs a standard exception under the name in what, instead of letting it reach the
// caller. The work stops at the throw, but whatever was already done stays, and code after the
// guarded call still runs.
template <typename F>
void LibraryController::guarded(const char* what, F f) {
    try {
        f();
    } catch (const std::exception& e) {
        ModelLog::exception("MainFormController", QString::fromLatin1(typeid(e).name()),
                            QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
}

bool LibraryController::reload() {
    auto records = m_records.select(libraryEntity(m_kind));
    // A failed fetch leaves the table, the selection and the panel as they were.
    if (!records) return false;
    m_model.setRecords(std::move(*records));
    // The selection keeps the records that are still there.
    std::vector<std::int64_t> kept;
    // Works on the new rows, so it must follow setRecords. With keys 4 and 9 selected and record 9
    // deleted, 4 alone is kept.
    for (std::int64_t key : m_selectedKeys)
        if (m_model.indexOfRow(key) >= 0) kept.push_back(key);
    m_selectedKeys = std::move(kept);
    // The keys are the same but may sit in other rows now, so the row numbers are worked out and
    // sent again.
    Q_EMIT selectionChanged(selectedRows());
    libraryTableViewSelect();
    return true;
}

QList<int> LibraryController::selectedRows() const {
    QList<int> rows;
    for (std::int64_t key : m_selectedKeys) {
        const int row = m_model.indexOfRow(key);
        if (row >= 0) rows << row;
    }
    // The keys may be in another order than the rows after a sort; the panel relies on the first
    // entry being the topmost row.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Rows outside the table are dropped. selectionChanged is not emitted, as the caller already knows
// the rows it passed.
void LibraryController::setSelectedRows(const QList<int>& rows) {
    std::vector<std::int64_t> keys;
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    for (int row : sorted)
        if (row >= 0 && row < m_model.rowCount()) keys.push_back(m_model.recordAt(row)->objectID());
    m_selectedKeys = std::move(keys);
    libraryTableViewSelect();
}

// Selects the first record that matches one of the serials; with an empty list or no match,
// nothing stays selected. The old keys are cleared first, so a reload on the way cannot keep them.
void LibraryController::selectRecordWithSerials(const QStringList& serials) {
    m_selectedKeys.clear();
    // A record registered since the last reload is fetched first.
    if (!serials.isEmpty() && !findRecordWithSerials(serials)) reload();
    if (!serials.isEmpty()) {
        // The test for an empty selection ends the outer loop after the first hit; the break below
        // leaves only the inner one.
        for (int row = 0; row < m_model.rowCount() && m_selectedKeys.empty(); ++row) {
            const auto& record = m_model.recordAt(row);
            const QString serial = fromStd(record->text(librarySerialAttribute(m_kind)));
            // A card's serial is compared whole, a drive's member by member: a drive stored as
            // "S1|S2" is found by S2 alone.
            for (const QString& s : m_kind == LibraryKind::Card ? QStringList{serial} : memberSerials(serial))
                if (serials.contains(s)) {
                    m_selectedKeys.push_back(record->objectID());
                    break;
                }
        }
    }
    Q_EMIT selectionChanged(selectedRows());
    libraryTableViewSelect();
}

// Must match in the same way as selectRecordWithSerials, which reloads the table when this answers
// false.
bool LibraryController::findRecordWithSerials(const QStringList& serials) const {
    for (int row = 0; row < m_model.rowCount(); ++row) {
        const QString serial = fromStd(m_model.recordAt(row)->text(librarySerialAttribute(m_kind)));
        for (const QString& s : m_kind == LibraryKind::Card ? QStringList{serial} : memberSerials(serial))
            if (serials.contains(s)) return true;
    }
    return false;
}

std::vector<std::shared_ptr<ManagedObject>> LibraryController::selectedRecords() const {
    std::vector<std::shared_ptr<ManagedObject>> out;
    for (int row : selectedRows()) out.push_back(m_model.recordAt(row));
    return out;
}

// Rebuilds the panel for the current selection and announces it in every case.
void LibraryController::libraryTableViewSelect() {
    guarded(m_kind == LibraryKind::Card ? "kivLibraryTableViewSelect" : "storageLibraryTableViewSelect", [&] {
        // Starting from a blank panel keeps values of the former record from showing when the new
        // one has fewer fields or is not found.
        m_panel = LibraryPanel();
        m_panel.cardHealth = hiddenRewritingLife();
        const QList<int> rows = selectedRows();
        // The panel shows the first selected row's record, fetched again by its serial.
        const QString serial = rows.isEmpty() ? QString()
                                              : fromStd(m_model.recordAt(rows.front())->text(librarySerialAttribute(m_kind)));
        // Null means that nothing is selected or that the record has no serial attribute; the
        // panel then stays blank.
        if (!serial.isNull()) {
            if (m_kind == LibraryKind::Card)
                cardPanel(serial);
            else
                storagePanel(serial);
        }
    });
    // Outside the guarded part, so the view is refreshed even when filling the panel threw.
    Q_EMIT panelChanged();
}

void LibraryController::cardPanel(const QString& serial) {
    const auto records = m_records.select<KivInformation>(StorePredicate::equal("SerialNumber", serial.toStdString()));
    // On a failed or empty fetch the panel keeps its blank state with the health display hidden.
    if (!records || records->empty()) return;
    const KivInformation& record = *records->front();
    const CardLibraryStatus status = cardLibraryStatus(optionalText(record, "Series"), optionalText(record, "NewRewritingLife"));
    m_panel.imageShown = status.imageShown;
    if (status.imageShown) m_panel.imageName = QStringLiteral("icon_Kiv");
    m_panel.series = fromStd(record.text("Series"));
    m_panel.modelName = fromStd(record.text("ModelName"));
    m_panel.lastUpdate = dateText(record.date("LatestMediaInfo"));
    m_panel.registeredDate = dateText(record.date("RegisteredDate"));
    m_panel.comment = fromStd(record.text("Comment"));
    int value = status.status;
    // This status is a marker and not a value to show: the real value is worked out from the
    // newest readings.
    if (value == kLibraryStatusFromReadings) {
        QList<RewritingReading> readings;
        if (const auto newest = record.newestRewritingLife())
            for (const auto& r : *newest)
                readings.append({static_cast<int>(r->integer("RewritingLife").value_or(0)), fromStore(r->date("CheckDate"))});
        value = kivRewritingLifeValue(readings);
    }
    m_panel.cardHealth = rewritingLifeView(value, true);
}

void LibraryController::storagePanel(const QString& serial) {
    // The serial is the drive's whole joined text, so "S1|S2" has to match as stored. This
    // entity's attribute names begin with a small letter, unlike those of the card entity.
    const auto records = m_records.select<StorageInformation>(StorePredicate::equal("serialNumber", serial.toStdString()));
    if (!records || records->empty()) return;
    const StorageInformation& record = *records->front();
    m_panel.modelName = fromStd(record.text("modelName"));
    m_panel.imageShown = true;
    // Derived from the model name, which therefore has to be set first.
    m_panel.imageName = storageDeviceImageName(m_panel.modelName);
    m_panel.series = fromStd(record.text("series"));
    m_panel.lastUpdate = dateText(record.date("latestMediaInfo"));
    m_panel.registeredDate = dateText(record.date("registeredDate"));
    m_panel.raidMode = fromStd(record.text("raidMode"));
    m_panel.comment = fromStd(record.text("comment"));
    // Uses the same rating as the table's rowHealth, so the panel and the row agree.
    m_panel.storageHealth = storageHealthGroup(libraryRowHealth(optionalText(record, "newRewritingLife")));
}

// Null when the fetch fails or finds no row, so callers must test it.
std::shared_ptr<ManagedObject> LibraryController::settingsRow() const {
    const auto rows = m_settings.select(librarySettingsEntity(m_kind), {}, 1);
    return rows && !rows->empty() ? rows->front() : nullptr;
}

void LibraryController::setLibraryListSetting() {
    guarded(m_kind == LibraryKind::Card ? "setLibraryListSetting" : "setStorageLibraryListSetting", [&] {
        const auto row = settingsRow();
        // Without a settings row the present columns stay and no change is announced.
        if (!row) return;
        m_model.setColumnStates(libraryColumnStates(m_kind, row.get()));
        Q_EMIT columnsChanged();
    });
}

void LibraryController::editLibraryClick() {
    guarded(m_kind == LibraryKind::Card ? "EditLibraryClick" : "EditLibraryClick_Storage", [&] {
        const auto records = selectedRecords();
        // Editing needs exactly one selected record; with none or several the command does
        // nothing.
        if (records.size() != 1) return;
        const QString serial = fromStd(records.front()->text(librarySerialAttribute(m_kind)));
        int result = kDialogNotStored;
        if (m_kind == LibraryKind::Card) {
            result = m_context.windows.runCardRecordEditor(serial);
        } else {
            // The editor finds the record by any of its member serials, as the tab's Edit does.
            const QStringList members = memberSerials(serial);
            if (members.isEmpty()) return;
            result = m_context.windows.runStorageRecordEditor(members.front());
        }
        // Only a stored edit refreshes anything; the hook comes last, when the table already shows
        // the new values.
        if (result != kDialogStored) return;
        reload();
        setLibraryListSetting();
        if (hooks.recordEdited) hooks.recordEdited();
    });
}

// Removes the selected records after a confirmation, one serial at a time, and refreshes the table
// once at the end.
void LibraryController::removeLibraryClick() {
    guarded(m_kind == LibraryKind::Card ? "RemoveLibraryClick" : "RemoveLibraryClick_Storage", [&] {
        const auto records = selectedRecords();
        if (records.empty()) return;
        UiAlert ask;
        ask.style = AlertStyle::Critical;
        ask.messageText = Strings::localized(QStringLiteral("MESSAGE_QUESTION_OK"));
        ask.buttons = {Strings::localized(QStringLiteral("TITLE_OK")), Strings::localized(QStringLiteral("TITLE_CANCEL"))};
        ask.returnCancels = true;
        if (m_context.ui.alert(ask) != kAlertFirstButtonReturn) return;

        // The serials are copied out first, so the loop works from texts while records are being
        // deleted. A record without a serial is skipped, and each record that shares a listed
        // serial is deleted with it.
        QStringList serials;
        for (const auto& r : records)
            if (const auto s = r->text(librarySerialAttribute(m_kind))) serials << QString::fromStdString(*s);
        bool refresh = false;
        for (const QString& serial : serials) {
            // The connected device with it leaves the watcher's list (a drive by each member
            // serial: the watcher knows disks, not the joined text).
            if (hooks.removeDevice) {
                if (m_kind == LibraryKind::Card)
                    hooks.removeDevice(serial);
                else
                    for (const QString& member : memberSerials(serial)) hooks.removeDevice(member);
            }
            // Stays false if no selected record had a serial; devicesRemoved is then not called.
            refresh = true;
            const auto found = m_records.select(libraryEntity(m_kind),
                                                StorePredicate::equal(librarySerialAttribute(m_kind), serial.toStdString()));
            if (found)
                for (const auto& r : *found) m_records.deleteRecord(r);
            // Saving after each serial keeps the removals separate: a failure is logged and the
            // loop goes on with the next one.
            if (const auto error = m_records.save())
                ModelLog::write(QStringLiteral("the library record %1 cannot be removed: %2")
                                    .arg(serial, QString::fromStdString(error->message)));
        }
        // The display program drops the removed names.
        if (m_kind == LibraryKind::Card) m_context.windows.postCardLibraryEdited();
        // Comes before the devicesRemoved hook, so that the hook meets a table and selection
        // without the removed records.
        reload();
        if (refresh && hooks.devicesRemoved) hooks.devicesRemoved();
    });
}

void LibraryController::customizeButtonClicked() {
    guarded(m_kind == LibraryKind::Card ? "customizeButtonClicked" : "customizeButtonClicked_Storage", [&] {
        CustomizeController dialog(m_kind, m_context.ui, m_settings);
        dialog.setWindow(hooks.customizeWindow);
        dialog.setData();
        // The new column choice is read back from the settings store, so it is applied only when
        // the dialog has stored it.
        if (m_context.ui.runDialog(dialog) != kDialogStored) return;
        libraryTableViewSelect();
        setLibraryListSetting();
        if (hooks.customized) hooks.customized();
    });
}

// Writes every record of this library to a CSV file, whatever is selected in the table.
void LibraryController::exportLibrary() {
    guarded(m_kind == LibraryKind::Card ? "ExportMenuClick" : "ExportStorageMenuClick", [&] {
        const QString title =
            Strings::localized(m_kind == LibraryKind::Card ? QStringLiteral("TITLE_EXPORT_KIV") : QStringLiteral("TITLE_EXPORT_STORAGE"));
        const QString path = m_context.ui.chooseSaveFile(title, QStringLiteral("csv"), QString());
        // An empty path means that no file was chosen, and the command ends without a message.
        if (path.isEmpty()) return;
        const auto settings = settingsRow();
        if (!settings) return;
        // The same keys go to the writer and to libraryCsvValues, which keeps each value under its
        // title.
        const LibraryExportHeader header = libraryExportHeader(m_kind, *settings);
        const auto records = m_records.select(libraryEntity(m_kind));
        // A failed fetch counts as not written, so it ends in the same error panel as a file that
        // could not be written.
        const bool written =
            records && Func_Class::writeCsvFile(path, header.keys, header.titles, static_cast<qsizetype>(records->size()),
                                                [&](qsizetype i) {
                                                    return libraryCsvValues(*(*records)[static_cast<std::size_t>(i)],
                                                                            header.keys);
                                                });
        if (written) {
            UiAlert done;
            done.messageText = Strings::localized(QStringLiteral("MESSAGE_COMPLETE"));
            m_context.ui.alert(done);
        } else {
            m_context.ui.errorPanel(QStringLiteral("3001"), QStringLiteral("MESSAGE_ERROR_EXPORT"),
                                    Strings::localized(QStringLiteral("ERROR_3001")));
        }
    });
}

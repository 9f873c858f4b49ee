#pragma once
// The card library and the storage library tabs (one controller per library; the two differ
// only by LibraryKind): the table's rows over the store, its selection and the detail panel of
// the selected record, the column settings, Edit, Remove, Customise and the export to CSV.
//
// The rows are the records of the library's entity in store order, or sorted by one column when
// the table asks (LibraryTableModel::sort). A row is identified by its record's primary key:
// the selection is kept by key across reloads, and a record is found in the table by key.
// Everything here is QtCore only and runs on the main thread; the widgets render the model, the
// panel and the column states, and forward the user's actions.
#include "app/core/AppContext.h"
#include "app/core/CustomizeController.h"
#include "app/core/LibraryRules.h"

#include <QAbstractTableModel>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CoreDataManager;
class ManagedObject;

// The rows of a library table. Display texts: texts as stored, dates as the interface shows
// them, except that a card's rewriting life reads "-" while the card has no stored reading (a
// health text with nothing behind it is not shown); HealthRole: the row's health (0 Good,
// 1 Warning, 2 Bad, 3 none) from the record's own rewriting-life text (3 for a card without a
// reading), which the view paints red (2) or yellow (1); SerialRole: the record's serial text;
// KeyRole: its primary key.
class LibraryTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { HealthRole = Qt::UserRole + 1, SerialRole, KeyRole };

    explicit LibraryTableModel(LibraryKind kind, QObject* parent = nullptr);

    LibraryKind kind() const { return m_kind; }
    // Replaces the rows (in the order given, then sorted again if the table is sorted).
    void setRecords(std::vector<std::shared_ptr<ManagedObject>> records);
    void setColumnStates(std::vector<LibraryColumnState> columns);
    const std::vector<LibraryColumnState>& columnStates() const { return m_columns; }

    const std::shared_ptr<ManagedObject>& recordAt(int row) const { return m_rows[static_cast<std::size_t>(row)]; }
    // The row of the record with that primary key; -1 when the table has none.
    int indexOfRow(std::int64_t key) const;
    // The health of a row (see HealthRole).
    int rowHealth(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Sorts the rows by a column (texts by their characters, dates by time, missing values
    // first); stable, so equal rows keep store order. A column of -1 restores store order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    void applySort();
    void indexRows();
    // Card library: the records that have at least one rewriting-life reading.
    void findReadings();
    bool lacksReading(const ManagedObject& record) const;

    LibraryKind m_kind;
    std::vector<std::shared_ptr<ManagedObject>> m_rows;
    std::unordered_map<std::int64_t, int> m_rowOfKey;
    std::unordered_set<std::int64_t> m_withReading;  // card records' keys
    std::vector<LibraryColumnState> m_columns;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};

// What the detail panel shows of the selected record.
struct LibraryPanel {
    bool imageShown = false;
    QString imageName;  // "icon_Kiv", "icon_tbox", "icon_qtr_blk", "icon_qtr" (type "png")
    QString series, modelName, lastUpdate, registeredDate, raidMode, comment;
    RewritingLifeView cardHealth;       // the card library's group (initRewriting2: all hidden)
    StorageHealthGroup storageHealth;   // the storage library's group (visible false: hidden)
    bool operator==(const LibraryPanel&) const = default;
};

// What the library asks of the rest of the window (each unset one is skipped).
struct LibraryHooks {
    // The watcher drops the connected card (or the drive holding a disk) with this serial.
    std::function<bool(const QString& serial)> removeDevice;
    // After a remove: the tab's pop-up rebuilt and its selection shown again.
    std::function<void()> devicesRemoved;
    // After a saved edit: the tab's pop-up rebuilt keeping its selected index, then its
    // selection shown again (without selecting a library row).
    std::function<void()> recordEdited;
    // After saved column settings: the tab's selection shown again.
    std::function<void()> customized;
    // Runs the customisation window over the dialog's logic to its end (the widgets' window);
    // unset: the dialog answers kDialogNotStored.
    std::function<int(CustomizeController&)> customizeWindow;
};

class LibraryController final : public QObject {
    Q_OBJECT
public:
    // records: the manager of the library's entity; settings: the manager of its settings row.
    LibraryController(LibraryKind kind, AppContext& context, CoreDataManager& records, CoreDataManager& settings,
                      QObject* parent = nullptr);
    ~LibraryController() override;

    LibraryKind kind() const { return m_kind; }
    LibraryTableModel& model() { return m_model; }
    const LibraryPanel& panel() const { return m_panel; }
    const std::vector<LibraryColumnState>& columns() const { return m_model.columnStates(); }
    QList<int> selectedRows() const;
    LibraryHooks hooks;

    // Fetches the records again, keeps the selection (by key) and refreshes the panel. false
    // when the fetch failed (the rows stay as they were).
    bool reload();
    // The table's selection changed (model rows): the panel follows.
    void setSelectedRows(const QList<int>& rows);
    // Selects the first record whose serial is one of serials (a drive's record: that shares one
    // of its member serials), alone; none found or no serials: nothing selected. Tells
    // selectionChanged.
    void selectRecordWithSerials(const QStringList& serials);
    // kivLibraryTableViewSelect / storageLibraryTableViewSelect: the panel of the selection.
    void libraryTableViewSelect();
    // setLibraryListSetting / setStorageLibraryListSetting: the columns by the settings row
    // (no row: unchanged).
    void setLibraryListSetting();

    // The side box's commands.
    void editLibraryClick();
    void removeLibraryClick();
    void customizeButtonClicked();
    // ExportMenuClick / ExportStorageMenuClick.
    void exportLibrary();

Q_SIGNALS:
    void panelChanged();
    void columnsChanged();
    // The table should show this selection (model rows).
    void selectionChanged(const QList<int>& rows);

private:
    std::shared_ptr<ManagedObject> settingsRow() const;
    std::vector<std::shared_ptr<ManagedObject>> selectedRecords() const;
    bool findRecordWithSerials(const QStringList& serials) const;
    void cardPanel(const QString& serial);
    void storagePanel(const QString& serial);
    void rebuildAfterEdit();
    template <typename F> void guarded(const char* what, F f);

    LibraryKind m_kind;
    AppContext& m_context;
    CoreDataManager& m_records;
    CoreDataManager& m_settings;
    LibraryTableModel m_model;
    std::vector<std::int64_t> m_selectedKeys;  // in the table's order
    LibraryPanel m_panel;
};

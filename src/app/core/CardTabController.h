#pragma once
// The card tab ("Kiv"): the watcher's card insertions and removals with their registration, the
// reader-connect prompts, the pop-up of registered cards, the ten-step fill of the selected
// card's details, the recording-time estimate, the rewriting-life group, the Backup view's
// destinations and the backup start, the format confirmation, and the Tools menu's hand-offs.
// The tab's widgets render CardTabState and forward the user's actions here.
//
// The current card is held by its serial and looked up in the watcher's list again whenever it
// is used, never as a pointer into that list. A selection's slow part (the card's Refresh, with
// one look at its volume and no wait for it, and the two walks of its volume for the backup size
// and the latest clip) runs on a worker while the state says it is reading; the details fill on the main thread
// when it is done. One such read runs at a time; a selection asked for meanwhile starts when it
// ends, and the earlier result is dropped. The watcher's notifications that come during a read
// are handled, in order, once it has ended, so that nothing reads a card the worker refreshes.
// While the watcher still reads a listed card's volume, the card is not refreshed (the
// watcher's "Kiv_Volume" brings the tab back to it).
//
// Main thread only (QtCore).
#include "app/core/AppContext.h"
#include "app/core/CardTabRules.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class KivInformation;
class WqAdaptor;
class WqMedia;

// The watcher's lists as the card tab reads them (tests give their own lists).
class CardSource {
public:
    virtual ~CardSource() = default;
    virtual std::vector<std::shared_ptr<WqMedia>> cards() const = 0;
    virtual std::shared_ptr<WqMedia> cardAtSerial(const QString& serial) const = 0;
    // Takes the card out of the list (no notification); whether one was.
    virtual bool removeCardAtSerial(const QString& serial) = 0;
    virtual std::vector<std::shared_ptr<WqAdaptor>> readers() const = 0;
    // Whether card is exactly a PCIe controller card (not a subclass) whose driver cannot read
    // the expire bit: such a card has no life reading.
    virtual bool lacksExpireBit(const WqMedia& card) const = 0;
    // Whether reader, a reader of kind, runs firmware older than the product needs.
    virtual bool readerFirmwareTooOld(const WqAdaptor& reader, ReaderKind kind) const = 0;
    // Whether the watcher is still reading the volume of a listed card (it applies what it read
    // to the card on the main loop, so the card must not be refreshed on a worker meanwhile).
    virtual bool volumesPending() const { return false; }
    // The reader or slot that holds card, as a format question names it.
    virtual QString readerTextOf(const WqMedia& card) const;
};

// The program's source: the watcher the context answers (none: empty lists).
class WatcherCardSource final : public CardSource {
public:
    explicit WatcherCardSource(std::function<DeviceWatcher*()> watcher) : m_watcher(std::move(watcher)) {}
    std::vector<std::shared_ptr<WqMedia>> cards() const override;
    std::shared_ptr<WqMedia> cardAtSerial(const QString& serial) const override;
    bool removeCardAtSerial(const QString& serial) override;
    std::vector<std::shared_ptr<WqAdaptor>> readers() const override;
    bool lacksExpireBit(const WqMedia& card) const override;
    bool readerFirmwareTooOld(const WqAdaptor& reader, ReaderKind kind) const override;
    bool volumesPending() const override;

private:
    std::function<DeviceWatcher*()> m_watcher;
};

// One item of the card pop-up: the registered name, and the card's index in the watcher's list.
struct CardDriveItem {
    QString title;
    int tag = 0;
    bool operator==(const CardDriveItem&) const = default;
};

// What the card tab shows.
struct CardTabState {
    // Selection
    QList<CardDriveItem> drives;   // combo_Drive
    int selectedDrive = -1;        // index into drives; -1: none
    QString currentSerial;         // the selected card ("deviceSelected" while non-empty)
    bool reading = false;          // the selected card is being read (the details follow)
    // Details
    bool deviceImageShown = false;  // image_Device1 ("icon_Kiv")
    QString series, modelName, capacity, lastMediaInfo, registeredDate, fileSystem, comment;
    QString recTime;               // text_RecTime
    bool recModeShown = true;      // text_Title_RecMode and combo_RecTime
    QStringList recModes;          // combo_RecTime
    int selectedRecMode = -1;
    RewritingLifeView rewriting;   // group 1
    // Backup view
    QString mediaName, creationDate, totalSize;
    std::array<QString, 3> references;         // text_Reference1..3
    std::array<bool, 3> directoryUse{};        // check_DirectoryUse1..3
    bool comparison = false;                   // check_Comparison
    // Format view
    QStringList fileSystems;       // combo_FileSystem
    int selectedFileSystem = -1;
    int formatRow = 0;             // group_Format: 0 full, 1 quick
    // mSegmentedControl: 0 Backup, 1 Format
    int functionSegment = 0;
};

class CardTabController final : public QObject, public CardTabActions {
    Q_OBJECT
public:
    // Runs work on a worker and then done on the main thread. The default starts a thread.
    using WorkRunner = std::function<void(std::function<void()> work, std::function<void()> done)>;

    // source: the watcher's lists (null: the context's watcher).
    CardTabController(AppContext& context, std::unique_ptr<CardSource> source = nullptr, QObject* parent = nullptr);
    // Waits for a read under way (a card's Refresh may wait for its volume).
    ~CardTabController() override;

    const CardTabState& state() const { return m_state; }
    // Tests: run the selection's slow part synchronously (or as they like).
    void setWorkRunner(WorkRunner runner) { m_runner = std::move(runner); }
    // The check before a format (the UDF driver's); the program's is Func_Class::beforeFormatCheck.
    void setBeforeFormatCheck(std::function<bool(const QString&)> check) { m_beforeFormatCheck = std::move(check); }
    // Whether a read is under way or waiting.
    bool isReading() const { return m_state.reading; }

    // ---- CardTabActions ----
    void kivInsertNotification(const QString& serial) override;
    void readerConnected(ReaderKind kind) override;
    void readerConnectedWithSerial(ReaderKind kind, const QString& readerSerial) override;
    void kivRemovedNotification() override;
    void kivVolumeNotification(const QString& serial) override;
    void deviceSelectionChanged() override;
    bool isDeviceSelected() const override { return !m_state.currentSerial.isEmpty(); }
    void rewritingLifeSetting() override;
    void multiFormatMenuClick() override;
    void firmwareUpdateMenuClick(ReaderKind kind) override;

    // ---- The tab's own actions (from its widgets) ----
    void UpdateCurrentDeviceList();
    // combo_Drive's choice (index into state().drives).
    void selectDrive(int index);
    void resetDeviceSelection(bool selectRow);
    // After a card record was edited in the library: the pop-up rebuilt, keeping its selected
    // index when it has as many items as before, then the selection shown again without
    // selecting its library row.
    void libraryRecordEdited();
    void recModeSelectionChanged(int index);
    void functionChanged(int segment);
    void setFileSystemSelection(int index);
    void setFormatRow(int row);
    void setReference(int slot, const QString& path);  // slot 0..2 (the user typed)
    void setDirectoryUse(int slot, bool on);
    void setComparison(bool on);
    void editButtonClicked();
    void button_Format_Click();
    void button_Reference_Click(int slot);
    void button_BackUp_Click();
    // Reader prompt of one reader (the connect handlers).
    void updateFirmwareWithAdaptorList(ReaderKind kind, const QStringList& readerSerials);

    // A destination path as stored: "~" expanded, "." and ".." and doubled "/" removed
    // (symbolic links are not resolved).
    static QString standardizedPath(const QString& path);

Q_SIGNALS:
    void stateChanged();
    // "deviceSelected" changed.
    void deviceSelectedChanged(bool selected);
    // The library table should select the record of serial (a null text: deselect every row).
    void librarySelectionRequested(const QString& serial);
    // Card records changed (a format, an edit, a backup): the library reloads.
    void libraryChanged();

private:
    struct ReadResult;
    void setCurrentSerial(const QString& serial);
    void startRead(const std::shared_ptr<WqMedia>& card, bool selectRow);
    void finishRead(const std::shared_ptr<ReadResult>& result);
    void fillDetails(const WqMedia& card, const ReadResult& read, bool selectRow);
    // The line naming the card of serial in a format question.
    QString formatTargetLine(const QString& serial) const;
    void rebuildFileSystems(bool exFatOnly);
    void backUpDirectoryData(const QString& serial, const QStringList& paths, const QList<bool>& uses);
    std::shared_ptr<KivInformation> recordOf(const QString& serial) const;
    void insertCard(const QString& serial);
    void offerFirmwareUpdate(ReaderKind kind, const std::shared_ptr<WqAdaptor>& reader);
    template <typename F> void guarded(const char* what, F f);
    // Runs handler now, or after the read under way (in order).
    void whenIdle(std::function<void()> handler);
    void drainDeferred();
    void changed() { Q_EMIT stateChanged(); }

    AppContext& m_context;
    std::unique_ptr<CardSource> m_source;
    CardTabState m_state;
    STRecInfo m_recInfo;
    WorkRunner m_runner;
    std::function<bool(const QString&)> m_beforeFormatCheck;
    // The read under way and the selection asked for behind it.
    bool m_readRunning = false;
    bool m_resetWaiting = false;
    bool m_waitingSelectRow = false;
    std::deque<std::function<void()>> m_deferred;  // notifications held during a read
    // The card the user last saw selected in the Format view: chosen in the pop-up, shown when
    // the view was switched to, or selected while the view was not showing. A selection that
    // an insert, a removal or a registration changed under the open Format view differs from it,
    // and the Format button then asks again before anything is erased.
    QString m_formatSeenSerial;
    std::thread m_worker;
};

#pragma once
// The storage tab: the drive pop-up of the registered drives that are connected, the selected
// drive's details and health, the SMART counter warnings against the baseline its library record
// keeps, the format pane (disk and volume pop-up, file systems, full or quick, volume label) and
// the format command; the connect handler that registers, holds back or drops a new drive.
//
// The controller owns no widget: it keeps the tab's state (StorageTabState) and tells onChanged
// when it changed; the widget renders it and calls the actions. Drives are held by their
// identity (the member serials joined with "|") and looked up again in the watcher's list, never
// by a pointer kept from an earlier list.
//
// Threads: everything here runs on the main thread, except the drive reads (a selection's
// refresh: SMART and volume information, and a drive's health, which for a JBOD half waits up to
// 1.5 s for its partner). Those run through the Reader on a worker, and while one runs the tab
// shows that it is reading and holds its own notification handlers until it is done. A worker
// touches only the disks it was handed, never the watcher's lists or the tab's state. A read's
// result reaches the tab through the dispatcher, so it too waits while a modal loop runs. One
// read runs at a time, whoever asks (a selection, the library's Edit or Remove, the feature
// dialog): a selection asked for meanwhile waits for it, and those that wait make one read.
#include "app/core/AppContext.h"
#include "app/core/StorageTabRules.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class CoreDataManager;
class QObject;
class StorageDevice;
class StorageDisk;
class StorageInformation;

// What the storage tab shows. Texts are as displayed, except *Key fields (localisation keys).
struct StorageTabState {
    // combo_Drive_Storage: one title per registered connected drive, its tag the drive's index
    // in the watcher's storage list when the pop-up was built.
    QStringList driveTitles;
    std::vector<int> driveTags;
    int selectedDrive = -1;

    bool deviceSelected = false;  // "deviceSelected_Storage"
    bool reading = false;         // a refresh of the selected drive runs

    QString imageName;  // resource of type "png"; empty: no image
    QString series;
    QString modelName;
    QString capacity;
    QString lastUpdate;
    QString registeredDate;
    QString fileSystem;
    QString raidMode;
    QString comment;
    StorageHealthGroup health;  // visible false: the group is hidden
    QStringList smartWarningKeys;  // text_SMART_Message1_Storage: hidden when empty

    // The format pane.
    QStringList targetTitles;  // combo_DriveAndDrive_Storage
    int selectedTarget = -1;
    QStringList fileSystemTitles;  // combo_FileSystem_Storage
    int selectedFileSystem = -1;
    bool quick = true;  // group_Format_Storage: row 1 (quick) at start
    QString volumeLabel;
};

class StorageTabController final : public StorageTabActions {
public:
    // Runs work on a worker thread, then done on the main thread (unless the controller has gone
    // by then). Tests may run both at once.
    using Reader = std::function<void(std::function<void()> work, std::function<void()> done)>;

    // store: the manager of the StorageInformation records. reader: null for the program's
    // (one worker thread per read, joined when the controller goes).
    StorageTabController(AppContext& context, CoreDataManager& store, Reader reader = nullptr);
    ~StorageTabController() override;
    StorageTabController(const StorageTabController&) = delete;
    StorageTabController& operator=(const StorageTabController&) = delete;

    const StorageTabState& state() const { return m_state; }
    // Told after every change of state().
    std::function<void()> onChanged;
    // The storage library (its table and panel): select the first record sharing one of these
    // serials, or clear the selection for none; and the library's rows changed (after an edit
    // or a format). Unset: nothing.
    std::function<void(const QStringList& serials)> selectLibraryRow;
    std::function<void()> libraryChanged;

    // ---- StorageTabActions ----
    void addStorageDiskNotification(const QString& serial) override;
    void removeStorageDiskNotification() override;
    // The selected drive's details shown again (without a read) when the disk is one of its.
    void storageVolumeNotification(const QString& serial) override;
    void resetDeviceSelection_Storage(bool selectLibraryRow, bool refresh, bool refreshWarning) override;
    bool isDeviceSelected_Storage() const override { return m_state.deviceSelected; }

    // ---- The tab's actions ----
    void UpdateCurrentDeviceList_Storage();
    // After a drive record was edited in the library: the pop-up rebuilt, keeping its selected
    // index when it has as many items as before, then the drive shown again with a refresh.
    void libraryRecordEdited();
    // The drive pop-up's item index (-1: none), then the drive is shown with a refresh.
    void deviceSelectionChanged_Storage(int index);
    void formatDeviceSelectionChanged_Storage(int index);
    void fileSystemSelectionChanged_Storage(int index);
    void formatModeChanged_Storage(bool quick);
    void volumeLabelEdited(const QString& text);
    // End of editing of the label: trims blanks and tabs at both ends.
    void textVolumeLabelDidEndEditing();
    void editButtonClicked_Storage();
    void button_Format_Click_Storage();

    // The drive shown (by identity in the watcher's list); null when none.
    std::shared_ptr<StorageDevice> currentDevice_Storage() const;
    // Reads started and not yet done.
    bool isReading() const { return m_readsRunning > 0; }

    // The health of a drive over a snapshot of its disks, as StorageDevice::smartValue tells it
    // (a lone JBOD half waits for its partner; the lowest SMART value; -1 without disks). Safe on
    // a worker: it reads only the disks given.
    static std::int64_t driveSmartValue(const std::vector<std::shared_ptr<StorageDisk>>& disks);

private:
    struct DriveItem {
        QString identity;  // the drive's serialNumbers() when the item was made
        int tag = -1;
    };

    DeviceWatcher* watcher() const;
    std::shared_ptr<StorageDevice> deviceWithIdentity(const QString& identity, int tag) const;
    std::shared_ptr<StorageDevice> deviceForSelectedItem() const;
    std::shared_ptr<StorageInformation> recordOf(const StorageDevice& device) const;
    void changed();
    void read(std::function<void()> work, std::function<void()> done);
    // Runs handler now, or after the read under way.
    void whenIdle(std::function<void()> handler);

    void handleConnect(const QString& serial);
    void connectKnown(const std::shared_ptr<StorageDevice>& device, const std::shared_ptr<StorageDisk>& disk,
                      const QString& serial);
    void healthAlertOnce(StorageDevice& device, const QString& serial);
    void rebuildAfterConnect();
    void showSelection(const std::shared_ptr<StorageDevice>& device, bool selectRow, std::optional<std::int64_t> health,
                       bool warn);
    void showWarnings(const StorageDevice& device, const StorageInformation& record);
    void clearDetails(bool warn);
    void fillFormatPane(const StorageDevice& device, const QString& mediaName);
    void selectLibraryRowOf(const QStringList& serials);
    void saveStore(const char* what);

    AppContext& m_context;
    CoreDataManager& m_store;
    Reader m_reader;
    StorageTabState m_state;
    std::vector<DriveItem> m_items;
    QString m_currentIdentity;  // the drive shown; empty for none
    int m_generation = 0;       // a selection's read is stale once this moved on
    int m_readsRunning = 0;
    std::deque<std::function<void()>> m_pending;  // handlers held while a read runs
    // A selection asked for while a read ran: shown, with one read, once it has ended.
    struct WaitingReset {
        bool selectRow = false;
        bool warn = false;
    };
    std::shared_ptr<WaitingReset> m_waitingReset;
    // The disk a format has just written: the next read takes its device path and volumes
    // again before the refresh.
    std::shared_ptr<StorageDisk> m_formattedDisk;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // replies held elsewhere see it go

    // The program's reader: workers and the main-thread context their results come back on.
    std::unique_ptr<QObject> m_replyContext;
    std::map<int, std::thread> m_workers;
    int m_nextWorker = 0;
};

#pragma once
// What the main window's parts share, and the seams between them.
//
// MainFormController (the shell) owns the watcher, the tabs and the menus. The card tab and the
// storage tab are controllers of their own that the shell reaches through CardTabActions and
// StorageTabActions: it routes the watcher's notifications to them, asks them whether a device
// is selected and forwards the menu commands they own. The windows that later work adds (the
// progress panels, the dialogs, the backup controller) are reached through AppWindows, so that
// each tab is built and tested with stand-ins for them.
//
// Everything here is QtCore-only and lives on the main thread.
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class DeviceWatcher;
class ModalScopeDispatcher;
class NotificationCenter;
class QSettings;
class StorageDisk;
class StorageVolume;
class UiPort;

// The reader kinds whose connection a tab reacts to and whose firmware a menu item updates.
enum class ReaderKind { KR41, KR42, KR43, KW500 };

// The card tab as the shell sees it (the tab's own actions are the tab's business).
class CardTabActions {
public:
    virtual ~CardTabActions() = default;
    // Notifications, delivered on the main thread after any modal loop has closed. serial is
    // the card's serial as captured when the watcher posted; empty when posted without a card.
    virtual void kivInsertNotification(const QString& serial) = 0;
    virtual void readerConnected(ReaderKind kind) = 0;
    // The same with the reader's serial as captured when the watcher posted ("Molakr4x_Connect"
    // carries the reader), so that the prompt asks about that reader. Default: readerConnected.
    virtual void readerConnectedWithSerial(ReaderKind kind, const QString& readerSerial) {
        (void)readerSerial;
        readerConnected(kind);
    }
    virtual void kivRemovedNotification() = 0;
    // "Kiv_Volume": a listed card's volume has been read behind its announcement (file system,
    // mount path and free size known from now on). Default: nothing.
    virtual void kivVolumeNotification(const QString& serial) { (void)serial; }
    // Rebuilds the pop-up and the details from the watcher's list (resetFeature, the feature
    // dialog).
    virtual void deviceSelectionChanged() = 0;
    virtual bool isDeviceSelected() const = 0;
    // Menu commands the card tab owns.
    virtual void rewritingLifeSetting() = 0;
    virtual void multiFormatMenuClick() = 0;
    virtual void firmwareUpdateMenuClick(ReaderKind kind) = 0;
};

// The storage tab as the shell sees it.
class StorageTabActions {
public:
    virtual ~StorageTabActions() = default;
    virtual void addStorageDiskNotification(const QString& serial) = 0;
    virtual void removeStorageDiskNotification() = 0;
    // A listed disk's volumes were read (the disk's serial number).
    virtual void storageVolumeNotification(const QString& serial) = 0;
    virtual void resetDeviceSelection_Storage(bool reset, bool refresh, bool refreshWarning) = 0;
    virtual bool isDeviceSelected_Storage() const = 0;
};

// The windows of later work, behind interfaces. Until one exists, the program installs a
// minimal implementation over the existing engine (see each method); tests install recorders.
// Every method runs its window modally (through the UiPort's scope) and returns when it closes.
class AppWindows {
public:
    virtual ~AppWindows() = default;

    struct CardFormatRequest {
        QString serial;       // the card to format
        int fileSystem = 0;   // the card format type: 0 FAT32, 1 exFAT, 2 Kiv UDF
        bool quick = false;   // false: full format
    };
    // The card format progress panel: formats, shows progress, reports. Answers whether the
    // card was formatted (false: refused, failed or cancelled; the panel has told the user).
    virtual bool runCardFormat(const CardFormatRequest& request) = 0;

    struct BackupRequest {
        QString serial;               // the card to back up
        QString sourceDirectory;      // the card's mount path
        QStringList destinations;     // 1 to 3 folders, in the order of the tab's rows
        QList<bool> enabled;          // per destination: whether it is used (as many as destinations)
        QString folderName;           // the backup folder made in each used destination ("yyyyMMdd_nnnn")
        bool verify = false;          // compare by MD5 after copying
    };
    // The backup controller: copies, verifies, reports. Answers whether every copy finished
    // (and, when asked, verified).
    virtual bool runBackup(const BackupRequest& request) = 0;

    // The reader firmware-update dialog for the readers of kind connected now.
    virtual void runFirmwareUpdate(ReaderKind kind) = 0;
    // The dialog in the mode of kind over the given readers (by serial): the whole reader list
    // from the Tools menu, one reader after a connect prompt. Default: runFirmwareUpdate(kind).
    virtual void runFirmwareUpdateWithAdaptorList(ReaderKind kind, const QStringList& readerSerials) {
        (void)readerSerials;
        runFirmwareUpdate(kind);
    }
    // The multi-card format dialog.
    virtual void runMultiFormat() = 0;
    // The rewriting-life alert setting dialog; answers 1 when stored.
    virtual int runRewritingLifeSetting() = 0;
    // The feature settings dialog; answers 1 when stored.
    virtual int runFeatureSetting() = 0;

    struct StorageFormatRequest {
        QString serial;        // the drive (its first member's serial)
        QString target;        // the disk or volume chosen in the pop-up, as its title reads
        bool wholeDisk = true; // false: one volume
        QString fileSystem;    // one of the pop-up's file-system names
        QString volumeLabel;   // already checked and trimmed (and set on the target)
        bool quick = true;
        int formatType = -1;   // 0 FAT32, 1 HFS+, 2 exFAT (the storage format's numbering)
        bool spinner = false;  // the sheet: a spinner (true) or a progress bar
        std::shared_ptr<StorageDisk> disk;      // the disk formatted whole, or the volume's disk
        std::shared_ptr<StorageVolume> volume;  // the volume formatted; null for a whole disk
    };
    // The storage format progress sheet. Answers whether the drive was formatted.
    virtual bool runStorageFormat(const StorageFormatRequest& request) = 0;

    // The record editors (the card's and the drive's library record) for a new or known
    // device; answer 1 when the record was saved.
    virtual int runCardRecordEditor(const QString& serial) = 0;
    virtual int runStorageRecordEditor(const QString& serial) = 0;

    // Tells the display program that the card library's names changed ("OrluneEditedNotification"
    // on the session bus): after each successful save of a card record and after a card record is
    // removed. Default: nothing (no bus).
    virtual void postCardLibraryEdited() {}
};

// What the main window's parts share. The shell makes it at start-up and outlives the tabs.
struct AppContext {
    UiPort& ui;
    ModalScopeDispatcher& dispatcher;
    NotificationCenter& notifications;  // where the watcher posts
    std::function<DeviceWatcher*()> watcher;  // null result: no device detection
    QSettings& settings;
    AppWindows& windows;
};

#pragma once
// The backup of one source folder into a new folder (destName) in up to three locations,
// numbered 1 to 3 in the order they were added, with an optional MD5 verification of every
// copy. A caller makes one controller per backup, configures it and runs it once, on the main
// thread; the run is modal (a progress window with Cancel) and answers whether the backup, and
// the verification when asked, succeeded. Every outcome is told to the user through the port.
//
// Two engines: runBackupNewFunc drives the multi-destination engine (the source read once,
// hashed while copied, each copy read back); runBackup drives the controller's own graph of
// copy, hash and verify operations over the single-destination copy manager (BackupOperations.h).
// Both share the checks before the backup (preflight), the confirmation, the FAT32 file-size
// check, the progress window and the result messages.
//
// Soundness rules beyond the plain checks:
// - A location is the source, lies inside it, or equals another location when the path strings
//   say so, or their canonical paths do, or the (device, inode) of the folders do: a symbolic
//   link into the source or a second spelling of one folder is refused before anything is copied.
// - The FAT32 check looks at every regular file the engines copy, hidden ones included, and
//   asks the file system of the location's real mount.
// - A regular file that cannot be hashed never verifies ("0" stands only for folders).
//
// Threads: the file list and the operations run on worker threads, the engine on its own; what
// they change is atomic and every change posts an event that wakes the waiting main loop. A
// controller destroyed after a cancel is never called back: the engine's delegate is a relay
// the engine owns, which the controller detaches before it goes.
#include "app/core/AppContext.h"
#include "app/core/ModalScope.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace HXB {
class MSFileOps;
class MSBackupManagerNew;
}  // namespace HXB

class UiPort;
class BaseOperation;
class BackupEngineRelay;

// The progress window as the controller drives it (the widgets give MSProgressWindow behind
// it; tests give a recorder). Main thread only.
class BackupProgress {
public:
    virtual ~BackupProgress() = default;
    virtual void setMinValue(double value) = 0;
    virtual void setMaxValue(double value) = 0;
    virtual void setDoubleValue(double value) = 0;
    virtual void incrementBy(double delta) = 0;
    virtual void setInformation(const QString& text) = 0;
    virtual void startAnimation() = 0;
    // Shows the window (application-modal) and raises it.
    virtual void makeKeyAndOrderFront() = 0;
    virtual void orderOut() = 0;
};
// Makes the window titled title with a Cancel button whose click calls userCancel (on the
// main thread).
using BackupProgressFactory =
    std::function<std::unique_ptr<BackupProgress>(const QString& title, std::function<void()> userCancel)>;

// What the checks ask about volumes. The system's answers come from statvfs and the mount table
// of the installed machine; tests give their own.
class BackupVolumes {
public:
    virtual ~BackupVolumes() = default;
    // Bytes in use on the file system holding path (its size less its free bytes); nullopt with
    // error set when they cannot be read.
    virtual std::optional<std::uint64_t> usedBytes(const QString& path, QString& error) = 0;
    // The file system holding path: an identity shared by every path on it and the bytes free
    // to the user; nullopt when it cannot be examined (it then counts 0 free bytes).
    struct Volume {
        std::uint64_t id = 0;
        std::uint64_t freeBytes = 0;
    };
    virtual std::optional<Volume> volumeOf(const QString& path) = 0;
    // The volume kind of the mount holding path ("msdos", "exfat", ...); empty when unknown.
    virtual QString fileSystemKind(const QString& path) = 0;
};
std::unique_ptr<BackupVolumes> systemBackupVolumes();

class BackupController {
public:
    // Backup status: 0 cancelled, 1 running or succeeded, 2 a location failed, 3 all failed.
    enum : std::int64_t { kCancelled = 0, kRunning = 1, kSomeFailed = 2, kAllFailed = 3 };
    // The largest file a FAT32 volume holds.
    static constexpr std::uint64_t kFat32MaxFileBytes = 4294967295ULL;
    // The longest path (bytes) a location may end up with.
    static constexpr int kMaxPathBytes = 1024;

    // ui shows every message; dispatcher's modal scope is held for the whole run; progress makes
    // the window. volumes: null for the system's.
    BackupController(UiPort& ui, ModalScopeDispatcher& dispatcher, BackupProgressFactory progress,
                     std::unique_ptr<BackupVolumes> volumes = nullptr);
    ~BackupController();
    BackupController(const BackupController&) = delete;
    BackupController& operator=(const BackupController&) = delete;

    // ---- Configuration (in this order) ----
    void setSourceDirectory(const QString& path);  // kept standardized
    const QString& sourceDirectory() const { return m_sourceDirectory; }
    // Appends a location (path standardized; null becomes empty); answers its index.
    int addDestinationDirectory(const QString& path, bool enabled);
    void removeDestinationDirectoryAtIndex(int index);
    void removeAllDestinationDirectories();
    void setDestName(const QString& name) { m_destName = name; }
    const QString& destName() const { return m_destName; }
    void setCompareMode(bool compare) { m_compareMode = compare; }
    bool compareMode() const { return m_compareMode; }
    // File operations the engines copy with (tests: fault rules); null for the system's.
    void setFileOps(HXB::MSFileOps* fileOps) { m_fileOps = fileOps; }

    // ---- Runs (modal; each answers backupSucceeded) ----
    bool runBackup();
    bool runBackupNewFunc();
    bool backupSucceeded() const { return m_backupSucceeded; }
    std::int64_t backupStatus() const { return m_backupStatus.load(); }

    // ---- Parts, public for their tests ----
    // Shows the first problem and answers false, or true when the backup may start.
    bool preflight();
    // Whether ancestor's components are a prefix of path's (no components: everything).
    static bool isSubDirectory(const QString& path, const QString& ancestor);
    // The same judged also by canonical paths and by the folders' (device, inode).
    static bool liesInside(const QString& path, const QString& ancestor);
    static bool isSameFolder(const QString& first, const QString& second);
    bool isFat32Format(const QString& path);
    // Whether a regular file below path (hidden ones included, links not followed) is larger
    // than kFat32MaxFileBytes.
    static bool isFat32FileSizeOver(const QString& path);
    // The relative paths the verification compares: folders and regular files, walk order,
    // what lies in a hidden entry directly in the source skipped (as the multi-destination engine
    // does), hidden entries deeper down included, links not followed. cancel: stops
    // the walk early when it reads true. nullopt when the walk failed.
    static std::optional<QStringList> listFiles(const QString& source, const std::atomic<std::int64_t>* status);
    // MD5 of the file as 32 uppercase hex digits, read in 1 MiB pieces; nullopt when the file
    // cannot be opened or read. Stops early (nullopt) when status becomes 0.
    static std::optional<QString> fileMD5(const QString& path, const std::atomic<int>* status = nullptr);
    // The location's "failure" marks, by index.
    QList<bool> failures() const;
    // The bar's maximum for n enabled locations.
    static double progressMaximum(int enabled, bool compare, bool newPath);

    // Tests: the engine of the last new-path run, alive while its thread works (after a cancel
    // it removes what it made).
    std::weak_ptr<HXB::MSBackupManagerNew> lastEngine() const { return m_lastEngine; }
    // Tests: called on the main thread once the progress window shows.
    std::function<void(BackupProgress&)> onProgressShown;
    // Of the last run: the increments the engines reported, and the updates the window got
    // (the increments summed over kProgressCoalesceMs).
    int incrementsReceived() const { return m_incrementsReceived; }
    int progressEvents() const { return m_progressEvents; }
    static constexpr int kProgressCoalesceMs = 40;

private:
    friend class BackupEngineRelay;
    struct Location {
        QString path;
        bool enabled = false;
        bool failure = false;
        bool folderExisted = false;  // the run's folder was there before it
    };

    bool confirmAndCheckFat();
    bool beginProgress(bool newPath);
    void endProgress();
    void waitWhile(const std::function<bool()>& condition);
    void showBackupResult();
    // more: a paragraph after the code's informative text.
    void showError(const QString& code, const QString& message, int number = 0, const QString& more = {});
    // Before a run: which locations hold the run's folder already (never removed after).
    void noteNewFolders();
    // After a failed run: removes the folder the run made in each failed location (every one
    // when the backup failed as a whole); answers what the user is told of it (empty: nothing).
    QString removeFailedCopies();
    // "Backup location N: folder" and a line end.
    QString locationLine(int number) const;
    void userCancel();
    void increment(double delta);
    void flushProgress();
    int enabledCount() const;
    // Posts an empty event to the main thread so that a waiting loop looks again.
    void wake();

    // Queue path.
    void addOperation(std::shared_ptr<BaseOperation> operation);
    void cancelAllOperations();
    void didFinishOperation(const std::shared_ptr<BaseOperation>& operation);
    void addHashOperationAfter(const BaseOperation& copy);
    void addVerifyOperationAfter(const BaseOperation& hash);
    int firstLocation() const;
    int locationFrom(const QString& path) const;

    // New path: the engine's reports.
    void engineIncrement(double delta);
    void engineResult(long code);

    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    BackupProgressFactory m_progressFactory;
    std::unique_ptr<BackupVolumes> m_volumes;
    HXB::MSFileOps* m_fileOps = nullptr;

    QString m_sourceDirectory;
    std::vector<Location> m_destinationDirectories;
    QString m_destName;
    bool m_compareMode = false;
    std::unique_ptr<BackupProgress> m_progressWindow;
    bool m_backupSucceeded = false;
    std::atomic<std::int64_t> m_backupStatus{kRunning};
    std::int64_t m_errorLocation = -1;
    QString m_sourceFailure;  // the engine's reason when the source side failed ("path: cause")
    int m_progressEvents = 0;
    int m_incrementsReceived = 0;
    double m_pendingIncrement = 0;
    bool m_flushScheduled = false;

    // Queue path (main thread only, but for the file list's hand-over).
    std::optional<std::map<QString, QString>> m_fileHashDictonary;
    std::map<QString, std::map<QString, QString>> m_destHashDictonary;
    std::vector<std::shared_ptr<BaseOperation>> m_workOperations;
    std::vector<std::thread> m_threads;
    QStringList m_filePaths;
    std::atomic<bool> m_backgroundTaskFinished{false};

    // New path.
    std::atomic<bool> m_isDoingBackup{false};
    std::shared_ptr<HXB::MSBackupManagerNew> m_backupMgr;
    std::weak_ptr<HXB::MSBackupManagerNew> m_lastEngine;
    std::shared_ptr<BackupEngineRelay> m_relay;

    QObject* m_context;  // owned; carries the workers' calls to the main thread
};

// The card tab's backup: the request's source, locations (all of them, used or not), folder name
// and verification, run by the engine the system calls for. Answers whether it succeeded.
bool runCardBackup(const AppWindows::BackupRequest& request, UiPort& ui, ModalScopeDispatcher& dispatcher,
                   BackupProgressFactory progress);

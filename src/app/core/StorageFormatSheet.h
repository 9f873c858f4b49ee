#pragma once
// The storage format's progress sheets: the one with a progress bar and its percentage
// (Indicator) and the one with a turning image (Circle). A sheet runs the disk's or volume's own
// format on a worker thread while it shows modally, keeps the display awake meanwhile, offers
// Cancel, and tells the outcome once, as an alert or an error panel through the port, by the
// format's result code.
//
// Threads: the sheet, its view and the result message live on the main thread. Four threads
// take part while a format runs:
// - the worker calls the target's execFormat with the sheet's delegate; progress and the result
//   reach the main thread queued (progress coalesced: at most one report waits at a time). A
//   format that throws, or ends without a result, ends the sheet with kUnreportedFailure;
// - the keep-awake thread holds the inhibitor while the format runs and is not cancelled;
// - the spinner thread (Circle only) moves the frame every 100 ms: for a disk until the disk
//   reports its cancel, for a volume until the sheet closes;
// - Cancel asks the target to stop on a thread of its own (the target's Cancel returns only
//   once the format has let go of it), so the main thread never waits for the format.
// Every thread is woken through a condition variable and joined before exec returns.
#include "app/core/AppContext.h"
#include "app/core/StorageTabRules.h"

#include "model/storage/StorageFormatDelegate.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class KeepAwakeInhibitor;
class ModalScopeDispatcher;
class StorageDisk;
class StorageFormatControl;
class StorageVolume;
class UiPort;

// What the sheet's window renders (the widgets, or a test's event loop). Main thread only.
class StorageSheetView {
public:
    virtual ~StorageSheetView() = default;
    virtual void setTexts(const QString& message, const QString& title) = 0;
    // Indicator: the bar's value and the percentage's text.
    virtual void setProgress(int percent, const QString& text) { (void)percent, (void)text; }
    // Circle: the frame shown, 0..kSpinnerFrames-1.
    virtual void showFrame(int frame) { (void)frame; }
    // Cancel was pressed: the button disables, the window shows that the format is stopping.
    virtual void showStopping() {}
    // Shows the window and runs its modal loop until finish() (or until the program quits).
    virtual void runModal() = 0;
    // Ends the modal loop and closes the window.
    virtual void finish() = 0;
};

// One format's target: the object whose delegate, Cancel and IsCanceled the sheet uses, whether
// it is a whole disk, and its format call.
struct StorageFormatTarget {
    StorageFormatControl* control = nullptr;
    bool wholeDisk = true;
    std::function<void(StorageFormatType type, bool full)> execFormat;
    static StorageFormatTarget disk(StorageDisk& disk);
    static StorageFormatTarget volume(StorageVolume& volume);
};

class StorageFormatSheet {
public:
    enum class Kind { Indicator, Circle };
    static constexpr int kSpinnerFrames = 8;
    static constexpr int kSpinnerPeriodMs = 100;
    // The code a format cancelled from the sheet ends with, whatever the format sent.
    static constexpr int kCancelled = -1;
    // The code of a format that threw or sent no result (the table shows it as "6900").
    static constexpr int kUnreportedFailure = 6900;
    // The keep-awake reason the desktop lists.
    static constexpr char kKeepAwakeReason[] = "ZAR performActivity";

    StorageFormatSheet(Kind kind, UiPort& ui, ModalScopeDispatcher& dispatcher, KeepAwakeInhibitor& inhibitor);
    ~StorageFormatSheet();
    StorageFormatSheet(const StorageFormatSheet&) = delete;
    StorageFormatSheet& operator=(const StorageFormatSheet&) = delete;

    Kind kind() const { return m_kind; }
    // The window; set before setMessage and exec, outlives them.
    void setView(StorageSheetView* view) { m_view = view; }

    // Window title and message; the percentage back to 0.
    void setMessage(const QString& message, const QString& title);

    // Formats target as type (0 FAT32, 1 Mac OS Extended, 2 exFAT), full or quick, with the
    // sheet shown modally; tells the outcome and answers the code it told (kCancelled after
    // Cancel). A format already running on this sheet, or a target without control, answers
    // kUnreportedFailure at once.
    int execDiskFormat(StorageDisk& disk, int formatType, bool full);
    int execVolumeFormat(StorageVolume& volume, int formatType, bool full);
    int execFormat(const StorageFormatTarget& target, int formatType, bool full);

    // The Cancel button (and closing the window): once per format.
    void clickCancel();

    // The outcome of code as an alert or an error panel (the table of storageFormatResultMessage;
    // "FAT32" in the text becomes "exFAT" for an exFAT format refused for its size).
    void showFormatStoreageResultMessage(int code);

    // State, for the view and tests (main thread).
    bool isRunning() const { return m_running; }
    bool isCancelling() const { return m_isCancel.load(); }
    int progress() const { return m_progress; }
    int frame() const { return m_frame.load(); }

    // Runs on the main thread each time the sheet has shown (inside its modal loop); for tests.
    std::function<void()> onShown;

private:
    class Delegate;
    friend class Delegate;
    void formatComplete(int result);
    void setProgres(int percent);
    void keepAwake();
    void animate();
    bool targetStillFormats() const;
    void stopThreads();
    void startCanceller();

    const Kind m_kind;
    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    KeepAwakeInhibitor& m_inhibitor;
    StorageSheetView* m_view = nullptr;
    QObject m_context;  // carries the queued calls to the main thread
    std::unique_ptr<Delegate> m_delegate;
    // The worker's reports on their way to the main thread.
    std::atomic<int> m_pendingPercent{0};
    std::atomic<bool> m_progressPosted{false};
    std::atomic<bool> m_resultSent{false};
    std::atomic<bool> m_formatReturned{false};  // the worker's format call has returned

    int m_formatType = 0;
    StorageFormatTarget m_target;
    bool m_running = false;
    bool m_finished = false;
    int m_code = kUnreportedFailure;
    int m_progress = 0;
    std::atomic<bool> m_isCancel{false};
    std::atomic<int> m_frame{0};
    std::atomic<bool> m_framePosted{false};

    std::mutex m_wakeMutex;
    std::condition_variable m_wake;  // the keep-awake and spinner threads' sleeps
    bool m_stop = false;             // under m_wakeMutex: the sheet closes
    std::thread m_worker, m_keepAwake, m_spinner, m_canceller;
};

// The program's storage format command as far as the sheets go: the request's target, the sheet
// it names (spinner or bar) with "MESSAGE_NOW_FORMAT" and "TITLE_FORMAT", the format, and
// whether it succeeded. makeView builds the sheet's window.
class StorageFormatSheets {
public:
    using ViewFactory = std::function<std::unique_ptr<StorageSheetView>(StorageFormatSheet& sheet)>;
    StorageFormatSheets(UiPort& ui, ModalScopeDispatcher& dispatcher, KeepAwakeInhibitor& inhibitor, ViewFactory makeView)
        : m_ui(ui), m_dispatcher(dispatcher), m_inhibitor(inhibitor), m_makeView(std::move(makeView)) {}

    // Formats the request's volume, or its disk when it names no volume. A request without a
    // target or with a type outside 0..2 is refused (logged) without a sheet.
    bool runStorageFormat(const AppWindows::StorageFormatRequest& request);

    // Each sheet as it is made, before it runs; for tests.
    std::function<void(StorageFormatSheet&)> onSheet;

private:
    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    KeepAwakeInhibitor& m_inhibitor;
    ViewFactory m_makeView;
};

#pragma once
// The modal progress panel of card formats (one card or several) and reader firmware updates.
// The caller sets the message and title, hands the panel the cards or readers, and the start
// method returns when the job has ended and its one outcome message has been shown.
//
// Threads. The job runs on one worker thread that drives the devices one after another, with
// the panel's relay as their delegate. The relay queues every report to the main thread without
// making the worker wait; progress is coalesced (one queued call carries whatever accumulated
// since the last one), so a device that reports at a high rate cannot flood the main loop. After
// its loop the worker always posts "job done", the last call it queues; the panel's loop ends on
// it, so the worker has nothing left to do when it is joined. An item that ended (or threw)
// without an end report counts as failed. Cancel runs on a helper thread (a device's Cancel
// waits for its running operation to let go), repeated until the item's call has returned (a
// cancel between the item's start and its operation's lock would be dropped otherwise): the
// panel shows that it is stopping and shows the
// cancel message once the worker has ended; end reports after the cancel are ignored. Every job
// shows exactly one outcome message.
//
// The job's kind is given explicitly; the title is only displayed. The panel owns its devices
// (shared) for the whole job, including a reader object made only for it.
//
// The panel itself is QtCore only: a view renders it (the program's window, the tests' recorder).
// Main thread only, except where a member says otherwise.
#include "app/core/ModalScope.h"

#include "model/cards/DeviceAbstractDelegate.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class DeviceAbstract;
class QEventLoop;
class QObject;
class UiPort;
class WqAdaptor;
class WqMedia;

// What the panel shows. Calls come on the main thread.
class ProgressPanelView {
public:
    virtual ~ProgressPanelView() = default;
    // The panel appears (modal) with its title and message, the bar and its text at 0.
    virtual void showPanel(const QString& title, const QString& message) = 0;
    // bar: 0..100; value: the progress text (bar / 100.0).
    virtual void setProgress(int bar, double value) = 0;
    // Cancel was clicked: the button disables, the panel shows that it is stopping.
    virtual void setStopping() = 0;
    // The panel goes (before the outcome message shows).
    virtual void hidePanel() = 0;
};

// The reader model of a firmware update, as the dialog and the panel number them.
enum FirmwareMode : int { kFirmwareKR41 = 0, kFirmwareKR42 = 1, kFirmwareKR43 = 2, kFirmwareKW500 = 3 };

class Panel_Progress {
public:
    enum class Job { FormatOne, FormatSeveral, FirmwareUpdate };
    enum class Outcome { Completed, Failed, Cancelled };

    Panel_Progress(UiPort& ui, ModalScopeDispatcher& dispatcher, ProgressPanelView& view);
    // Waits for a job's threads (there are none once a start method has returned).
    ~Panel_Progress();
    Panel_Progress(const Panel_Progress&) = delete;
    Panel_Progress& operator=(const Panel_Progress&) = delete;

    void setMessage(const QString& message, const QString& title);

    // Formats cards in order with type (0 FAT32, 1 exFAT, 2 Kiv UDF) and mode (0 full, 1 quick).
    // kind: FormatOne or FormatSeveral (which failure message shows). Returns when it has ended.
    Outcome startFormat(Job kind, int type, int mode, std::vector<std::shared_ptr<WqMedia>> cards);
    // Updates readers in order with the image of mode (FirmwareMode; another number loads none).
    Outcome startFWUpdate(std::vector<std::shared_ptr<WqAdaptor>> readers, int mode);

    // The cancel button.
    void cancel_Click();
    // The application's quit ends every running loop, the panel's too: the job is then cancelled
    // and waited for on the main thread, and the cancel message shows (never a completion).

    // The firmware image of mode from the resource folder; none when missing or mode is not 0..3.
    using ImageLoader = std::function<std::optional<QByteArray>(int mode)>;
    static std::optional<QByteArray> loadFirmwareImage(int mode);
    // Where the image of mode is looked for (installed or not); empty outside 0..3.
    static QString firmwareImagePath(int mode);
    // Tests: another loader (called on the worker thread).
    void setImageLoader(ImageLoader loader) { m_loadImage = std::move(loader); }

    // The outcome texts: the code, message key and informative text of a cancelled or failed
    // update of mode (empty code and text outside 0..3), failures the readers' serials.
    struct Message {
        QString code, messageKey, informative;
    };
    static Message updateCancelMessage(int mode);
    static Message updateFailureMessage(int mode, const QStringList& failedSerials);
    // The update of mode found no image: the failure's code, "MESSAGE_ERROR_UPDATE_IMAGE", and
    // the image's path with the readers left unchanged.
    static Message imageMissingMessage(int mode, const QStringList& readers);
    // The failed cards of a format: one or several (names, in the order they failed).
    static Message formatFailureMessage(Job kind, const QStringList& failedNames);

    // Tests and the bench: the bar now; called on the main thread once the panel shows (inside
    // its modal loop).
    int bar() const { return m_bar; }
    std::function<void()> onShown;
    // Queued calls the worker made to the main thread in this job (reports and flushes).
    int queuedCalls() const { return m_queuedCalls.load(); }

private:
    class Relay;
    using Runner = std::function<void(DeviceAbstract& item, int index)>;
    Outcome run(Job kind, std::vector<std::shared_ptr<DeviceAbstract>> items, Runner runner,
                std::function<void()> before);
    void post(std::function<void()> fn);
    // Main-thread handlers.
    void progressArrived(std::size_t item);
    void finishArrived(const QString& text);
    void jobDone();
    void setBar(int total);
    void decideFailures();
    QString failedName(int index) const;
    void showOutcome();
    // Cancels item until the worker's call of it has returned (any thread but the worker's).
    void cancelUntilReturned(const std::shared_ptr<DeviceAbstract>& item);
    static constexpr int kCancelRepeatMs = 5;

    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    ProgressPanelView& m_view;
    ImageLoader m_loadImage;
    QString m_message;
    QString m_title;

    // The running job (main thread unless noted).
    Job m_kind = Job::FormatOne;
    int m_mode = 0;
    std::vector<std::shared_ptr<DeviceAbstract>> m_items;
    std::vector<bool> m_reported;
    QStringList m_failures;
    int m_endCount = 0;
    int m_total = 0;
    int m_bar = 0;
    bool m_decided = false;   // every item has reported: the outcome is known
    bool m_cancelled = false; // the cancel button was clicked (or the loop was ended from outside)
    bool m_jobDone = false;   // the worker's last call arrived
    QEventLoop* m_loop = nullptr;
    std::unique_ptr<QObject> m_context;  // queued calls from the worker land on it
    std::unique_ptr<Relay> m_relay;
    // Per item: progress not yet shown, and whether a flush of it is queued (worker and main).
    std::unique_ptr<std::atomic<int>[]> m_pending;
    std::unique_ptr<std::atomic<bool>[]> m_flushQueued;
    std::atomic<int> m_queuedCalls{0};
    std::atomic<bool> m_imageMissing{false};  // the update's image could not be loaded (worker)
    // Shared with the worker and the canceller.
    std::mutex m_mutex;
    bool m_stop = false;                              // guarded: no item starts after a cancel
    std::shared_ptr<DeviceAbstract> m_current;        // guarded: the item running
    std::thread m_worker;
    std::thread m_canceller;
};

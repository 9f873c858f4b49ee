/*
 * Runs a card format or a folder backup while the caller waits in a nested event loop under a
 * modal progress window. Each run first checks its request and reports a bad one through the port
 * before the window opens. A receiver object then turns the job's reports into progress and a
 * recorded outcome, and passes the user's cancel on. When the loop ends, the window is detached
 * from the receiver and closed, and the recorded outcome picks the closing alert and the return
 * value.
 */
#include "app/widgets/MinimalCardWindows.h"

#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"
#include "app/widgets/MSProgressWindow.h"

#include "drive/MSBackupManagerNew.h"
#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/cards/WqMedia.h"
#include "model/dispatch/MainThreadDelegate.h"
#include "model/watcher/DeviceWatcher.h"

#include <QDir>
#include <QDialog>
#include <QEventLoop>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Receives a card format's reports on the main thread and the window's cancel.
class FormatReceiver final : public DeviceAbstractDelegate, public MSProgressWindowDelegate {
public:
    FormatReceiver(MSProgressWindow& window, WqMedia& card) : m_window(window), m_card(card) {}
    // Destroying a std::thread that is still joinable ends the program, so a cancel under way is
    // waited for here.
    ~FormatReceiver() override {
        if (m_canceller.joinable()) m_canceller.join();
    }
    void FormatInProgress(int increment) override {
        // Reports are increments, not totals, and are clamped to the maximum: at 95 of 100, an
        // increment of 10 gives 100.
        m_window.setDoubleValue(std::min(m_window.maxValue(), m_window.doubleValue() + increment));
    }
    void FormatDidFinished(const QString& result) override {
        finished = true;
        // The first character decides: a text starting with "1" is a success, anything else, an
        // empty text too, a failure.
        succeeded = result.startsWith(QLatin1Char('1'));
    }
    void progressWindowDidUserCancel(MSProgressWindow*, QObject*) override {
        // A second cancel must not get past this line: assigning to m_canceller while it is
        // joinable would end the program.
        if (cancelled) return;
        cancelled = true;
        // Cancel waits for the running format to reach a check: never on the main thread.
        m_canceller = std::thread([card = &m_card] { card->Cancel(); });
    }

    bool finished = false;
    bool succeeded = false;
    bool cancelled = false;

private:
    MSProgressWindow& m_window;
    WqMedia& m_card;
    std::thread m_canceller;
};

class BackupReceiver final : public HXB::MSBackupManagerNewDelegate, public MSProgressWindowDelegate {
public:
    BackupReceiver(MSProgressWindow& window, QEventLoop& loop) : m_window(window), m_loop(loop) {}
    void backupMgrIncrementBy(HXB::MSBackupManagerNew&, double increment) override {
        m_window.setDoubleValue(std::min(m_window.maxValue(), m_window.doubleValue() + increment));
    }
    bool backupMgrBackupFailed(HXB::MSBackupManagerNew&, const std::string&) override { return false; }
    void backupMgrBackupResult(HXB::MSBackupManagerNew&, long r) override {
        result = r;
        m_loop.quit();
    }
    void backupMgrFailureReason(HXB::MSBackupManagerNew&, const std::string& target, const std::string& reason) override {
        ModelLog::write(QStringLiteral("Backup: %1 %2").arg(QString::fromStdString(target), QString::fromStdString(reason)));
        // Kept as the full target path, which failedList compares with the paths it builds. As a
        // set, it holds a target once however many failures it reports.
        failedTargets.insert(QString::fromStdString(target));
    }
    void progressWindowDidUserCancel(MSProgressWindow*, QObject*) override {
        if (auto m = manager.lock()) m->cancel();
    }

    long result = -1;
    QSet<QString> failedTargets;
    // Weak, so the receiver does not keep the manager alive; a cancel after the manager has gone
    // does nothing.
    std::weak_ptr<HXB::MSBackupManagerNew> manager;

private:
    MSProgressWindow& m_window;
    QEventLoop& m_loop;
};

} // namespace

MinimalCardWindows::MinimalCardWindows(UiPort& ui, ModalScopeDispatcher& dispatcher,
                                       std::function<DeviceWatcher*()> watcher)
    : m_mainLoop(std::make_unique<MainLoopDispatcher>()), m_ui(ui), m_dispatcher(dispatcher),
      m_watcher(std::move(watcher)) {}

MinimalCardWindows::~MinimalCardWindows() = default;

bool MinimalCardWindows::runCardFormat(const CardFormatRequest& request) {
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    // The shared pointer keeps the card alive for the whole run, even if the watcher lets go of
    // it. A missing watcher and an unknown serial both leave it null and end in the 2002 panel.
    const std::shared_ptr<WqMedia> card = w ? w->getDeviceAtSerial(request.serial) : nullptr;
    if (!card || request.fileSystem < WqMedia::kFileSystemFat32 || request.fileSystem > WqMedia::kFileSystemKivUdf) {
        m_ui.errorPanel(QStringLiteral("2002"), QStringLiteral("MESSAGE_ERROR_FORMAT"), loc("ERROR_2002"));
        return false;
    }
    MSProgressWindow window(loc("TITLE_FORMAT"), true, &m_dispatcher);
    window.setInformation(loc("MESSAGE_NOW_FORMAT"));
    window.setMinValue(0);
    window.setMaxValue(100);
    window.setDoubleValue(0);
    QObject context;  // the worker's reports are queued to it
    QEventLoop loop;
    {
        FormatReceiver receiver(window, *card);
        window.setDelegate(&receiver);
        MainThreadDeviceDelegate relay(&context, &receiver);
        card->SetDelegate(&relay);
        const int type = request.fileSystem;
        const int option = request.quick ? WqMedia::kOptionQuick : WqMedia::kOptionFull;
        // Reports and the end are queued to the same context in order: the finish report (if
        // any) is handled before the loop ends.
        std::thread worker([&card, &context, &loop, type, option] {
            (void)card->ExecuteFormat(type, option, 0);
            postToContext(&context, [&loop] { loop.quit(); });
        });
        window.makeKeyAndOrderFront();
        if (onProgressShown) onProgressShown(window.window());
        loop.exec();
        worker.join();
        // Cleared after the join, when the format can no longer report, and before the block ends,
        // because relay and receiver are locals that the card and the window would otherwise still
        // point to.
        card->SetDelegate(nullptr);
        window.setDelegate(nullptr);
        window.close();
        const bool succeeded = receiver.finished && receiver.succeeded;
        // A cancel that came too late does not hide a success: with cancelled and succeeded both
        // true, the run goes on to "MESSAGE_COMPLETE".
        if (receiver.cancelled && !succeeded) {
            m_ui.errorPanel(QStringLiteral("2003"), QStringLiteral("MESSAGE_CANCEL"), loc("ERROR_2003"));
            return false;
        }
        if (!succeeded) {
            // No finish report counts as a failure: a format is never reported done unseen.
            m_ui.errorPanel(QStringLiteral("2002"), QStringLiteral("MESSAGE_ERROR_FORMAT"), loc("ERROR_2002"));
            return false;
        }
    }
    // The receiver is gone by now, so its cancel thread has ended before this alert shows.
    UiAlert done;
    done.style = AlertStyle::Informational;
    done.messageText = loc("MESSAGE_COMPLETE");
    m_ui.alert(done);
    return true;
}

bool MinimalCardWindows::runBackup(const BackupRequest& request) {
    // Takes finished text rather than a key, since callers have already filled in the location
    // numbers. It returns false so that a caller can return its result directly.
    const auto fail = [this](const char* code, const QString& message) {
        UiAlert panel = errorPanelAlert(QString::fromLatin1(code), QString(), QString());
        panel.messageText = message;
        m_ui.alert(panel);
        return false;
    };
    // The enabled destinations: existing folders, no two the same.
    QStringList used;
    // Runs parallel to used and holds each folder's 1-based place in the request. With the first
    // of three destinations disabled, numbers is {2, 3}, and a failure of used[0] is shown as
    // location 2.
    QList<int> numbers;
    for (int i = 0; i < request.destinations.size(); ++i) {
        // A destination without a flag counts as disabled.
        if (!request.enabled.value(i)) continue;
        const QString path = request.destinations[i];
        if (path.isEmpty() || !QFileInfo(path).isDir())
            return fail("1007", loc("ERROR_1007").replace(QStringLiteral("%@"), QString::number(i + 1)));
        if (used.contains(path)) return fail("1005", loc("ERROR_1005"));
        used << path;
        numbers << i + 1;
    }
    if (used.isEmpty()) return fail("1007", loc("ERROR_1007").replace(QStringLiteral("%@"), QStringLiteral("1")));
    // An empty set lists every location in use; otherwise just those whose target path is in the
    // set.
    const auto failedList = [&](const QSet<QString>& failed) {
        QString list;
        for (int k = 0; k < used.size(); ++k)
            if (failed.isEmpty() || failed.contains(QDir(used[k]).filePath(request.folderName)))
                list += loc("Backup location %@\n").replace(QStringLiteral("%@"), QString::number(numbers[k]));
        return loc("Backup to\n%@ failed.").replace(QStringLiteral("%@"), list);
    };
    if (request.sourceDirectory.isEmpty() || !QFileInfo(request.sourceDirectory).isDir() ||
        request.folderName.isEmpty())
        return fail("1004", failedList({}));
    std::vector<std::string> targets;
    for (const QString& path : used) {
        // Must be built exactly as in failedList, or a failed target would not be matched to its
        // location.
        const QString target = QDir(path).filePath(request.folderName);
        // mkpath also succeeds when the folder already exists, so an earlier backup folder of that
        // name is used again.
        if (!QDir().mkpath(target)) return fail("1004", failedList({}));
        targets.push_back(target.toStdString());
    }

    MSProgressWindow window(loc("Backup"), true, &m_dispatcher);
    window.setInformation(loc("MESSAGE_BACKING_UP"));
    window.setMinValue(0);
    // The receiver clamps to this maximum: at 100, an increment of 5 moves the bar to 105 with
    // verification and leaves it at 100 without.
    window.setMaxValue(request.verify ? 200 : 100);
    window.setDoubleValue(0);
    QEventLoop loop;
    auto receiver = std::make_shared<BackupReceiver>(window, loop);
    auto manager = HXB::MSBackupManagerNew::initWithSourceDirectory(request.sourceDirectory.toStdString(), targets,
                                                                    request.verify);
    // Set before the start, so that a cancel finds the manager from the first moment.
    receiver->manager = manager;
    window.setDelegate(receiver.get());
    // The loop is left when the result is reported, so it is entered only after a successful
    // start.
    if (!manager->backupWithDelegate(receiver, *m_mainLoop)) {
        window.setDelegate(nullptr);
        return fail("1004", failedList({}));
    }
    window.makeKeyAndOrderFront();
    if (onProgressShown) onProgressShown(window.window());
    loop.exec();
    window.setDelegate(nullptr);
    window.close();
    switch (receiver->result) {
    case HXB::MSBackupManagerNew::kResultSuccess: {
        UiAlert done;
        done.style = AlertStyle::Informational;
        done.messageText = loc("MESSAGE_COMPLETE");
        m_ui.alert(done);
        return true;
    }
    case HXB::MSBackupManagerNew::kResultCancelled: return fail("1003", loc("ERROR_1003"));
    // Lists the destinations that reported a failure, or all of them if none was recorded.
    case HXB::MSBackupManagerNew::kResultDestinationFailed: return fail("1004", failedList(receiver->failedTargets));
    default: return fail("1004", failedList({}));
    }
}

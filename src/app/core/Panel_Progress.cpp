/*
 * Runs a format or firmware job on a worker thread while a nested event loop keeps the panel
 * alive, then shows one closing message. startFormat and startFWUpdate wrap their devices and a
 * runner for run(), whose worker drives the items in turn; Relay queues the device reports back to
 * the panel's thread, where progressArrived and finishArrived keep the totals and jobDone ends the
 * loop. The worker and the cancelling side share m_stop and m_current under m_mutex, and progress
 * crosses over in atomics. setMessage has to come before a start, since run() reads the title and
 * message when it shows the panel.
 */
#include "app/core/Panel_Progress.h"

#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Resources.h"
#include "model/base/Strings.h"
#include "model/cards/WqMedia.h"
#include "model/dispatch/MainThreadDelegate.h"
#include "model/readers/WqAdaptor.h"
#include "model/utility/Func_Class.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// The KR42's text with the model's name in its place.
QString forModel(const char* key, int mode) {
    // Any other mode keeps the text as loaded, and a text that does not contain the KR42's name
    // passes unchanged.
    QString text = loc(key);
    if (mode == kFirmwareKR43) text.replace(QStringLiteral("MOLA-KR42"), QStringLiteral("MOLA-KR43"));
    if (mode == kFirmwareKW500) text.replace(QStringLiteral("MOLA-KR42"), QStringLiteral("MOLA-KW500"));
    return text;
}

struct ImageFile {
    const char* name;
    const char* type;
};
// Indexed directly by the firmware mode, so the entries must stay in the order of the mode
// constants from kFirmwareKR41 to kFirmwareKW500; swapping two would hand a reader another model's
// image. Both users check the mode's range before they index.
constexpr ImageFile kImages[] = {
    {"Pelorin_Quoveta_R_target_1.06", "bin"},
    {"FW_KR42_V212", "ROM"},
    {"KR43_FW_V216_ALL", "ROM"},
    {"KW500_FW_V216_ALL", "ROM"},
};

} // namespace

// Runs on the worker (the devices report on the thread that drives them): queues each report to
// the panel without waiting. Progress accumulates in the running item's own pending sum with at
// most one flush of it queued at a time, so that a flush never carries a later item's progress
// ahead of an earlier item's end report.
class Panel_Progress::Relay final : public DeviceAbstractDelegate {
public:
    explicit Relay(Panel_Progress& panel) : m_panel(panel) {}
    // The worker sets this before it runs the item, and the reports come on that same thread, so
    // m_index needs no lock.
    void setItem(int index) { m_index = index; }
    void FormatInProgress(int increment) override { progress(increment); }
    void UpdateInProgress(int increment) override { progress(increment); }
    void FormatDidFinished(const QString& result) override { finish(result); }
    void UpdateDidFinished(const QString& result) override { finish(result); }

private:
    void progress(int increment) {
        const auto i = static_cast<std::size_t>(m_index);
        // The sum is raised before the flag is tested, so the flush that is queued, or already
        // waiting, finds this increment. Three reports of 5 that arrive before the panel gets to
        // run queue one call, which takes 15.
        m_panel.m_pending[i].fetch_add(increment);
        if (!m_panel.m_flushQueued[i].exchange(true))
            m_panel.post([p = &m_panel, i] { p->progressArrived(i); });
    }
    // The text is copied into the call because it is read later, on the panel's thread.
    void finish(const QString& result) {
        m_panel.post([p = &m_panel, result] { p->finishArrived(result); });
    }
    Panel_Progress& m_panel;
    int m_index = 0;
};

Panel_Progress::Panel_Progress(UiPort& ui, ModalScopeDispatcher& dispatcher, ProgressPanelView& view)
    : m_ui(ui), m_dispatcher(dispatcher), m_view(view), m_loadImage(&Panel_Progress::loadFirmwareImage),
      m_context(std::make_unique<QObject>()), m_relay(std::make_unique<Relay>(*this)) {}

// Destroying a std::thread that is still joinable ends the program, so both are joined here in
// case run() has not done it.
Panel_Progress::~Panel_Progress() {
    if (m_worker.joinable()) m_worker.join();
    if (m_canceller.joinable()) m_canceller.join();
}

void Panel_Progress::setMessage(const QString& message, const QString& title) {
    m_message = message;
    m_title = title;
}

QString Panel_Progress::firmwareImagePath(int mode) {
    if (mode < kFirmwareKR41 || mode > kFirmwareKW500) return {};
    const ImageFile& image = kImages[mode];
    // Built without looking whether the file exists, because imageMissingMessage uses it to tell
    // the user where the image belongs.
    return Resources::directory() + QLatin1Char('/') + QLatin1String(image.name) + QLatin1Char('.') +
           QLatin1String(image.type);
}

// Keeps the code of the model's update failure, such as 4004 for the KR42, and replaces only the
// message key and the text.
Panel_Progress::Message Panel_Progress::imageMissingMessage(int mode, const QStringList& readers) {
    Message m = updateFailureMessage(mode, readers);
    QString list;
    for (const QString& serial : readers) list += QLatin1Char('\n') + serial;
    m.messageKey = QStringLiteral("MESSAGE_ERROR_UPDATE_IMAGE");
    m.informative = loc("MESSAGE_ERROR_UPDATE_IMAGE_PATH").replace(QStringLiteral("%@"), firmwareImagePath(mode)) +
                    QStringLiteral("\n") + list;
    return m;
}

// Answers nothing for a mode out of range, a file that is not found or cannot be opened, and a
// file that yields no bytes, so a caller that gets an image has at least one byte to send.
std::optional<QByteArray> Panel_Progress::loadFirmwareImage(int mode) {
    if (mode < kFirmwareKR41 || mode > kFirmwareKW500) return std::nullopt;
    const ImageFile& image = kImages[mode];
    const QString path = Resources::path(QString::fromLatin1(image.name), QString::fromLatin1(image.type));
    if (path.isEmpty()) {
        ModelLog::write(QStringLiteral("Panel_Progress: no firmware image %1.%2")
                            .arg(QLatin1String(image.name), QLatin1String(image.type)));
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ModelLog::write(QStringLiteral("Panel_Progress: %1: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) return std::nullopt;
    return bytes;
}

// KR43 and KW500 have codes of their own but borrow the KR42's text with the model's name swapped;
// updateFailureMessage does the same with ERROR_4004.
Panel_Progress::Message Panel_Progress::updateCancelMessage(int mode) {
    switch (mode) {
    case kFirmwareKR41: return {QStringLiteral("4001"), QStringLiteral("MESSAGE_CANCEL"), loc("ERROR_4001")};
    case kFirmwareKR42: return {QStringLiteral("4003"), QStringLiteral("MESSAGE_CANCEL"), loc("ERROR_4003")};
    case kFirmwareKR43: return {QStringLiteral("4005"), QStringLiteral("MESSAGE_CANCEL"), forModel("ERROR_4003", mode)};
    case kFirmwareKW500: return {QStringLiteral("4007"), QStringLiteral("MESSAGE_CANCEL"), forModel("ERROR_4003", mode)};
    default: return {QString(), QStringLiteral("MESSAGE_CANCEL"), QString()};
    }
}

Panel_Progress::Message Panel_Progress::updateFailureMessage(int mode, const QStringList& failedSerials) {
    QString list;
    for (const QString& serial : failedSerials) list += QLatin1Char('\n') + serial;
    QString code;
    QString text;
    switch (mode) {
    case kFirmwareKR41: code = QStringLiteral("4002"), text = loc("ERROR_4002"); break;
    case kFirmwareKR42: code = QStringLiteral("4004"), text = loc("ERROR_4004"); break;
    case kFirmwareKR43: code = QStringLiteral("4006"), text = forModel("ERROR_4004", mode); break;
    case kFirmwareKW500: code = QStringLiteral("4008"), text = forModel("ERROR_4004", mode); break;
    default: break;
    }
    // Each serial is preceded by a line break, so "A" and "B" give "\nA\nB", then a blank line and
    // the advice.
    return {code, QStringLiteral("MESSAGE_ERROR_UPDATE"), list + QStringLiteral("\n\n") + text};
}

// A single format names no card; a format of several lists the failed names ahead of the same
// text.
Panel_Progress::Message Panel_Progress::formatFailureMessage(Job kind, const QStringList& failedNames) {
    if (kind == Job::FormatOne) return {QStringLiteral("2002"), QStringLiteral("MESSAGE_ERROR_FORMAT"), loc("ERROR_2002")};
    QString list;
    for (const QString& name : failedNames) list = list + QLatin1Char('\n') + name;
    return {QStringLiteral("2002"), QStringLiteral("MESSAGE_ERROR_MULTI_FORMAT"),
            list + QStringLiteral("\n\n") + loc("ERROR_2002")};
}

Panel_Progress::Outcome Panel_Progress::startFormat(Job kind, int type, int mode,
                                                    std::vector<std::shared_ptr<WqMedia>> cards) {
    std::vector<std::shared_ptr<DeviceAbstract>> items(cards.begin(), cards.end());
    // A firmware kind passed here is run as FormatSeveral, because finishArrived, decideFailures
    // and showOutcome choose reader or card handling by the kind. The cast in the runner holds
    // since each item was made from a WqMedia.
    return run(kind == Job::FirmwareUpdate ? Job::FormatSeveral : kind, std::move(items),
               [type, mode](DeviceAbstract& item, int index) {
                   (void)static_cast<WqMedia&>(item).ExecuteFormat(type, mode, index);
               },
               nullptr);
}

Panel_Progress::Outcome Panel_Progress::startFWUpdate(std::vector<std::shared_ptr<WqAdaptor>> readers, int mode) {
    std::vector<std::shared_ptr<DeviceAbstract>> items(readers.begin(), readers.end());
    m_mode = mode;
    // Loaded on the worker before the first reader; shared by the runner that follows.
    auto image = std::make_shared<std::optional<QByteArray>>();
    // The worker gets its own copy of the loader. The image is written by the first step and read
    // by the runner, both on the worker, so it needs no lock.
    ImageLoader load = m_loadImage;
    Relay* relay = m_relay.get();
    return run(
        Job::FirmwareUpdate, std::move(items),
        [image, relay](DeviceAbstract& item, int index) {
            // Sends the same text a device would: the third reader gives "02", which finishArrived
            // reads as status 0 for index 2.
            if (!*image) {
                // No image: the reader counts as failed, untouched.
                relay->UpdateDidFinished(QStringLiteral("0%1").arg(index));
                return;
            }
            (void)static_cast<WqAdaptor&>(item).UpdateFirmware(**image, index);
        },
        [this, image, load, mode] {
            *image = load ? load(mode) : std::nullopt;
            // Atomic because the worker sets it and showOutcome reads it on the panel's thread.
            m_imageMissing.store(!*image);
        });
}

// Blocks the caller until the job has ended and its message has been shown. A start during a
// running job, or with no items, is logged and answers Failed without showing the panel.
Panel_Progress::Outcome Panel_Progress::run(Job kind, std::vector<std::shared_ptr<DeviceAbstract>> items,
                                            Runner runner, std::function<void()> before) {
    // A non-null m_loop marks a running job; the nested loop keeps handling events, so a second
    // start can arrive in the middle of the first.
    if (m_loop) {
        ModelLog::write(QStringLiteral("Panel_Progress: a job runs already"));
        return Outcome::Failed;
    }
    if (items.empty()) {
        ModelLog::write(QStringLiteral("Panel_Progress: nothing to do"));
        return Outcome::Failed;
    }
    m_kind = kind;
    m_items = std::move(items);
    m_reported.assign(m_items.size(), false);
    m_failures.clear();
    m_endCount = 0;
    m_total = 0;
    m_bar = 0;
    m_decided = false;
    m_cancelled = false;
    m_jobDone = false;
    m_imageMissing.store(false);
    // One slot per item, starting at zero and false. They must exist before the worker starts,
    // since its first report writes to them.
    m_pending = std::make_unique<std::atomic<int>[]>(m_items.size());
    m_flushQueued = std::make_unique<std::atomic<bool>[]>(m_items.size());
    m_queuedCalls.store(0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
        m_current.reset();
    }

    m_view.showPanel(m_title, m_message);
    m_view.setProgress(0, 0.0);
    QEventLoop loop;
    m_loop = &loop;
    // Queued, so that it runs once the loop below is turning.
    if (onShown) QMetaObject::invokeMethod(m_context.get(), onShown, Qt::QueuedConnection);
    // The worker holds its own copy of the list, which keeps the devices alive and spares it from
    // reading m_items, which belongs to the panel's thread.
    m_worker = std::thread([this, items = m_items, runner = std::move(runner), before = std::move(before)] {
        if (before) before();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::shared_ptr<DeviceAbstract>& item = items[i];
            if (!item) continue;  // never reports: counted as failed at the end
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The stop test and the assignment share one lock with cancel_Click: either the
                // cancel finds this item as current and cancels it, or the worker sees the stop
                // and never starts it.
                if (m_stop) break;
                m_current = item;
            }
            m_relay->setItem(static_cast<int>(i));
            item->SetDelegate(m_relay.get());
            try {
                // An exception must not leave the thread function, as that would end the program.
                // It is logged and the next item still runs; an item that threw before its end
                // report is counted by decideFailures.
                runner(*item, static_cast<int>(i));
            } catch (const std::exception& e) {
                ModelLog::write(QStringLiteral("Panel_Progress: item %1: %2").arg(i).arg(QString::fromLocal8Bit(e.what())));
            } catch (...) {
                ModelLog::write(QStringLiteral("Panel_Progress: item %1 failed").arg(i));
            }
            item->SetDelegate(nullptr);
            bool stop = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Clearing the current item is the signal that ends the repeated requests in
                // cancelUntilReturned.
                m_current.reset();
                stop = m_stop;
            }
            // An item that was cancelled ends the job too, even without a stop from the panel; the
            // items after it never report, so decideFailures counts them as failed.
            if (stop || item->IsCanceled()) break;
        }
        // Posted after the last item has returned, hence behind all the reports made on this
        // thread.
        post([this] { jobDone(); });
    });
    {
        ModalScope scope(m_dispatcher);
        loop.exec();
    }
    m_loop = nullptr;
    if (!m_jobDone) {
        // The loop was ended from outside (the application quits) while the job ran: stop it and
        // wait here, then take what it sent.
        std::shared_ptr<DeviceAbstract> current;
        // After an earlier cancel_Click the request is already under way on m_canceller, and once
        // the outcome is decided there is nothing left to stop; in both cases it is enough to wait
        // for the worker.
        if (!m_cancelled && !m_decided) {
            m_cancelled = true;
            m_view.setStopping();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            current = m_current;
        }
        if (current) cancelUntilReturned(current);
        m_worker.join();
        // No loop is left to deliver the worker's queued calls, so they are run here. With m_loop
        // null, progress and end reports are discarded and jobDone only notes the end; none stays
        // behind for a later run.
        QCoreApplication::sendPostedEvents(m_context.get(), QEvent::MetaCall);
    }
    if (m_worker.joinable()) m_worker.join();
    if (m_canceller.joinable()) m_canceller.join();
    m_view.hidePanel();
    showOutcome();
    // A cancel outranks failures: if one card failed before the user cancelled, the answer is
    // still Cancelled.
    const Outcome outcome = m_cancelled ? Outcome::Cancelled
                                        : (m_failures.isEmpty() ? Outcome::Completed : Outcome::Failed);
    m_items.clear();  // the devices are the caller's again
    return outcome;
}

void Panel_Progress::post(std::function<void()> fn) {
    m_queuedCalls.fetch_add(1);
    postToContext(m_context.get(), std::move(fn));
}

// total adds up the percentages of all the items. With 3 items, one finished and one halfway, 150
// / 3 puts the bar at 50 and the fraction at 0.5. The clamp holds the bar within 0 to 100 when
// devices report more than their share.
void Panel_Progress::setBar(int total) {
    const int count = static_cast<int>(m_items.size());
    m_bar = std::clamp(count > 0 ? total / count : 0, 0, 100);
    m_view.setProgress(m_bar, m_bar / 100.0);
}

void Panel_Progress::progressArrived(std::size_t item) {
    // Cleared before the sum is taken: an increment added meanwhile queues its own flush.
    m_flushQueued[item].store(false);
    const int increment = m_pending[item].exchange(0);
    if (m_cancelled || m_decided || !m_loop) return;
    m_total += increment;
    setBar(m_total);
}

// Falls back to "Memory" for an index out of range, a null item, an empty serial or a card without
// a name, so a failure always adds a line to the list.
QString Panel_Progress::failedName(int index) const {
    if (index >= 0 && static_cast<std::size_t>(index) < m_items.size() && m_items[static_cast<std::size_t>(index)]) {
        const QString serial = m_items[static_cast<std::size_t>(index)]->serialNumber();
        if (!serial.isEmpty()) {
            const QString name = Func_Class::getMediaName(serial);
            if (!name.isEmpty()) return name;
        }
    }
    return QStringLiteral("Memory");
}

// The first character is the status and the rest the item's index: "12" is success for item 2,
// "010" failure for item 10. Reports that come after a cancel, a decision or the end of the loop
// are ignored.
void Panel_Progress::finishArrived(const QString& text) {
    if (m_cancelled || m_decided || !m_loop) return;
    const QString status = text.left(1);
    bool ok = false;
    const int index = text.mid(1).toInt(&ok);
    const bool valid = ok && index >= 0 && static_cast<std::size_t>(index) < m_items.size();
    // An update treats any status but "1" as a failure and needs a valid index to name the reader.
    // A format treats only "0" as one, and lists it as "Memory" when the index cannot be read.
    if (m_kind == Job::FirmwareUpdate) {
        if (status != QLatin1String("1") && valid && m_items[static_cast<std::size_t>(index)])
            m_failures << m_items[static_cast<std::size_t>(index)]->serialNumber();
    } else if (status == QLatin1String("0")) {
        m_failures << failedName(valid ? index : -1);
    }
    if (valid) m_reported[static_cast<std::size_t>(index)] = true;
    ++m_endCount;
    // Replaces the summed increments by full items, which corrects devices that reported more or
    // less than 100. If the first of 4 cards had only reached 90, its end report moves the total
    // to 100 and the bar to 25.
    m_total = m_endCount * 100;
    setBar(m_total);
    // From here a cancel is refused, but the panel stays until the worker's jobDone arrives.
    if (static_cast<std::size_t>(m_endCount) >= m_items.size()) m_decided = true;
}

void Panel_Progress::decideFailures() {
    // Items that ended without an end report (refused early, threw, never started) failed.
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_reported[i]) continue;
        if (m_kind == Job::FirmwareUpdate) {
            if (m_items[i]) m_failures << m_items[i]->serialNumber();
        } else {
            m_failures << failedName(static_cast<int>(i));
        }
    }
    m_decided = true;
}

// The failures are settled before the loop is told to quit, because run() reads them as soon as
// exec() returns.
void Panel_Progress::jobDone() {
    m_jobDone = true;
    if (!m_cancelled && !m_decided) decideFailures();
    if (m_loop) m_loop->quit();
}

void Panel_Progress::cancel_Click() {
    if (!m_loop || m_cancelled || m_decided) return;
    m_cancelled = true;
    m_view.setStopping();
    std::shared_ptr<DeviceAbstract> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        current = m_current;
    }
    // Cancel returns once the running operation has let go: never on this thread. The worker
    // then ends its loop and its "job done" ends the panel's.
    if (current) m_canceller = std::thread([this, current] { cancelUntilReturned(current); });
}

void Panel_Progress::cancelUntilReturned(const std::shared_ptr<DeviceAbstract>& item) {
    // A cancel that reaches the item after the worker made it current but before its operation
    // was entered is dropped by the operation's start (it came before the operation): it is
    // asked again until the item's call has returned, so that no card is formatted (nor reader
    // flashed) to the end under a panel that says it was cancelled.
    for (;;) {
        item->Cancel();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The lock is held only for this comparison and not during Cancel or the sleep, so the
            // worker can clear m_current in between. The shared pointer keeps the device alive
            // until this returns.
            if (m_current != item) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kCancelRepeatMs));
    }
}

// Shows exactly one message: the cancel first, whatever failed before it, then completion when no
// failure was noted, otherwise the failures.
void Panel_Progress::showOutcome() {
    const bool update = m_kind == Job::FirmwareUpdate;
    if (m_cancelled) {
        const Message m = update ? updateCancelMessage(m_mode)
                                 : Message{QStringLiteral("2003"), QStringLiteral("MESSAGE_CANCEL"), loc("ERROR_2003")};
        m_ui.errorPanel(m.code, m.messageKey, m.informative);
        return;
    }
    if (m_failures.isEmpty()) {
        UiAlert done;
        done.style = AlertStyle::Informational;
        done.messageText = loc("MESSAGE_COMPLETE");
        // KR42, KR43 and KW500 each add their own text about removing the memory; a KR41 update
        // and a format show the completion text alone.
        if (update && m_mode == kFirmwareKR42) done.messageText += loc("MESSAGE_REMOVE_MEMORY_MOLA_KR42");
        if (update && m_mode == kFirmwareKR43) done.messageText += loc("MESSAGE_REMOVE_MEMORY_MOLA_KR43");
        if (update && m_mode == kFirmwareKW500) done.messageText += loc("MESSAGE_REMOVE_MEMORY_MOLA_KW500");
        m_ui.alert(done);
        return;
    }
    // Without its image no reader was touched: the user reads that the image is not installed
    // and where it goes, not advice about the readers.
    const Message m = update ? (m_imageMissing.load() ? imageMissingMessage(m_mode, m_failures)
                                                      : updateFailureMessage(m_mode, m_failures))
                             : formatFailureMessage(m_kind, m_failures);
    m_ui.errorPanel(m.code, m.messageKey, m.informative);
}

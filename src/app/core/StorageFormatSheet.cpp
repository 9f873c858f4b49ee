#include "app/core/StorageFormatSheet.h"

#include "app/core/KeepAwakeInhibitor.h"
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageVolume.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <chrono>
#include <exception>

namespace {

// Whether this thread's event loops still run. Once the program has been told to quit, every
// exec() returns at once without handling any event, until the main loop has ended.
bool eventLoopsRun() {
    QEventLoop probe;
    QTimer::singleShot(0, &probe, [&probe] { probe.exit(1); });
    return probe.exec() == 1;
}

}  // namespace

StorageFormatTarget StorageFormatTarget::disk(StorageDisk& disk) {
    return {&disk, true, [&disk](StorageFormatType type, bool full) { disk.execFormat(type, full); }};
}

StorageFormatTarget StorageFormatTarget::volume(StorageVolume& volume) {
    return {&volume, false, [&volume](StorageFormatType type, bool full) { volume.execFormat(type, full); }};
}

// The target's delegate, on the worker thread: reports go to the main thread without waiting.
// Progress is coalesced (the latest percent waits, at most one call is queued); only the first
// result counts.
class StorageFormatSheet::Delegate final : public StorageFormatDelegate {
public:
    explicit Delegate(StorageFormatSheet& sheet) : m_sheet(sheet) {}
    void NotifyProgress(int percent) override {
        // The circle shows no percentage.
        if (m_sheet.m_kind != Kind::Indicator) return;
        m_sheet.m_pendingPercent.store(percent);
        if (m_sheet.m_progressPosted.exchange(true)) return;
        StorageFormatSheet* sheet = &m_sheet;
        QMetaObject::invokeMethod(
            &m_sheet.m_context,
            [sheet] {
                sheet->m_progressPosted.store(false);
                sheet->setProgres(sheet->m_pendingPercent.load());
            },
            Qt::QueuedConnection);
    }
    void FormatDidFinished(int result) override {
        if (m_sheet.m_resultSent.exchange(true)) return;
        StorageFormatSheet* sheet = &m_sheet;
        QMetaObject::invokeMethod(&m_sheet.m_context, [sheet, result] { sheet->formatComplete(result); }, Qt::QueuedConnection);
    }

private:
    StorageFormatSheet& m_sheet;
};

StorageFormatSheet::StorageFormatSheet(Kind kind, UiPort& ui, ModalScopeDispatcher& dispatcher, KeepAwakeInhibitor& inhibitor)
    : m_kind(kind), m_ui(ui), m_dispatcher(dispatcher), m_inhibitor(inhibitor), m_delegate(std::make_unique<Delegate>(*this)) {}

StorageFormatSheet::~StorageFormatSheet() {
    // exec joins everything before it returns; this is for a sheet torn down by an exception.
    stopThreads();
    if (m_worker.joinable()) m_worker.join();
    if (m_canceller.joinable()) m_canceller.join();
}

void StorageFormatSheet::setMessage(const QString& message, const QString& title) {
    if (!m_view) return;
    m_view->setTexts(message, title);
    if (m_kind == Kind::Indicator) {
        m_progress = 0;
        m_view->setProgress(0, QStringLiteral("0%"));
    }
}

int StorageFormatSheet::execDiskFormat(StorageDisk& disk, int formatType, bool full) {
    return execFormat(StorageFormatTarget::disk(disk), formatType, full);
}

int StorageFormatSheet::execVolumeFormat(StorageVolume& volume, int formatType, bool full) {
    return execFormat(StorageFormatTarget::volume(volume), formatType, full);
}

int StorageFormatSheet::execFormat(const StorageFormatTarget& target, int formatType, bool full) {
    if (m_running || !m_view || !target.control || !target.execFormat) {
        ModelLog::write(QStringLiteral("Storage_Panel_Progress: no format started (a format runs, or no window or target)"));
        return kUnreportedFailure;
    }
    m_running = true;
    m_finished = false;
    m_code = kUnreportedFailure;
    m_isCancel.store(false);
    m_resultSent.store(false);
    m_formatReturned.store(false);
    m_progressPosted.store(false);
    m_frame.store(0);
    m_framePosted.store(false);
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_stop = false;
    }
    if (m_kind == Kind::Indicator) setProgres(0);
    m_target = target;
    m_formatType = formatType;

    m_keepAwake = std::thread([this] { keepAwake(); });
    if (m_kind == Kind::Circle) m_spinner = std::thread([this] { animate(); });
    const auto type = static_cast<StorageFormatType>(formatType);
    m_worker = std::thread([this, type, full] {
        StorageFormatControl& control = *m_target.control;
        control.SetDelegate(m_delegate.get());
        try {
            m_target.execFormat(type, full);
        } catch (const std::exception& e) {
            ModelLog::exception("Storage_Panel_Progress", QStringLiteral("std::exception"), QString::fromLocal8Bit(e.what()));
        } catch (...) {
            ModelLog::write(QStringLiteral("Storage_Panel_Progress: the format failed with an unknown exception"));
        }
        m_formatReturned.store(true);
        control.SetDelegate(nullptr);
        // A format that threw or sent nothing still ends the sheet.
        m_delegate->FormatDidFinished(kUnreportedFailure);
    });

    {
        ModalScope scope(m_dispatcher);
        while (!m_finished) {
            if (onShown) QTimer::singleShot(0, &m_context, [this] {
                    if (onShown && !m_finished) onShown();
                });
            m_view->runModal();
            if (!m_finished && !eventLoopsRun()) break;
        }
    }
    if (!m_finished) {
        // The program quits: no loop here handles the format's reports any more. The format is
        // cancelled and waited for, and its report is taken from the queue below, so that the
        // medium's outcome is known and nothing spins.
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            first = !m_isCancel.exchange(true);
        }
        m_wake.notify_all();
        if (first) startCanceller();
    }
    stopThreads();
    m_worker.join();
    if (m_canceller.joinable()) m_canceller.join();
    if (!m_finished) QCoreApplication::sendPostedEvents(&m_context, QEvent::MetaCall);
    if (!m_finished) {
        m_finished = true;
        m_code = m_isCancel.load() ? kCancelled : kUnreportedFailure;
    }
    m_running = false;
    m_target = StorageFormatTarget{};
    showFormatStoreageResultMessage(m_code);
    return m_code;
}

void StorageFormatSheet::clickCancel() {
    if (!m_running || m_finished) return;
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        if (m_isCancel.exchange(true)) return;
    }
    m_wake.notify_all();
    if (m_view) m_view->showStopping();
    startCanceller();
}

void StorageFormatSheet::startCanceller() {
    // The target's Cancel returns once the format has let go of it: never on the main thread.
    // A cancel that reaches the target before its format has begun is dropped by the format's
    // start, so it is asked again until the worker's format call has returned.
    StorageFormatControl* control = m_target.control;
    m_canceller = std::thread([this, control] {
        for (;;) {
            control->Cancel();
            if (m_formatReturned.load()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (m_formatReturned.load()) return;
        }
    });
}

void StorageFormatSheet::formatComplete(int result) {
    if (!m_running || m_finished) return;
    m_finished = true;
    m_code = m_isCancel.load() ? kCancelled : result;
    if (m_view) m_view->finish();
}

void StorageFormatSheet::setProgres(int percent) {
    if (!m_running || m_finished || !m_view) return;
    m_progress = percent;
    m_view->setProgress(percent, QStringLiteral("%1%").arg(percent));
}

void StorageFormatSheet::keepAwake() {
    if (!m_inhibitor.acquire(QString::fromLatin1(kKeepAwakeReason))) return;
    {
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        m_wake.wait(lock, [this] { return m_stop || m_isCancel.load(); });
    }
    m_inhibitor.release();
}

bool StorageFormatSheet::targetStillFormats() const {
    // A disk's spinner stops as soon as its format is cancelled; a volume's turns until the
    // sheet closes.
    return !(m_target.wholeDisk && m_isCancel.load());
}

void StorageFormatSheet::animate() {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    int next = 0;
    while (!m_stop && targetStillFormats()) {
        m_frame.store(next);
        if (!m_framePosted.exchange(true)) {
            QMetaObject::invokeMethod(
                &m_context,
                [this] {
                    m_framePosted.store(false);
                    if (m_running && m_view) m_view->showFrame(m_frame.load());
                },
                Qt::QueuedConnection);
        }
        next = (next + 1) % kSpinnerFrames;
        m_wake.wait_for(lock, std::chrono::milliseconds(kSpinnerPeriodMs), [this] { return m_stop || !targetStillFormats(); });
    }
}

void StorageFormatSheet::stopThreads() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_spinner.joinable()) m_spinner.join();
    if (m_keepAwake.joinable()) m_keepAwake.join();
}

void StorageFormatSheet::showFormatStoreageResultMessage(int code) {
    const StorageFormatResultMessage shown = storageFormatResultMessage(code, m_formatType);
    if (shown.errorPanel) {
        QString informative = Strings::localized(shown.informativeKey);
        if (shown.replaceFat32) informative.replace(QStringLiteral("FAT32"), QStringLiteral("exFAT"));
        m_ui.errorPanel(shown.code, shown.messageKey, informative);
        return;
    }
    UiAlert alert;
    alert.style = shown.critical ? AlertStyle::Critical : AlertStyle::Informational;
    alert.messageText = Strings::localized(shown.messageKey);
    m_ui.alert(alert);
}

bool StorageFormatSheets::runStorageFormat(const AppWindows::StorageFormatRequest& request) {
    if ((!request.volume && !request.disk) || request.formatType < 0 || request.formatType > 2) {
        ModelLog::write(QStringLiteral("Storage format refused: no target or an unknown type (%1)").arg(request.formatType));
        return false;
    }
    StorageFormatSheet sheet(request.spinner ? StorageFormatSheet::Kind::Circle : StorageFormatSheet::Kind::Indicator, m_ui,
                             m_dispatcher, m_inhibitor);
    const std::unique_ptr<StorageSheetView> view = m_makeView(sheet);
    sheet.setView(view.get());
    sheet.setMessage(Strings::localized(QStringLiteral("MESSAGE_NOW_FORMAT")), Strings::localized(QStringLiteral("TITLE_FORMAT")));
    if (onSheet) onSheet(sheet);
    const bool full = !request.quick;
    const int code = request.volume ? sheet.execVolumeFormat(*request.volume, request.formatType, full)
                                    : sheet.execDiskFormat(*request.disk, request.formatType, full);
    return code == 0;
}

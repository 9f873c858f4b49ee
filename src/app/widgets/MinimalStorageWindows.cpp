#include "app/widgets/MinimalStorageWindows.h"

#include "app/core/ModalScope.h"
#include "app/core/StorageTabRules.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageFormatDelegate.h"
#include "model/storage/StorageVolume.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <exception>
#include <thread>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Whether this thread's event loops still run. Once the program has been told to quit, every
// exec() returns at once without handling any event, until the main loop has ended.
bool eventLoopsRun() {
    QEventLoop probe;
    QTimer::singleShot(0, &probe, [&probe] { probe.exit(1); });
    return probe.exec() == 1;
}

// A result code the table shows as "6900": the worker failed in a way the format did not report.
constexpr int kUnreportedFailure = 99;

// The format's reports, forwarded to the main thread without waiting. Only the first result
// counts; the worker sends one itself when the format ended without any.
class SheetDelegate final : public StorageFormatDelegate {
public:
    SheetDelegate(QObject* receiver, std::function<void(int)> progress, std::function<void(int)> finished)
        : m_receiver(receiver), m_progress(std::move(progress)), m_finished(std::move(finished)) {}
    void NotifyProgress(int percent) override {
        QMetaObject::invokeMethod(m_receiver, [p = m_progress, percent] { p(percent); }, Qt::QueuedConnection);
    }
    void FormatDidFinished(int result) override {
        if (m_sent.exchange(true)) return;
        QMetaObject::invokeMethod(m_receiver, [f = m_finished, result] { f(result); }, Qt::QueuedConnection);
    }
    bool sent() const { return m_sent.load(); }

private:
    QObject* m_receiver;
    std::function<void(int)> m_progress;
    std::function<void(int)> m_finished;
    std::atomic<bool> m_sent{false};
};

}  // namespace

bool MinimalStorageWindows::runStorageFormat(const AppWindows::StorageFormatRequest& request) {
    StorageFormatControl* target = request.volume ? static_cast<StorageFormatControl*>(request.volume.get())
                                                  : static_cast<StorageFormatControl*>(request.disk.get());
    if (!target || request.formatType < 0 || request.formatType > 2) {
        ModelLog::write(QStringLiteral("Storage format refused: no target or an unknown type (%1)").arg(request.formatType));
        return false;
    }
    const auto type = static_cast<StorageFormatType>(request.formatType);
    const bool full = !request.quick;

    QDialog sheet(m_parent);
    sheet.setObjectName(request.spinner ? QStringLiteral("Storage_Panel_Progress_Circle")
                                        : QStringLiteral("Storage_Panel_Progress_Indicator"));
    sheet.setWindowTitle(loc("TITLE_FORMAT"));
    sheet.setModal(true);
    sheet.setMinimumWidth(420);
    auto* layout = new QVBoxLayout(&sheet);
    auto* message = new QLabel(loc("MESSAGE_NOW_FORMAT"));
    message->setObjectName(QStringLiteral("text_Message"));
    message->setWordWrap(true);
    layout->addWidget(message);
    auto* barRow = new QHBoxLayout;
    auto* bar = new QProgressBar;
    bar->setObjectName(request.spinner ? QStringLiteral("indicatorCircle") : QStringLiteral("progress_data"));
    bar->setRange(0, request.spinner ? 0 : 100);  // the spinner's formats tell no percentage
    bar->setValue(0);
    bar->setTextVisible(false);
    barRow->addWidget(bar, 1);
    auto* percent = new QLabel(request.spinner ? QString() : QStringLiteral("0%"));
    percent->setObjectName(QStringLiteral("text_progress"));
    barRow->addWidget(percent);
    layout->addLayout(barRow);
    auto* cancel = new QPushButton(loc("TITLE_CANCEL"));
    cancel->setObjectName(QStringLiteral("button_cancel"));
    cancel->setAutoDefault(false);
    layout->addWidget(cancel, 0, Qt::AlignRight);

    std::atomic<bool> cancelled{false};
    bool finished = false;
    int code = kUnreportedFailure;
    QObject receiver;  // lives on the main thread; the worker is joined before it goes
    SheetDelegate delegate(
        &receiver,
        [bar, percent](int p) {
            bar->setValue(p);
            percent->setText(QStringLiteral("%1%").arg(p));
        },
        [&](int result) {
            if (finished) return;
            finished = true;
            code = cancelled.load() ? -1 : result;
            sheet.done(0);
        });

    std::thread canceller;
    QObject::connect(cancel, &QPushButton::clicked, &sheet, [&] {
        if (cancelled.exchange(true)) return;
        cancel->setEnabled(false);
        // Cancel returns once the format has let go of the target: never on this thread.
        canceller = std::thread([target] { target->Cancel(); });
    });
    // Closing the window is a cancel too; the sheet shows again until the format has ended.
    QObject::connect(&sheet, &QDialog::rejected, &sheet, [&] {
        if (!finished) cancel->click();
    });

    std::thread worker([&] {
        target->SetDelegate(&delegate);
        try {
            if (request.volume)
                request.volume->execFormat(type, full);
            else
                request.disk->execFormat(type, full);
        } catch (const std::exception& e) {
            ModelLog::exception("MinimalStorageWindows", QStringLiteral("std::exception"), QString::fromLocal8Bit(e.what()));
        } catch (...) {
            ModelLog::write(QStringLiteral("MinimalStorageWindows: the format failed"));
        }
        target->SetDelegate(nullptr);
        if (!delegate.sent()) delegate.FormatDidFinished(kUnreportedFailure);
    });

    {
        ModalScope scope(m_dispatcher);
        if (onSheetShown) QTimer::singleShot(0, &sheet, [this, &sheet] { onSheetShown(sheet); });
        while (!finished) {
            sheet.exec();
            if (!finished && !eventLoopsRun()) break;
        }
    }
    if (!finished) {
        // The program quits: no loop here handles the format's reports any more. The format is
        // cancelled, waited for, and its report taken from the queue, so that the medium's
        // outcome is known and nothing spins.
        if (!delegate.sent() && !cancelled.exchange(true)) canceller = std::thread([target] { target->Cancel(); });
    }
    worker.join();
    if (canceller.joinable()) canceller.join();
    if (!finished) QCoreApplication::sendPostedEvents(&receiver, QEvent::MetaCall);

    const StorageFormatResultMessage shown = storageFormatResultMessage(code, request.formatType);
    if (shown.errorPanel) {
        QString informative = Strings::localized(shown.informativeKey);
        if (shown.replaceFat32) informative.replace(QStringLiteral("FAT32"), QStringLiteral("exFAT"));
        m_ui.errorPanel(shown.code, shown.messageKey, informative);
    } else {
        UiAlert alert;
        alert.style = shown.critical ? AlertStyle::Critical : AlertStyle::Informational;
        alert.messageText = Strings::localized(shown.messageKey);
        m_ui.alert(alert);
    }
    return code == 0;
}

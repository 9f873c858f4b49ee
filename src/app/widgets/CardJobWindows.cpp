/*
 * Runs a format or firmware job from start to end: it takes the devices from the watcher callback,
 * turns them into a job, and hands that to a Panel_Progress tied to a ProgressWindow. The
 * single-card format goes straight to the panel, while the other two runs first show a dialog and
 * stop if it leaves no job. Windows, panels and the firmware logic are locals of one blocking run;
 * the MultiFormat object is the one piece of dialog logic kept between runs. The watcher is asked
 * for afresh in each run and may be null.
 */
#include "app/widgets/CardJobWindows.h"

#include "app/core/CardFormatTarget.h"
#include "app/core/KR41FirmwareUpdate.h"
#include "app/core/Panel_Progress.h"
#include "app/core/UiPort.h"
#include "app/widgets/CardJobDialogs.h"
#include "app/widgets/ProgressWindow.h"

#include "model/base/Strings.h"
#include "model/cards/WqMedia.h"
#include "model/readers/WqAdaptor.h"
#include "model/utility/Func_Class.h"
#include "model/watcher/DeviceWatcher.h"

#include <QDialog>
#include <QMetaObject>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// A value outside the four kinds falls through the switch and gives -1.
int modeOf(ReaderKind kind) {
    switch (kind) {
    case ReaderKind::KR41: return kFirmwareKR41;
    case ReaderKind::KR42: return kFirmwareKR42;
    case ReaderKind::KR43: return kFirmwareKR43;
    case ReaderKind::KW500: return kFirmwareKW500;
    }
    return -1;
}

// Calls hook with the dialog once its loop runs.
void whenShown(QDialog* dialog, const std::function<void(QWidget*)>& hook) {
    if (!hook) return;
    // Queued, because the dialog's loop has not started yet when this is called; a direct call
    // would run the hook before the dialog is shown. The dialog is also the context object, so the
    // call is dropped if the dialog is destroyed first.
    QMetaObject::invokeMethod(dialog, [dialog, hook] { hook(dialog); }, Qt::QueuedConnection);
}

} // namespace

// The lambda given to MultiFormat captures this and reads beforeFormatCheck when it is called, so
// a check assigned after construction takes effect.
CardJobWindows::CardJobWindows(UiPort& ui, ModalScopeDispatcher& dispatcher, std::function<DeviceWatcher*()> watcher,
                               QWidget* parent)
    : beforeFormatCheck([](const QString& fs) { return Func_Class::beforeFormatCheck(fs); }), m_ui(ui),
      m_dispatcher(dispatcher), m_watcher(std::move(watcher)), m_parent(parent),
      m_multiFormat(std::make_unique<MultiFormat>(ui, [this](const QString& fs) {
          // An emptied check counts as passed.
          return !beforeFormatCheck || beforeFormatCheck(fs);
      })) {
    // The readers are looked up at each call, so the text follows the watcher's current list;
    // without a watcher the list is empty.
    m_multiFormat->setReaderText([this](const WqMedia& card) {
        DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
        return cardFormatReaderText(card, w ? w->getAdaptorList() : std::vector<std::shared_ptr<WqAdaptor>>());
    });
}

CardJobWindows::~CardJobWindows() = default;

bool CardJobWindows::runCardFormat(const AppWindows::CardFormatRequest& request) {
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    const std::shared_ptr<WqMedia> card = w ? w->getDeviceAtSerial(request.serial) : nullptr;
    // A null watcher gives a null card, so both end in the same error. The range test relies on
    // the file system constants being consecutive.
    if (!card || request.fileSystem < WqMedia::kFileSystemFat32 || request.fileSystem > WqMedia::kFileSystemKivUdf) {
        m_ui.errorPanel(QStringLiteral("2002"), QStringLiteral("MESSAGE_ERROR_FORMAT"), loc("ERROR_2002"));
        return false;
    }
    ProgressWindow window(m_parent);
    Panel_Progress panel(m_ui, m_dispatcher, window);
    // The callbacks capture locals by reference, which holds because startFormat returns only
    // after the panel is done. The panel is declared after the window it refers to, so it is
    // destroyed first.
    window.onCancel = [&panel] { panel.cancel_Click(); };
    if (onProgressShown) panel.onShown = [this, &window, &panel] { onProgressShown(window.window(), panel); };
    panel.setMessage(loc("MESSAGE_NOW_FORMAT"), loc("TITLE_FORMAT"));
    return panel.startFormat(Panel_Progress::Job::FormatOne, request.fileSystem,
                             request.quick ? WqMedia::kOptionQuick : WqMedia::kOptionFull,
                             {card}) == Panel_Progress::Outcome::Completed;
}

bool CardJobWindows::runMultiFormat() {
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    std::vector<std::shared_ptr<WqMedia>> cards;
    // Without a watcher the dialog still opens, over an empty list.
    if (w) cards = w->getDeviceList();
    m_multiFormat->setDeviceList(cards);
    std::optional<MultiFormat::Job> job;
    {
        MultiFormatWindow dialog(*m_multiFormat, m_parent);
        whenShown(dialog.window(), onDialogShown);
        m_ui.runDialog(dialog);
        // The job is moved out before the block ends, so the dialog is gone by the time the
        // progress window is created.
        job = std::move(dialog.job);
    }
    if (!job) return false;
    ProgressWindow window(m_parent);
    Panel_Progress panel(m_ui, m_dispatcher, window);
    window.onCancel = [&panel] { panel.cancel_Click(); };
    if (onProgressShown) panel.onShown = [this, &window, &panel] { onProgressShown(window.window(), panel); };
    panel.setMessage(loc("MESSAGE_NOW_MULTI_FORMAT"), loc("TITLE_MULTI_FORMAT"));
    (void)panel.startFormat(Panel_Progress::Job::FormatSeveral, job->type, job->mode, std::move(job->cards));
    // True means that a job was started: the panel's outcome is dropped, so a cancelled format
    // also returns true.
    return true;
}

void CardJobWindows::runFirmwareUpdate(ReaderKind kind, const std::optional<QStringList>& readerSerials) {
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    std::vector<std::shared_ptr<WqAdaptor>> readers;
    // No serial list takes every reader, while a given but empty list takes none.
    if (w)
        for (const auto& r : w->getAdaptorList())
            if (r && (!readerSerials || readerSerials->contains(r->serialNumber()))) readers.push_back(r);
    // Declared outside the dialog's block because the dialog keeps a reference to it.
    KR41FirmwareUpdate logic(m_ui, readerFacts);
    logic.setMode(modeOf(kind));
    logic.SetAdaptorList(std::move(readers));
    std::optional<KR41FirmwareUpdate::Job> job;
    {
        KR41FirmwareUpdateWindow dialog(logic, m_parent);
        whenShown(dialog.window(), onDialogShown);
        m_ui.runDialog(dialog);
        job = std::move(dialog.job);
    }
    if (!job) return;
    ProgressWindow window(m_parent);
    Panel_Progress panel(m_ui, m_dispatcher, window);
    window.onCancel = [&panel] { panel.cancel_Click(); };
    if (onProgressShown) panel.onShown = [this, &window, &panel] { onProgressShown(window.window(), panel); };
    panel.setMessage(loc("MESSAGE_NOW_UPDATE"), job->title);
    (void)panel.startFWUpdate(std::move(job->readers), job->mode);
}

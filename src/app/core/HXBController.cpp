/*
 * Keeps the state of the drive pane: the sorted drives, the selected drive's path, and the medium
 * and volume in use. Watcher callbacks pass through relay and the modal dispatcher to reach the
 * handlers here. Selecting a drive, or a medium appearing in the selected one, leads to
 * approveMedia, which unmounts the medium, checks its password and only then takes it into use.
 * The button handlers act on that medium or its volume, run long commands through runCommand and
 * report through the message functions at the end.
 */
#include "app/core/HXBController.h"

#include "app/core/HxbCommandRun.h"
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"

#include "drive/MSDiskArbitration.h"
#include "drive/MSDriveWatcher.h"
#include "drive/wrappers/MSDriveWrapper.h"
#include "drive/wrappers/MSHxbMediaWrapper.h"
#include "drive/wrappers/MSMediaWrapper.h"
#include "drive/wrappers/MSVolumeWrapper.h"

#include "model/base/Strings.h"
#include "model/dispatch/MainThreadDelegate.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

QString loc(const QString& key) { return Strings::localized(key); }

}  // namespace

// The untyped context given to each watcher callback. The watchers hold it as a raw pointer, so it
// has to outlive them.
struct HXBController::WatchContext {
    HXBController* controller;
    ModalScopeDispatcher* dispatcher;
};

namespace {

// What a watcher reports, handed to the controller through the modal dispatcher.
using Handler = void (HXBController::*)(const QString&);

// The watchers accept a plain function and a void pointer, which leaves no room for a member
// function. Making the handler a template argument gives each one its own plain function.
template <Handler handler>
void relay(const char* path, void* context) {
    auto* c = static_cast<HXBController::WatchContext*>(context);
    // The path is copied into a QString, so the delivered call does not depend on the watcher's
    // buffer. A null path becomes an empty one.
    const QString p = QString::fromUtf8(path ? path : "");
    // The QPointer turns null once the controller is destroyed, so a call delivered after that
    // does nothing.
    QPointer<HXBController> target(c->controller);
    c->dispatcher->deliver([target, p] {
        if (target) (target.data()->*handler)(p);
    });
}

}  // namespace

void waitForCommandRun(HxbCommandRun& run) {
    QEventLoop loop;
    // Connected before start so that no finish is missed. If the run finishes within start itself,
    // quit reaches a loop that is not running and has no effect; the test of isFinished then keeps
    // exec from waiting for a signal that has already passed.
    QObject::connect(&run, &HxbCommandRun::finished, &loop, &QEventLoop::quit);
    run.start();
    if (!run.isFinished()) loop.exec();
}

HXBController::HXBController(UiPort& ui, ModalScopeDispatcher& dispatcher, HxbPaneWindows& windows,
                             platform::Dispatcher* runLoop)
    : m_ui(ui), m_dispatcher(dispatcher), m_windows(windows), m_runLoop(runLoop) {
    // Without a run loop from the caller the controller makes and owns one. m_runLoop is the
    // pointer used from here on in both cases.
    if (!m_runLoop) {
        m_ownRunLoop = std::make_unique<MainLoopDispatcher>();
        m_runLoop = m_ownRunLoop.get();
    }
    m_diskArbitration = std::make_unique<HXB::MSDiskArbitration>();
    m_volumeWait.setSingleShot(true);
    connect(&m_volumeWait, &QTimer::timeout, this, &HXBController::pollPendingVolume);
    m_watchContext = std::make_unique<WatchContext>(WatchContext{this, &m_dispatcher});
    // Whether the chosen operating mode differs from the medium's depends on the medium too.
    connect(this, &HXBController::mediaChanged, this, &HXBController::reliabilityModeChanged);
}

HXBController::~HXBController() {
    // Nothing the watchers report may reach a controller that is going.
    if (m_driveWatcher) m_driveWatcher->UnscheduleWatcher();
    // Both objects hold the raw pointer to m_watchContext, so they are destroyed here, while the
    // context still exists.
    m_driveWatcher.reset();
    m_diskArbitration.reset();
}

void HXBController::scheduleWatcher() {
    WatchContext* context = m_watchContext.get();
    if (!m_driveWatcher)
        m_driveWatcher = std::make_unique<HXB::MSDriveWatcher>(&relay<&HXBController::addDriveWithPath>, context,
                                                               &relay<&HXBController::removeDriveWithPath>, context);
    // The callbacks stay registered across unscheduleWatcher, which does not reset this flag. A
    // second scheduleWatcher therefore does not register them twice.
    if (!m_callbacksRegistered) {
        m_diskArbitration->RegisterMediaAppearedCallback(&relay<&HXBController::mediaAppeared>, context);
        m_diskArbitration->RegisterMediaDisappearedCallback(&relay<&HXBController::mediaDisappeared>, context);
        m_diskArbitration->RegisterVolumeAppearedCallback(&relay<&HXBController::volumeAppeared>, context);
        m_diskArbitration->RegisterVolumeDisappearedCallback(&relay<&HXBController::volumeDisappeared>, context);
        m_callbacksRegistered = true;
    }
    m_watching = true;
    m_driveWatcher->ScheduleWatcher(*m_runLoop);
    m_diskArbitration->ScheduleWatcher(*m_runLoop);
}

void HXBController::unscheduleWatcher() {
    // Noted before the path is cleared, so that selectionChanged is emitted only if a drive was
    // really selected.
    const bool hadSelection = !m_selectedPath.isEmpty();
    m_drives.clear();
    m_selectedPath.clear();
    dropPendingVolume();
    setVolume(nullptr);
    setMedia(nullptr);
    clearCachedPassword();
    Q_EMIT drivesChanged();
    if (hadSelection) Q_EMIT selectionChanged();
    if (m_driveWatcher) m_driveWatcher->UnscheduleWatcher();
    m_diskArbitration->UnscheduleWatcher();
    m_watching = false;
}

// --- drives and selection ---

std::shared_ptr<MSDriveWrapper> HXBController::driveAt(int index) const {
    if (index < 0 || index >= driveCount()) return nullptr;
    return m_drives[static_cast<std::size_t>(index)];
}

// The selection is stored as a path and its index is looked up on demand, so drives inserted or
// removed before the selected one do not move the selection. The result is -1 without a selection
// or when the path is no longer listed.
int HXBController::selectionIndex() const {
    if (m_selectedPath.isEmpty()) return -1;
    for (std::size_t i = 0; i < m_drives.size(); ++i)
        if (m_drives[i]->ioRegistryPath() == m_selectedPath) return static_cast<int>(i);
    return -1;
}

QString HXBController::selectedDrivePath() const { return m_selectedPath; }

void HXBController::setSelectionIndex(int index) {
    const auto drive = driveAt(index);
    selectPath(drive ? drive->ioRegistryPath() : QString());
}

// Choosing the same path again still tries to take its medium, unless that medium is already in
// use. This gives a drive whose medium was not accepted another attempt. Every other change drops
// the volume, the medium and the cached password before approveMedia runs.
void HXBController::selectPath(const QString& path) {
    const bool changed = path != m_selectedPath;
    m_selectedPath = path;
    if (changed) Q_EMIT selectionChanged();
    // The drive whose medium is in use: nothing to do.
    if (!path.isEmpty() && m_media && m_media->drivePath() == path) return;
    dropPendingVolume();
    setVolume(nullptr);
    setMedia(nullptr);
    clearCachedPassword();
    if (!path.isEmpty()) approveMedia();
}

// Clears the path alone and leaves medium, volume and cached password as they are. approveMedia
// calls it after it has already dropped the medium and the volume.
void HXBController::deselect() {
    if (m_selectedPath.isEmpty()) return;
    m_selectedPath.clear();
    Q_EMIT selectionChanged();
}

void HXBController::addDriveWithPath(const QString& path) {
    // A drive reported again under the same path replaces its old entry. The former size shows
    // whether an entry was removed, so that the list change is still announced when the new drive
    // is rejected below.
    const auto before = m_drives.size();
    m_drives.erase(std::remove_if(m_drives.begin(), m_drives.end(),
                                  [&](const auto& d) { return d->ioRegistryPath() == path; }),
                   m_drives.end());
    const QByteArray utf8 = path.toUtf8();
    auto drive = MSDriveWrapper::initWithRegistryPath(utf8.constData());
    if (!drive || hxbpane::isKivDrive(drive->driveName())) {
        if (m_drives.size() != before) Q_EMIT drivesChanged();
        return;
    }
    // Sorted by drive name; equal names keep their order of arrival.
    const auto at = std::upper_bound(m_drives.begin(), m_drives.end(), drive->driveName(),
                                     [](const QString& name, const auto& d) { return name < d->driveName(); });
    m_drives.insert(at, std::move(drive));
    Q_EMIT drivesChanged();
}

void HXBController::removeDriveWithPath(const QString& path) {
    for (auto it = m_drives.rbegin(); it != m_drives.rend(); ++it) {
        if ((*it)->ioRegistryPath() != path) continue;
        // The loop runs backwards, and base() of a reverse iterator points one element past the
        // one it denotes. Stepping on once first makes base() point at the drive found here.
        m_drives.erase(std::next(it).base());
        if (path == m_selectedPath) {
            m_selectedPath.clear();
            dropPendingVolume();
            setVolume(nullptr);
            setMedia(nullptr);
            clearCachedPassword();
            Q_EMIT selectionChanged();
        }
        Q_EMIT drivesChanged();
        return;
    }
}

// --- media and volumes ---

void HXBController::mediaAppeared(const QString& path) {
    const QByteArray utf8 = path.toUtf8();
    const auto media = MSMediaWrapper::initWithRegistryPath(utf8.constData());
    if (!media || m_selectedPath.isEmpty() || media->drivePath() != m_selectedPath) return;
    // A medium of the selected drive that is already in use stays as it is.
    if (m_media && m_media->ioRegistryPath() == path) return;
    approveMedia();
}

void HXBController::mediaDisappeared(const QString& path) {
    if (m_media && m_media->ioRegistryPath() == path) setMedia(nullptr);
}

void HXBController::volumeAppeared(const QString& path) {
    const QByteArray utf8 = path.toUtf8();
    auto volume = MSVolumeWrapper::initWithRegistryPath(utf8.constData());
    // A volume is accepted only if it lies on the medium in use, so one that appears before its
    // medium is approved is ignored here. takeVolumeOfMedia picks up such a volume at the end of
    // approval.
    if (!volume || !m_media || volume->mediaPath() != m_media->ioRegistryPath()) return;
    // Shown once mounted, or after the last try: asked again every interval without blocking.
    m_pendingVolume = std::move(volume);
    m_pendingVolumeTries = 0;
    pollPendingVolume();
}

void HXBController::pollPendingVolume() {
    if (!m_pendingVolume) return;
    // The count rises only while the volume is not mounted. The first check is made at once, so a
    // limit of n tries means at most n - 1 waits, after which the volume is shown even if
    // unmounted.
    if (!m_pendingVolume->isMounted() && ++m_pendingVolumeTries < kVolumeMountTries) {
        m_volumeWait.start(kVolumeMountIntervalMs);
        return;
    }
    // The volume is moved out first, so whatever reacts to the signals of setVolume finds no
    // volume pending.
    const auto volume = std::move(m_pendingVolume);
    m_pendingVolume.reset();
    setVolume(volume);
    setVolumeLabel(volume->volumeLabel());
}

void HXBController::dropPendingVolume() {
    m_volumeWait.stop();
    m_pendingVolume.reset();
}

void HXBController::volumeDisappeared(const QString& path) {
    if (m_volume && m_volume->ioRegistryPath() == path) setVolume(nullptr);
}

void HXBController::setMedia(std::shared_ptr<MSHxbMediaWrapper> media) {
    if (media == m_media) return;
    // The old medium's signals are cut before it is replaced; otherwise its later changes would
    // still be announced as changes of the current one.
    if (m_media) disconnect(m_media.get(), nullptr, this, nullptr);
    m_media = std::move(media);
    if (m_media) {
        // A change in any of these properties is passed on as the single mediaChanged, so
        // listeners read the values anew instead of receiving them.
        for (auto signal : {&MSHxbMediaWrapper::reliabilityModeChanged, &MSHxbMediaWrapper::accessLockModeChanged,
                            &MSHxbMediaWrapper::accessLockStateChanged, &MSHxbMediaWrapper::passwordExpirationChanged,
                            &MSHxbMediaWrapper::lifeStatusChanged, &MSHxbMediaWrapper::mediaActivityRatioChanged})
            connect(m_media.get(), signal, this, &HXBController::mediaChanged);
    }
    Q_EMIT mediaChanged();
}

void HXBController::setVolume(std::shared_ptr<MSVolumeWrapper> volume) {
    if (volume == m_volume) return;
    if (m_volume) disconnect(m_volume.get(), nullptr, this, nullptr);
    m_volume = std::move(volume);
    if (m_volume) connect(m_volume.get(), &MSVolumeWrapper::volumeLabelChanged, this, &HXBController::volumeChanged);
    Q_EMIT volumeChanged();
}

// Takes the first volume the medium already has, without the mount wait of pollPendingVolume. With
// no volumes the pane keeps none, and volumeAppeared may supply one later.
void HXBController::takeVolumeOfMedia() {
    if (!m_media) return;
    const auto volumes = m_media->volumeWrappers();
    if (volumes.empty()) return;
    setVolume(volumes.front());
    setVolumeLabel(volumes.front()->volumeLabel());
}

// --- taking a medium into use ---

void HXBController::approveMedia() {
    dropPendingVolume();
    setVolume(nullptr);
    setMedia(nullptr);
    const auto drive = driveAt(selectionIndex());
    if (!drive || !drive->hasMedia()) return;
    const auto media = drive->mediaWrapper();
    if (!media) {
        errorMessage(hxbpane::errors::kNoMediaObject);
        deselect();
        return;
    }
    // The medium is unmounted before its HXB wrapper is requested and the password checked; a
    // failure here stops the approval before either step.
    if (!media->unmountWithTimeout(kUnmountSeconds)) {
        errorMessage(hxbpane::errors::kUnmountFailed);
        deselect();
        return;
    }
    const auto hxb = drive->hxbMediaWrapper();
    if (!hxb) {
        errorMessage(hxbpane::errors::kNotHxbMedia);
        deselect();
        return;
    }
    // The medium is not published through setMedia until this succeeds, so the button handlers,
    // which test m_media, cannot act on a locked one.
    if (!verifyPassword(hxb)) {
        deselect();
        return;
    }
    setMedia(hxb);
    // The chosen mode starts out equal to the medium's own, so isReliabilityModeChanged is false
    // until the user picks another.
    setReliabilityMode(hxb->reliabilityMode());
    takeVolumeOfMedia();
    if (hxb->lifeStatus() == 2)
        criticalMessage(QStringLiteral("Media overwrite cycles are nearing limit. Replace Brisel soon."), {},
                        {QStringLiteral("TITLE_OK")}, true);
}

bool HXBController::verifyPassword(const std::shared_ptr<MSHxbMediaWrapper>& hxb) {
    MSHxbMediaWrapper& media = *hxb;
    // Typed passwords do not outlive the check: m_password1 is set to null here, and every return
    // goes through answer, which does so again.
    setPassword1(QString());
    const auto answer = [this](bool result) {
        setPassword1(QString());
        return result;
    };
    // No password is asked for when the lock mode is 0 or the lock state is other than 1.
    if (media.accessLockMode() == 0 || media.accessLockState() != 1) return answer(true);
    bool again = false;
    // Each round asks the medium anew whether another attempt is allowed. A value other than 0
    // ends the loop with the expired error, and no further password is tried.
    while (media.passwordExpiration() == 0) {
        const QString cached = cachedPassword();
        if (!cached.isEmpty()) {
            // A cached password that fails is removed at once, so the next round goes straight to
            // the window instead of trying it again.
            if (media.unlockWithPassword(cached)) return answer(true);
            clearCachedPassword();
        }
        const int code = m_windows.runPasswordWindow(
            again ? HxbPaneWindows::PasswordWindow::VerifyAgain : HxbPaneWindows::PasswordWindow::Verify, *this);
        if (code == 1) {
            const QString typed = m_password1;
            if (media.unlockWithPassword(typed)) {
                informationalMessage(QStringLiteral("Computer authorized to read/write media."));
                setCachedPassword(typed);
                return answer(true);
            }
            // Makes the next round open the window in its VerifyAgain form.
            again = true;
            continue;
        }
        // Code 0 gives up. A code other than 0 and 1 asks for a password reset, which counts as
        // success only if it is confirmed and the command succeeds.
        if (code == 0) return answer(false);
        const int confirm = criticalMessage(QStringLiteral("Are you sure you want to execute password reset?"),
                                            QStringLiteral("(password reset) WARNING: All data on media will be erased."),
                                            {QStringLiteral("Reset"), QStringLiteral("TITLE_CANCEL")}, false);
        return answer(confirm == kAlertFirstButtonReturn && resetPassword(hxb));
    }
    errorMessage(hxbpane::errors::kPasswordExpired);
    return answer(false);
}

// Resetting runs superFormat on the medium. A true result lets verifyPassword succeed, so
// approveMedia goes on to take the freshly initialised medium into use.
bool HXBController::resetPassword(const std::shared_ptr<MSHxbMediaWrapper>& media) {
    const CommandOutcome outcome = runCommand(media, [](MSHxbMediaWrapper& m) { return m.superFormat(); },
                                              "Password reset", "Now password resetting...", false);
    if (outcome.succeeded) {
        informationalMessage(QStringLiteral("Password reset has been completed. This media has been initialized."));
        return true;
    }
    errorMessage(hxbpane::errors::kResetFailed);
    return false;
}

QString HXBController::cachedPassword() const {
    if (m_selectedPath.isEmpty()) return {};
    const auto it = m_passwordCache.find(m_selectedPath);
    return it == m_passwordCache.end() ? QString() : it->second;
}

void HXBController::setCachedPassword(const QString& password) {
    // Emptying the map first means it holds one password at most, that of the drive selected now.
    // Without a selection nothing is kept.
    m_passwordCache.clear();
    if (!m_selectedPath.isEmpty()) m_passwordCache[m_selectedPath] = password;
}

// --- properties ---

void HXBController::setVolumeLabel(const QString& label) {
    // A null label becomes an empty one, so m_volumeLabel is not set to null here.
    const QString value = label.isNull() ? QStringLiteral("") : label;
    if (value == m_volumeLabel) return;
    m_volumeLabel = value;
    Q_EMIT volumeLabelChanged();
}

void HXBController::setReliabilityMode(quint32 mode) {
    if (mode == m_reliabilityMode) return;
    m_reliabilityMode = mode;
    Q_EMIT reliabilityModeChanged();
}

void HXBController::setFormattingMode(quint32 mode) {
    if (mode == m_formattingMode) return;
    m_formattingMode = mode;
    Q_EMIT formattingModeChanged();
}

void HXBController::setPassword1(const QString& password) {
    // QString treats null and empty as equal, so the null state is compared as well. Without it,
    // going from an empty entry to the cleared null state would be neither stored nor signalled.
    if (password == m_password1 && password.isNull() == m_password1.isNull()) return;
    m_password1 = password;
    Q_EMIT passwordsChanged();
}

void HXBController::setPassword2(const QString& password) {
    if (password == m_password2 && password.isNull() == m_password2.isNull()) return;
    m_password2 = password;
    Q_EMIT passwordsChanged();
}

QString HXBController::mediaIconName() const { return m_media ? hxbpane::mediaIconName(m_media->modelName()) : QString(); }

bool HXBController::isReliabilityModeChanged() const {
    return m_media && m_reliabilityMode != m_media->reliabilityMode();
}

// --- actions ---

void HXBController::segmentedButtonClicked(int segment) {
    // Leaving the operating-mode page with an unapplied choice asks first. "No", the second
    // button, starts the mode change; after either answer the choice goes back to the mode the
    // medium reports.
    if (segment != OperatingModeSegment && isReliabilityModeChanged()) {
        const int answer = criticalMessage(QStringLiteral("Confirm no change?"), {},
                                           {QStringLiteral("Yes"), QStringLiteral("No")}, true);
        if (answer == kAlertFirstButtonReturn + 1) operatingModeButtonClicked();
        // The medium is tested again because a completed mode change ejects it.
        if (m_media) setReliabilityMode(m_media->reliabilityMode());
    }
    // The question above comes before this range test, so a segment outside the range can still
    // raise it but does not change the page.
    if (segment < BackupSegment || segment > FormattingSegment) return;
    m_segment = segment;
    Q_EMIT segmentChanged(segment);
}

HXBController::CommandOutcome HXBController::runCommand(const std::shared_ptr<MSHxbMediaWrapper>& media,
                                                        std::function<bool(MSHxbMediaWrapper&)> command,
                                                        const char* titleKey, const char* informationKey,
                                                        bool cancellable) {
    HxbCommandRun run(media, std::move(command), loc(QLatin1String(titleKey)), loc(QLatin1String(informationKey)),
                      cancellable);
    // run lives on this stack frame, so the command must be over before the function returns. The
    // block below guarantees that when the progress window ends early.
    m_windows.runProgress(run);
    if (!run.isFinished()) {
        // The window ended before the command (the program quits): the command is cancelled and
        // waited for, and its outcome taken from the queue.
        run.cancel();
        run.join();
        // Events posted to run would otherwise be handled only by a later event loop, after the
        // outcome has been read and run destroyed.
        QCoreApplication::sendPostedEvents(&run, QEvent::MetaCall);
    }
    return {run.succeeded(), run.userCanceled()};
}

void HXBController::operatingModeButtonClicked() {
    if (!m_media) return;
    const quint32 mode = m_reliabilityMode;
    const QString message = hxbpane::operatingModeMessageKey(mode);
    // An empty key marks a mode that has no question to ask, and no change is started for it.
    if (message.isEmpty()) return;
    const QStringList buttons{QStringLiteral("Change"), QStringLiteral("TITLE_CANCEL")};
    if (criticalMessage(message, QStringLiteral("(operating mode) WARNING: All data on media will be erased."), buttons,
                        false) != kAlertFirstButtonReturn)
        return;
    // Some combinations of mode, density and unit need a second confirmation. Refusing either
    // question returns before the command starts.
    if (hxbpane::operatingModeAsksTwice(mode, m_media->density(), m_media->unit()) &&
        criticalMessage(QStringLiteral("Are you sure you want to change operating mode ?"),
                        QStringLiteral("When used with Brisel Tarnq incompatible products: Brisel Tarnq media cannot be "
                                       "detected by the products once operating mode is being changed to Standard "
                                       "mode.\n\nWARNING: All data on media will be erased."),
                        buttons, false) != kAlertFirstButtonReturn)
        return;
    const auto media = m_media;  // the medium leaves the pane once ejected
    const CommandOutcome outcome = runCommand(media, [mode](MSHxbMediaWrapper& m) { return m.changeReliabilityMode(mode); },
                                              "Operating mode change", "Now operating mode changing...", false);
    if (outcome.succeeded) {
        media->unmountWithTimeout(kUnmountSeconds);
        media->eject();
        informationalMessage(QStringLiteral("Operating mode change is complete."),
                             QStringLiteral("Operating mode change is complete.\nPlease remove media and insert again."));
    } else {
        errorMessage(hxbpane::errors::kModeChangeFailed);
    }
}

void HXBController::secureAccessButtonClicked() {
    if (!m_media) return;
    const quint32 lockMode = m_media->accessLockMode();
    if (lockMode == 0) {
        clearCachedPassword();
        setPassword1(QString());
        setPassword2(QString());
        for (;;) {
            // Only a rejected pair of passwords answered with "Retry" opens the window again. Code
            // 0, any other answer, and the lock command whether it succeeds or fails all end the
            // loop.
            if (m_windows.runPasswordWindow(HxbPaneWindows::PasswordWindow::Change, *this) == 0) break;
            const QString failure = hxbpane::newPasswordError(m_password1, m_password2);
            if (!failure.isEmpty()) {
                const int answer = errorMessage(hxbpane::passwordError(failure),
                                                {QStringLiteral("Retry"), QStringLiteral("TITLE_CANCEL")});
                if (answer == kAlertFirstButtonReturn) continue;
                break;
            }
            const QString password = m_password1;
            if (m_media->changeAccessLockMode(1, password)) {
                informationalMessage(QStringLiteral("Secure Access is set to ON."));
                setCachedPassword(password);
            } else {
                errorMessage(hxbpane::errors::kLockOnFailed);
            }
            break;
        }
        // Every way out of the loop passes here, so neither typed password stays in the
        // controller. The accepted one remains only in the cache.
        setPassword1(QString());
        setPassword2(QString());
        return;
    }
    // Modes 1 and 2 are both switched off by setting mode 0 with a null password. Any other mode
    // is left alone.
    if (lockMode == 1 || lockMode == 2) {
        if (m_media->changeAccessLockMode(0, QString()))
            informationalMessage(QStringLiteral("Secure Access is turned off."));
        else
            errorMessage(hxbpane::errors::kLockOffFailed);
    }
}

void HXBController::formatButtonClicked() {
    if (!m_media) return;
    if (criticalMessage(QStringLiteral("Is it OK to format media?"),
                        QStringLiteral("WARNING: All data on media will be erased.\nPlease close other applications on "
                                       "your computer before formatting media."),
                        {QStringLiteral("Format"), QStringLiteral("TITLE_CANCEL")}, false) != kAlertFirstButtonReturn)
        return;
    // Read once and captured by value, so a later change of m_formattingMode does not affect the
    // command that is running.
    const quint32 mode = m_formattingMode;
    const CommandOutcome outcome =
        runCommand(m_media, [mode](MSHxbMediaWrapper& m) { return m.formatWithMode(mode); }, "Formatting",
                   "Now formatting...", true);
    if (outcome.succeeded)
        informationalMessage(QStringLiteral("Media formatting is complete and file system is initialized."));
    else if (outcome.canceled)
        errorMessage(hxbpane::errors::kFormatCanceled);
    else
        errorMessage(hxbpane::errors::kFormatFailed);
}

void HXBController::propertyButtonClicked() {
    if (!m_volume) return;
    const auto volume = m_volume;
    // Loads the current label into the field the property window works with. That drops an edit
    // left from an earlier run, and the comparison below then starts from the volume's real label.
    setVolumeLabel(volume->volumeLabel());
    // A result other than 1, or a label equal to the present one, ends here without a rename.
    if (m_windows.runPropertyWindow(*this) != 1 || m_volumeLabel == volume->volumeLabel()) return;
    if (volume->renameLabel(m_volumeLabel))
        Q_EMIT volumeChanged();
    else
        errorMessage(hxbpane::errors::kRenameFailed);
}

// --- the message family ---

int HXBController::informationalMessage(const QString& messageKey, const QString& informativeKey) {
    UiAlert alert;
    alert.style = AlertStyle::Informational;
    alert.messageText = loc(messageKey);
    if (!informativeKey.isEmpty()) alert.informativeText = loc(informativeKey);
    alert.buttons = {loc(QStringLiteral("TITLE_OK"))};
    return m_ui.alert(alert);
}

int HXBController::criticalMessage(const QString& messageKey, const QString& informativeKey,
                                   const QStringList& buttonKeys, bool defaultButton) {
    UiAlert alert;
    alert.style = AlertStyle::Critical;
    alert.messageText = loc(messageKey);
    if (!informativeKey.isEmpty()) alert.informativeText = loc(informativeKey);
    for (const QString& key : buttonKeys) alert.buttons.append(loc(key));
    // Without a default button Return does not confirm: it presses Cancel (the last button).
    alert.returnCancels = !defaultButton;
    return m_ui.alert(alert);
}

// Without button keys the standard error panel is used. With them the same content is built as an
// alert whose buttons are replaced, and the caller compares the result with
// kAlertFirstButtonReturn, as secureAccessButtonClicked does for "Retry". The informative text is
// localised here, while the message key is handed on as it is.
int HXBController::errorMessage(const hxbpane::PaneError& error, const QStringList& buttonKeys) {
    const QString code = QLatin1String(error.code);
    const QString messageKey = QLatin1String(error.messageKey);
    const QString informative = loc(QLatin1String(error.informativeKey));
    if (buttonKeys.isEmpty()) return m_ui.errorPanel(code, messageKey, informative);
    UiAlert alert = errorPanelAlert(code, messageKey, informative);
    alert.buttons.clear();
    for (const QString& key : buttonKeys) alert.buttons.append(loc(key));
    return m_ui.alert(alert);
}

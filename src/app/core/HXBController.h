#pragma once
// The HXB media pane: the drives the drive layer's watcher reports (the product's own card
// readers left out), the medium of the selected drive taken into use (unmounted, unlocked with a
// cached or typed password or reset, a worn medium warned about), its volume, and the pane's
// commands: operating mode, Secure Access on and off, format, volume label. The backup of a
// folder is the pane's first tab, a pane of its own.
//
// The watchers deliver on the main thread through the dispatcher given (the program's main
// loop); what they report is handled through the modal dispatcher, so that it waits while a
// window of the pane is modal. The long commands (format, super format, operating-mode change)
// run on a worker (HxbCommandRun): the progress window sees each percentage as it comes, and its
// Cancel reaches the medium while the command runs. The short ones (unlock, access lock, unmount,
// eject, rename) run on the main thread. QtCore only; main thread only.
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/core/HxbPaneRules.h"

namespace HXB {
class MSDiskArbitration;
class MSDriveWatcher;
}  // namespace HXB
namespace platform {
class Dispatcher;
}
class HXBController;
class HxbCommandRun;
class ModalScopeDispatcher;
class MSDriveWrapper;
class MSHxbMediaWrapper;
class MSVolumeWrapper;
class UiPort;

// The pane's own modal windows, which the widgets provide (tests give stand-ins).
class HxbPaneWindows {
public:
    virtual ~HxbPaneWindows() = default;
    enum class PasswordWindow {
        Verify,       // the password of a locked medium, first try
        VerifyAgain,  // the same after a wrong password
        Change,       // a new password, typed twice
    };
    // Runs the window modally; it edits the controller's password1 (and password2 for Change).
    // Answers 1 (OK), 0 (Cancel) or -1 (the reset button of the two verify windows).
    virtual int runPasswordWindow(PasswordWindow which, HXBController& controller) = 0;
    // The volume label window over the controller's volumeLabel; 1 (OK) or 0 (Cancel).
    virtual int runPropertyWindow(HXBController& controller) = 0;
    // Shows run's progress window modally: starts run, shows its percentages, passes Cancel on
    // (run.cancel()) and returns once run has finished.
    virtual void runProgress(HxbCommandRun& run) = 0;
};

// Starts run and waits in a local event loop until it has finished (a window-less progress).
void waitForCommandRun(HxbCommandRun& run);

class HXBController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString volumeLabel READ volumeLabel WRITE setVolumeLabel NOTIFY volumeLabelChanged)
    Q_PROPERTY(quint32 reliabilityMode READ reliabilityMode WRITE setReliabilityMode NOTIFY reliabilityModeChanged)
    Q_PROPERTY(quint32 formattingMode READ formattingMode WRITE setFormattingMode NOTIFY formattingModeChanged)
    Q_PROPERTY(QString password1 READ password1 WRITE setPassword1 NOTIFY passwordsChanged)
    Q_PROPERTY(QString password2 READ password2 WRITE setPassword2 NOTIFY passwordsChanged)
    Q_PROPERTY(QString mediaIconName READ mediaIconName NOTIFY mediaChanged)
    Q_PROPERTY(bool isReliabilityModeChanged READ isReliabilityModeChanged NOTIFY reliabilityModeChanged)
    Q_PROPERTY(bool isEmptyPassword READ isEmptyPassword NOTIFY passwordsChanged)

public:
    // The four tabs, in the segmented control's order.
    enum Segment { BackupSegment = 0, OperatingModeSegment = 1, SecureAccessSegment = 2, FormattingSegment = 3 };

    // runLoop: where the watchers deliver (null: a main-loop dispatcher of the controller's own).
    HXBController(UiPort& ui, ModalScopeDispatcher& dispatcher, HxbPaneWindows& windows,
                  platform::Dispatcher* runLoop = nullptr);
    ~HXBController() override;
    HXBController(const HXBController&) = delete;
    HXBController& operator=(const HXBController&) = delete;

    // Starts the drive, media and volume watchers (the drives present are listed at once).
    void scheduleWatcher();
    // Empties the drive list (the medium in use goes with it) and stops the watchers.
    void unscheduleWatcher();
    bool isWatching() const { return m_watching; }

    // The drive list, sorted by drive name; the selection (-1: none).
    int driveCount() const { return static_cast<int>(m_drives.size()); }
    std::shared_ptr<MSDriveWrapper> driveAt(int index) const;
    int selectionIndex() const;
    // Selecting a drive takes its medium into use unless it is in use already; -1 deselects.
    void setSelectionIndex(int index);
    // The medium in use and its volume (null: none).
    MSHxbMediaWrapper* media() const { return m_media.get(); }
    MSVolumeWrapper* volume() const { return m_volume.get(); }

    QString volumeLabel() const { return m_volumeLabel; }
    void setVolumeLabel(const QString& label);
    quint32 reliabilityMode() const { return m_reliabilityMode; }
    void setReliabilityMode(quint32 mode);
    quint32 formattingMode() const { return m_formattingMode; }
    void setFormattingMode(quint32 mode);
    QString password1() const { return m_password1; }
    void setPassword1(const QString& password);
    QString password2() const { return m_password2; }
    void setPassword2(const QString& password);
    // The picture of the medium in use ("icon_MS", "icon_MS_TARNQ"); empty without one.
    QString mediaIconName() const;
    bool isReliabilityModeChanged() const;
    bool isEmptyPassword() const { return m_password1.isEmpty() || m_password2.isEmpty(); }
    int selectedSegment() const { return m_segment; }

    // The password that unlocked the selected drive's medium; empty when none.
    QString cachedPassword() const;

    // Actions.
    void segmentedButtonClicked(int segment);
    void propertyButtonClicked();
    void operatingModeButtonClicked();
    void secureAccessButtonClicked();
    void formatButtonClicked();

    // What the watchers report, by registry path (public for tests; the watchers call them).
    void addDriveWithPath(const QString& path);
    void removeDriveWithPath(const QString& path);
    void mediaAppeared(const QString& path);
    void mediaDisappeared(const QString& path);
    void volumeAppeared(const QString& path);
    void volumeDisappeared(const QString& path);

    // The wait for a volume reported before it is mounted: tries, interval in milliseconds.
    static constexpr int kVolumeMountTries = 50;
    static constexpr int kVolumeMountIntervalMs = 100;
    static constexpr int kUnmountSeconds = 5;

    // What the watchers' callbacks carry (internal).
    struct WatchContext;

Q_SIGNALS:
    void drivesChanged();
    void selectionChanged();
    void mediaChanged();  // the medium in use, or one of its state words
    void volumeChanged();
    void volumeLabelChanged();
    void reliabilityModeChanged();
    void formattingModeChanged();
    void passwordsChanged();
    void segmentChanged(int segment);

private:
    QString selectedDrivePath() const;
    void selectPath(const QString& path);
    void approveMedia();
    void deselect();
    bool verifyPassword(const std::shared_ptr<MSHxbMediaWrapper>& media);
    bool resetPassword(const std::shared_ptr<MSHxbMediaWrapper>& media);
    void setMedia(std::shared_ptr<MSHxbMediaWrapper> media);
    void setVolume(std::shared_ptr<MSVolumeWrapper> volume);
    void takeVolumeOfMedia();
    void pollPendingVolume();
    void dropPendingVolume();
    void clearCachedPassword() { m_passwordCache.clear(); }
    void setCachedPassword(const QString& password);
    // Runs a long command under the progress window; answers {succeeded, user cancelled}.
    struct CommandOutcome {
        bool succeeded = false;
        bool canceled = false;
    };
    CommandOutcome runCommand(const std::shared_ptr<MSHxbMediaWrapper>& media,
                              std::function<bool(MSHxbMediaWrapper&)> command, const char* titleKey,
                              const char* informationKey, bool cancellable);

    // The message family: answers 1000 for the first button, 1001 for the second.
    int informationalMessage(const QString& messageKey, const QString& informativeKey = {});
    int criticalMessage(const QString& messageKey, const QString& informativeKey, const QStringList& buttonKeys,
                        bool defaultButton);
    int errorMessage(const hxbpane::PaneError& error, const QStringList& buttonKeys = {});

    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    HxbPaneWindows& m_windows;
    std::unique_ptr<platform::Dispatcher> m_ownRunLoop;
    platform::Dispatcher* m_runLoop;
    std::unique_ptr<HXB::MSDriveWatcher> m_driveWatcher;
    std::unique_ptr<HXB::MSDiskArbitration> m_diskArbitration;
    std::unique_ptr<WatchContext> m_watchContext;
    bool m_callbacksRegistered = false;
    bool m_watching = false;

    std::vector<std::shared_ptr<MSDriveWrapper>> m_drives;
    QString m_selectedPath;  // registry path of the selected drive; empty: none
    std::shared_ptr<MSHxbMediaWrapper> m_media;
    std::shared_ptr<MSVolumeWrapper> m_volume;
    std::map<QString, QString> m_passwordCache;  // drive path -> password; at most one entry
    QString m_volumeLabel;
    quint32 m_reliabilityMode = 0;
    quint32 m_formattingMode = 0;
    QString m_password1;
    QString m_password2;
    int m_segment = BackupSegment;
    // A volume of the medium in use reported before it was mounted, asked again until it is.
    std::shared_ptr<MSVolumeWrapper> m_pendingVolume;
    int m_pendingVolumeTries = 0;
    QTimer m_volumeWait;
};
